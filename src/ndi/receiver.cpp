// The receiver task: connects to one source and, on the page's request, sends its
// newest video frame as JPEG strips, at most one per 25 ms; it also reports PTZ
// support, passes zoom requests on and sends the source's metadata texts. While
// the window is hidden it takes no frames.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "ndi/worker.h"

namespace vantrel::ndi {

namespace {

using steadyClock = std::chrono::steady_clock;

constexpr auto framePeriod = std::chrono::milliseconds(25);  // at most 40 frames a second
constexpr std::uint32_t captureTimeoutMs = 100;
constexpr std::size_t maxTexts = 10;
constexpr std::size_t maxTextLength = 600;  // code points

// The source's name as one log record can hold it: valid UTF-8, no control characters.
std::string forLog(const std::string& name) {
    auto text = text::validPrefix(name, 200);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

// Gives a captured metadata frame back on every way out.
struct heldMetadata {
    const ndiLib& lib;
    void* instance;
    NDIlib_metadata_frame_t& frame;
    ~heldMetadata() { lib.freeMetadata(instance, &frame); }
};

struct receiver {
    const ndiLib& lib;
    const ndiShared& shared;
    const std::int64_t id;
    const std::string name;
    const int w, h;
    ndiFlags& flags;
    void* instance;

    receiver(const ndiLib& l, const ndiShared& s, std::int64_t i, std::string n, int bw, int bh, ndiFlags& f,
             void* r)
        : lib(l), shared(s), id(i), name(std::move(n)), w(bw), h(bh), flags(f), instance(r) {}

    int ptzState = -1;  // -1 not reported yet, else the support last reported
    std::vector<std::string> textsSent;
    std::optional<steadyClock::time_point> lastSent;
    NDIlib_video_frame_v2_t held{};
    bool holding = false;
    // Frames not shown are logged once per receiver and kind: a source whose
    // every frame is refused would otherwise fill the log 40 times a second.
    bool refusalLogged = false;
    bool failureLogged = false;

    ~receiver() {
        giveBack();
        lib.recvDestroy(instance);
    }

    void giveBack() {
        if (holding) lib.freeVideo(instance, &held);
        holding = false;
    }

    void ptzCheck() {
        const bool supported = lib.ptzSupported && lib.ptzSupported(instance);
        if (static_cast<int>(supported) == ptzState) return;
        ptzState = supported;
        shared.post(Message{{"op", "ptz"}, {"id", id}, {"on", supported}}, flags.generation);
    }

    void metadataCheck(const char* data) {
        if (!data || textsSent.size() >= maxTexts) return;
        auto t = text::validPrefix(data, maxTextLength);
        if (t.empty() || std::ranges::find(textsSent, t) != textsSent.end()) return;
        textsSent.push_back(t);
        shared.post(Message{{"op", "meta"}, {"id", id}, {"text", std::move(t)}}, flags.generation);
    }

    // Takes every frame the runtime already holds, keeping the newest video frame.
    // Bounded, so a runtime that always has another frame ready (a metadata flood,
    // or frames produced faster than they can be taken) cannot hold the receiver
    // here for ever; a reset ends it too.
    void catchUp() {
        constexpr int maxCatchUp = 256;
        for (int taken = 0; taken < maxCatchUp && flags.running(); ++taken) {
            NDIlib_video_frame_v2_t video{};
            NDIlib_metadata_frame_t metadata{};
            const auto type = lib.capture(instance, &video, nullptr, &metadata, 0);
            if (type == NDIlib_frame_type_video) {
                giveBack();
                held = video;
                holding = true;
                metadataCheck(held.p_metadata);
            } else if (type == NDIlib_frame_type_metadata) {
                heldMetadata given{lib, instance, metadata};
                metadataCheck(metadata.p_data);
            } else {
                if (type == NDIlib_frame_type_status_change) ptzCheck();
                return;
            }
        }
    }

    void sendFrame() {
        catchUp();
        if (auto fit = ndiFit(held, w, h); !fit) {
            if (!std::exchange(refusalLogged, true))
                log::line("NDI: frames of " + forLog(name) + " are not shown: " + fit.error().text);
            return;
        }
        // The pixels are read in place; the frame is given back only after this.
        auto image = shared.encode(held, w, h);
        if (!image || !flags.running()) return;
        // Made before the request is taken, so that a failure here leaves it open.
        Message m{{"op", "frame"}, {"id", id}, {"w", image->width}, {"h", image->height}};
        auto& strips = m["strips"] = Message::array();
        for (auto& s : image->strips) strips.push_back(std::move(s));
        if (held.timestamp > 0 && held.timestamp != timestampUndefined)
            m["ts"] = static_cast<double>(held.timestamp) / 10000.0;
        flags.want(false);
        const auto now = steadyClock::now();
        shared.post(std::move(m), flags.generation);
        lastSent = now;
    }

    void video() {
        holding = true;
        if (ptzState == -1) ptzCheck();
        metadataCheck(held.p_metadata);
        // A frame that arrives just after the window was hidden is not sent either.
        if ((!lastSent || steadyClock::now() - *lastSent >= framePeriod) && flags.isWanted() && shared.shown())
            sendFrame();
        giveBack();
    }

    // A frame that could not be handled (memory for a huge frame, say) is
    // dropped and the receiver goes on; the page's request stays open.
    void failed(const char* what) {
        giveBack();
        if (!std::exchange(failureLogged, true))
            log::line("NDI: a frame of " + forLog(name) + " was dropped: " + what);
    }

    void run() {
        while (flags.running()) {
            try {
                step();
            } catch (const std::exception& e) {
                failed(e.what());
            } catch (...) {
                failed("unknown error");
            }
        }
    }

    void step() {
        if (const auto [set, zoom] = flags.takeZoom(); set && lib.ptzZoom)
            lib.ptzZoom(instance, 1.0f - zoom);
        // While nobody can see the video nothing is captured; a request made
        // meanwhile is answered once the window shows, with the newest frame the
        // runtime holds then (catchUp). The wait is no longer than a capture's,
        // so a stop is noticed as soon.
        if (!shared.waitUntilShown(std::chrono::milliseconds(captureTimeoutMs))) return;
        held = {};
        NDIlib_metadata_frame_t metadata{};
        switch (lib.capture(instance, &held, nullptr, &metadata, captureTimeoutMs)) {
            case NDIlib_frame_type_video:
                video();
                break;
            case NDIlib_frame_type_metadata: {
                heldMetadata given{lib, instance, metadata};
                metadataCheck(metadata.p_data);
                break;
            }
            case NDIlib_frame_type_error:
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;
            case NDIlib_frame_type_status_change:
                ptzCheck();
                break;
            default:
                break;
        }
    }
};

}  // namespace

void receiverTask(std::shared_ptr<const ndiLib> lib, std::shared_ptr<ndiShared> shared, std::int64_t id,
                  std::string name, int w, int h, std::shared_ptr<ndiFlags> flags) {
    NDIlib_recv_create_v3_t settings{};
    settings.source_to_connect_to.p_ndi_name = name.c_str();
    settings.source_to_connect_to.p_url_address = nullptr;
    settings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    settings.bandwidth = NDIlib_recv_bandwidth_highest;
    settings.allow_video_fields = false;
    settings.p_ndi_recv_name = "Vantrel";
    void* instance = lib->recvCreate(&settings);
    if (!instance) {
        log::line("NDI: could not open " + forLog(name));
        shared->post(Message{{"op", "error"}, {"id", id}, {"error", openFailedText(name)}}, flags->generation);
        return;
    }
    const std::string logName = forLog(name);
    log::line("NDI: opened " + logName);
    {
        receiver r(*lib, *shared, id, std::move(name), w, h, *flags, instance);
        r.run();
    }
    log::line("NDI: closed " + logName);
}

}  // namespace vantrel::ndi
