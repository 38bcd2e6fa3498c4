// The NDI receiver's metadata check through the real receiver task: a scripted
// runtime hands the receiver what a sender controls — metadata frames and video
// frames carrying metadata texts, status changes, none — in the order the input
// gives, and the receiver runs until the script is done.
//
// Input: records separated by NUL (a text ends at the first NUL, as the
// runtime's C strings do). A record's first byte says what the runtime returns
// from its next capture call:
//   'm' text  a metadata frame        'v' text  a video frame with that metadata
//   'p'       a video frame without   's'       a status change
//   'w'       nothing, and the page asks for the next frame
//   'n'       nothing
// Any other first byte: a metadata frame with the whole record as its text.
//
// Checks: the "meta" Messages are exactly the first ten distinct non-empty texts
// seen, each as valid UTF-8 cut to 600 code points, and each travels in a Message
// and back unchanged; every frame the runtime handed out is given back exactly
// once before the receiver ends, and a frame's pixels are read only while held.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "ndi/flags.h"
#include "ndi/worker.h"

using namespace vantrel;
using namespace vantrel::ndi;

namespace {

constexpr std::size_t maxTexts = 10;         // as the receiver
constexpr std::size_t maxTextLength = 600;   // code points, as the receiver
constexpr std::int64_t receiverID = 7;

struct record {
    char kind;
    std::string text;
};

// The scripted runtime's state for one input; the entry points are plain C
// functions, so it lives here.
struct scriptedRuntime {
    std::vector<record> script;
    std::size_t next = 0;
    std::shared_ptr<ndiFlags> flags;
    std::set<const std::uint8_t*> videoOut;
    std::set<const char*> textsOut;
    std::vector<std::unique_ptr<std::uint8_t[]>> pixels;
    bool ptz = false;
    bool destroyed = false;
    int instance = 0;
};
scriptedRuntime* rt = nullptr;

char* copyText(const std::string& t) {
    char* p = static_cast<char*>(std::malloc(t.size() + 1));
    std::memcpy(p, t.c_str(), t.size() + 1);
    return p;
}

std::int32_t capture(void* instance, NDIlib_video_frame_v2_t* video, void*, NDIlib_metadata_frame_t* metadata,
                     std::uint32_t) {
    if (instance != &rt->instance || rt->destroyed) std::abort();
    if (rt->next == rt->script.size()) {
        rt->flags->stop();  // the script is done: the page closes the receiver
        return NDIlib_frame_type_none;
    }
    const record& r = rt->script[rt->next++];
    switch (r.kind) {
        case 'v':
        case 'p': {
            rt->pixels.push_back(std::make_unique<std::uint8_t[]>(16 * 9 * 4));
            *video = {};
            video->xres = 16;
            video->yres = 9;
            video->FourCC = fourCCBGRX;
            video->p_data = rt->pixels.back().get();
            video->line_stride_in_bytes = 16 * 4;
            video->timestamp = static_cast<std::int64_t>(rt->next);
            if (r.kind == 'v') {
                video->p_metadata = copyText(r.text);
                rt->textsOut.insert(video->p_metadata);
            }
            rt->videoOut.insert(video->p_data);
            return NDIlib_frame_type_video;
        }
        case 's':
            rt->ptz = !rt->ptz;
            return NDIlib_frame_type_status_change;
        case 'w':
            rt->flags->want(true);
            return NDIlib_frame_type_none;
        case 'n':
            return NDIlib_frame_type_none;
        default:
            if (!metadata) std::abort();  // the receiver always takes metadata
            *metadata = {};
            metadata->p_data = copyText(r.text);
            metadata->length = static_cast<int>(r.text.size() + 1);
            rt->textsOut.insert(metadata->p_data);
            return NDIlib_frame_type_metadata;
    }
}

void freeVideo(void* instance, const NDIlib_video_frame_v2_t* video) {
    if (instance != &rt->instance || rt->destroyed || !video || !rt->videoOut.erase(video->p_data)) std::abort();
    if (video->p_metadata) {
        if (!rt->textsOut.erase(video->p_metadata)) std::abort();
        std::free(const_cast<char*>(video->p_metadata));
    }
}

void freeMetadata(void* instance, const NDIlib_metadata_frame_t* metadata) {
    if (instance != &rt->instance || rt->destroyed || !metadata || !rt->textsOut.erase(metadata->p_data))
        std::abort();
    std::free(metadata->p_data);
}

void* recvCreate(const NDIlib_recv_create_v3_t*) { return &rt->instance; }

void recvDestroy(void* instance) {
    // Everything handed out is back before the receiver goes.
    if (instance != &rt->instance || rt->destroyed || !rt->videoOut.empty() || !rt->textsOut.empty())
        std::abort();
    rt->destroyed = true;
}

bool ptzSupported(void* instance) {
    if (instance != &rt->instance) std::abort();
    return rt->ptz;
}

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    scriptedRuntime state;
    rt = &state;
    {
        std::string_view rest(reinterpret_cast<const char*>(data), size);
        while (!rest.empty() && state.script.size() < 256) {
            const auto end = rest.find('\0');
            const std::string_view item = rest.substr(0, end);
            if (!item.empty()) {
                const char k = item.front();
                if (std::string_view("mvpswn").find(k) != std::string_view::npos)
                    state.script.push_back({k, std::string(item.substr(1))});
                else
                    state.script.push_back({'m', std::string(item)});
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }

    // What the receiver must send: the first ten distinct non-empty kept texts.
    std::vector<std::string> expected;
    for (const auto& r : state.script) {
        if (r.kind != 'm' && r.kind != 'v') continue;
        auto kept = text::validPrefix(r.text, maxTextLength);
        // A text that is already valid and short enough is kept whole.
        if (codePoints(r.text) <= maxTextLength && text::validPrefix(r.text, r.text.size()) == r.text &&
            kept != r.text)
            std::abort();
        if (expected.size() < maxTexts && !kept.empty() &&
            std::find(expected.begin(), expected.end(), kept) == expected.end())
            expected.push_back(std::move(kept));
    }

    ndiLib lib;
    lib.version = "scripted";
    lib.recvCreate = recvCreate;
    lib.capture = capture;
    lib.freeVideo = freeVideo;
    lib.freeMetadata = freeMetadata;
    lib.recvDestroy = recvDestroy;
    lib.ptzSupported = ptzSupported;

    std::vector<std::string> metas;
    auto shared = std::make_shared<ndiShared>();
    shared->send = [&](Message m) {
        if (json::text(m, "t") != "ndi" || json::integer(m, "id") != receiverID) std::abort();
        if (json::text(m, "op") != "meta") return;
        auto written = json::encode(m);
        if (!written) std::abort();
        auto back = json::decode(*written);
        if (!back || json::text(*back, "text") != json::text(m, "text")) std::abort();
        metas.push_back(json::text(m, "text"));
    };
    shared->encode = [](const NDIlib_video_frame_v2_t& frame, int, int) -> std::optional<jpegImage> {
        // The pixels are read in place: the frame must still be held.
        if (!rt->videoOut.contains(frame.p_data)) std::abort();
        return jpegImage{{"AA=="}, 16, 9};
    };
    state.flags = std::make_shared<ndiFlags>();
    receiverTask(std::make_shared<const ndiLib>(lib), shared, receiverID, "Source", 960, 540, state.flags);

    if (!state.destroyed || metas != expected) std::abort();
    for (const auto& t : metas)
        if (codePoints(t) > maxTextLength || text::validPrefix(t, maxTextLength) != t) std::abort();
    rt = nullptr;
    return 0;
}
