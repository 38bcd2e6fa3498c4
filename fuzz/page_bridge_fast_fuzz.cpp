// The page bridge's intake at speed: the same input as the page_bridge target,
// through the page bridge into the real Bluetooth bridge and the real NDI worker,
// but over a Bluetooth LE component and an NDI runtime that answer at once and
// never make the fuzzer wait for a radio or a network. page_bridge keeps the
// end-to-end properties over the scripted component and the simulated runtime.
//
// Input: lines. The first is the address of the posting document; every other
// line is one posted text, except lines starting with "!", which are the radio's
// or the network's doing: "!adv" (both devices advertise), "!drop" (the gimbal
// goes out of range), "!value" (a notification on the command characteristic),
// "!endscan" (the system ends the scan), "!frame" (the NDI source sends a video
// frame), "!meta <text>" (it sends a metadata text). A posted text that starts
// with "&" is posted without waiting for the answers it starts, so that requests
// overlap.
//
// Checks, besides the sanitizers:
// - Bluetooth: per page generation (between "hello"s), the answers ("res") carry
//   only request numbers asked for, each at most as often as asked; the requests
//   of the last generation are all answered, exactly once, within 5 seconds.
// - Delivery: every batch the bridge hands over is a JSON array whose every element
//   is the text of one of the Messages sent, unchanged.
// - NDI: everything sent is an "ndi" Message with a known "op"; at most one "status"
//   each time the finder starts (none when a "hello" came after the "find": what an
//   earlier page asked for does not reach the next), at most one "sources" per start (the scripted list
//   never changes), at most one "frame" per "next" of that id; every finder and
//   receiver the runtime made is destroyed, every frame given back exactly once,
//   and every zoom handed to the runtime lies within 0 to 1.
// - No hang: the waits for answers, for the NDI worker and for its finders and
//   receivers to end are bounded, and running out aborts.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "bluetooth_bridge/bluetooth.h"
#include "input_lines.h"
#include "main/page_bridge.h"
#include "ndi/worker.h"

using namespace vantrel;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "page_bridge_fast: %s\n", what);
    std::abort();
}

constexpr ble::Address gimbal = 0xA1B2C3D4E5F6;
constexpr ble::Address other = 0x0000000000AB;
constexpr ble::Address fleeting = 0x0000000000CD;  // lost as soon as it connects
const std::string controlSvc = "0000fff0-0000-1000-8000-00805f9b34fb";
const std::string commandChr = "0000fff1-0000-1000-8000-00805f9b34fb";
const std::string infoSvc = "0000180a-0000-1000-8000-00805f9b34fb";

struct gattChar {
    std::string uuid;
    std::uint8_t properties;
};
struct gattService {
    std::string uuid;
    std::vector<gattChar> chars;
    std::optional<std::string> charsError;
};

const std::vector<gattService>& servicesOf(ble::Address a) {
    static const std::vector<gattService> gimbalServices{
        {controlSvc,
         {{commandChr, ble::bitsOf(ble::property::write, ble::property::writeWithoutResponse, ble::property::notify)},
          {"0000fff2-0000-1000-8000-00805f9b34fb", ble::bitsOf(ble::property::indicate, ble::property::read)},
          {"0000fff3-0000-1000-8000-00805f9b34fb", ble::bitsOf(ble::property::write)}},
         std::nullopt},
        {infoSvc, {{"00002a29-0000-1000-8000-00805f9b34fb", ble::bitsOf(ble::property::read)}}, "bluetooth: read failed"},
    };
    static const std::vector<gattService> none;
    return a == gimbal ? gimbalServices : none;
}

std::string charHandle(ble::Address a, const std::string& svc, const std::string& chr) {
    return std::to_string(a) + "/" + svc + "/" + chr;
}

// A Bluetooth LE component that answers every call at once. Only a scan blocks,
// as a scan does, until it is stopped or the script ends it. Link losses and
// values are reported on the calling thread, with no lock of the component held.
class instantAdapter : public ble::Adapter {
public:
    ble::result<void> enable() override { return {}; }
    void setConnectHandler(ble::connectHandler h) override {
        std::lock_guard lock(m);
        handler = std::move(h);
    }
    ble::result<void> scan(ble::advertisementCallback callback) override {
        std::unique_lock lock(m);
        scanActive = true;
        scanCallback = std::move(callback);
        scanEnd.reset();
        cv.notify_all();
        cv.wait(lock, [&] { return scanEnd.has_value(); });
        auto outcome = *scanEnd;
        scanActive = false;
        scanEnd.reset();
        scanCallback = nullptr;
        return outcome;
    }
    ble::result<void> stopScan() override {
        std::lock_guard lock(m);
        if (!scanActive || scanEnd) return ble::err(ble::errorKind::noScan, "bluetooth: there is no scan in progress");
        scanEnd = ble::result<void>{};
        cv.notify_all();
        return {};
    }
    ble::result<ble::device> connect(ble::Address address, std::chrono::milliseconds) override {
        if (address != gimbal && address != other && address != fleeting)
            return ble::err(ble::errorKind::notFound, "device with the given address was not found");
        ble::device dev;
        {
            std::lock_guard lock(m);
            dev = ble::device{address, "dev" + std::to_string(++handles)};
            if (address != fleeting) open[dev.handle] = address;
        }
        if (address == fleeting) tellLost(dev);
        return dev;
    }
    ble::result<void> disconnect(const ble::device& dev) override {
        bool wasOpen;
        {
            std::lock_guard lock(m);
            wasOpen = open.erase(dev.handle) > 0;
            if (wasOpen) dropSubscriptions(dev.address);
        }
        if (wasOpen) tellLost(dev);
        return {};
    }
    ble::result<bool> connected(const ble::device& dev) override {
        std::lock_guard lock(m);
        return open.count(dev.handle) > 0;
    }
    ble::result<std::vector<ble::service>> services(const ble::device& dev) override {
        std::lock_guard lock(m);
        if (!open.count(dev.handle)) return ble::err("could not retrieve device services: not connected");
        std::vector<ble::service> out;
        for (const auto& s : servicesOf(dev.address))
            out.push_back(ble::service{s.uuid, std::to_string(dev.address) + "|" + s.uuid});
        return out;
    }
    ble::result<std::vector<ble::characteristic>> characteristics(const ble::service& svc) override {
        const ble::Address address = std::stoull(svc.handle.substr(0, svc.handle.find('|')));
        for (const auto& s : servicesOf(address)) {
            if (s.uuid != svc.uuid) continue;
            if (s.charsError) return ble::err(*s.charsError);
            std::vector<ble::characteristic> out;
            for (const auto& c : s.chars)
                out.push_back(ble::characteristic{c.uuid, c.properties, charHandle(address, s.uuid, c.uuid)});
            return out;
        }
        return std::vector<ble::characteristic>{};
    }
    ble::result<void> write(const ble::characteristic& chr, std::span<const std::uint8_t>, bool withResponse) override {
        if (withResponse && !ble::hasProperty(chr.properties, ble::property::write))
            return ble::err(ble::errorKind::notSupported, "bluetooth: write not supported");
        if (!withResponse && !ble::hasProperty(chr.properties, ble::property::writeWithoutResponse))
            return ble::err(ble::errorKind::notSupported, "bluetooth: write without response not supported");
        return {};
    }
    ble::result<void> enableNotifications(const ble::characteristic& chr, ble::valueCallback callback) override {
        std::lock_guard lock(m);
        if (!callback) {
            subscribed.erase(chr.handle);
            return {};
        }
        if (!ble::hasProperty(chr.properties, ble::property::notify) &&
            !ble::hasProperty(chr.properties, ble::property::indicate))
            return ble::err(ble::errorKind::notSupported, "bluetooth: notify or indicate not supported");
        subscribed[chr.handle] = std::move(callback);
        return {};
    }

    // ---- the script ----
    // Waits (bounded) for the scan the bridge is starting; true when one runs.
    bool waitForScan(std::chrono::milliseconds bound) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] { return scanActive && !scanEnd; });
    }
    bool scanning() {
        std::lock_guard lock(m);
        return scanActive && !scanEnd;
    }
    void advertise(const ble::advertisement& adv) {
        ble::advertisementCallback cb;
        {
            std::lock_guard lock(m);
            if (!scanActive || scanEnd) return;
            cb = scanCallback;
        }
        cb(adv);
    }
    void endScan(std::optional<ble::error> failure) {
        std::lock_guard lock(m);
        if (!scanActive || scanEnd) return;
        scanEnd = failure ? ble::result<void>(std::unexpected(*failure)) : ble::result<void>{};
        cv.notify_all();
    }
    void dropLink(ble::Address address) {
        std::vector<ble::device> lost;
        {
            std::lock_guard lock(m);
            for (auto it = open.begin(); it != open.end();) {
                if (it->second != address) {
                    ++it;
                    continue;
                }
                lost.push_back(ble::device{address, it->first});
                it = open.erase(it);
            }
            if (!lost.empty()) dropSubscriptions(address);
        }
        for (const auto& d : lost) tellLost(d);
    }
    void emitValue(const std::string& chr, std::vector<std::uint8_t> value) {
        ble::valueCallback cb;
        {
            std::lock_guard lock(m);
            auto it = subscribed.find(chr);
            if (it == subscribed.end()) return;
            cb = it->second;
        }
        cb(std::move(value));
    }

private:
    std::mutex m;
    std::condition_variable cv;
    ble::connectHandler handler;
    ble::advertisementCallback scanCallback;
    bool scanActive = false;
    std::optional<ble::result<void>> scanEnd;
    std::map<std::string, ble::Address> open;  // connected handles
    std::map<std::string, ble::valueCallback> subscribed;
    int handles = 0;

    // Subscriptions go with the address's last open handle. Under m.
    void dropSubscriptions(ble::Address address) {
        for (const auto& [handle, a] : open)
            if (a == address) return;
        const std::string prefix = std::to_string(address) + "/";
        std::erase_if(subscribed, [&](const auto& s) { return s.first.starts_with(prefix); });
    }
    void tellLost(const ble::device& dev) {
        ble::connectHandler h;
        {
            std::lock_guard lock(m);
            h = handler;
        }
        if (h) h(dev, false);
    }
};

// ---- the scripted NDI runtime ------------------------------------------------
// C entry points, so its state is global; one input at a time uses it.

struct scriptedEvent {
    bool video = false;
    std::string text;  // a metadata frame's
};

struct receiverState {
    std::string name;
    int captures = 0;
    std::set<std::uint8_t*> videoHeld;
    std::set<char*> metaHeld;
};

struct runtimeState {
    std::mutex m;
    std::condition_variable cv;
    bool ending = false;  // the input is over: nothing blocks any more
    std::vector<scriptedEvent> events;
    std::map<void*, receiverState> receivers;
    std::map<void*, bool> finders;  // finder → it has waited once
    bool badZoom = false;
    int syncs = 0;  // receivers asked for the sync source
} rt;

// The source a harness "open" names to learn that the worker has carried out every
// operation queued before it; no receiver is made for it.
constexpr const char* syncSource = "\x01sync";

const NDIlib_source_t sourceList[] = {{"Wide", nullptr}, {"Cam", nullptr}, {"odd", nullptr}};
constexpr int frameW = 32, frameH = 18;

void* findCreate(const NDIlib_find_create_t*) {
    std::lock_guard lock(rt.m);
    void* f = new char;
    rt.finders[f] = false;
    return f;
}
// The first wait ends at once (the list is there); later ones until the input is over.
bool findWait(void* finder, std::uint32_t) {
    std::unique_lock lock(rt.m);
    auto it = rt.finders.find(finder);
    if (it == rt.finders.end()) fault("finder used after it was destroyed");
    if (!it->second) {
        it->second = true;
        return true;
    }
    rt.cv.wait(lock, [] { return rt.ending; });
    return false;
}
const NDIlib_source_t* findSources(void*, std::uint32_t* count) {
    *count = std::size(sourceList);
    return sourceList;
}
void findDestroy(void* finder) {
    {
        std::lock_guard lock(rt.m);
        if (!rt.finders.erase(finder)) fault("finder destroyed twice");
        delete static_cast<char*>(finder);
    }
    rt.cv.notify_all();
}
void* recvCreate(const NDIlib_recv_create_v3_t* settings) {
    const char* name = settings->source_to_connect_to.p_ndi_name;
    if (!name) fault("receiver made without a source name");
    if (std::strcmp(name, syncSource) == 0) {
        {
            std::lock_guard lock(rt.m);
            ++rt.syncs;
        }
        rt.cv.notify_all();
        return nullptr;
    }
    if (!std::any_of(std::begin(sourceList), std::end(sourceList),
                     [&](const NDIlib_source_t& s) { return std::strcmp(s.p_ndi_name, name) == 0; }))
        return nullptr;  // no such source: the page hears "error"
    std::lock_guard lock(rt.m);
    void* r = new char;
    rt.receivers[r].name = name;
    return r;
}
std::int32_t capture(void* recv, NDIlib_video_frame_v2_t* video, void*, NDIlib_metadata_frame_t* metadata,
                     std::uint32_t timeoutMs) {
    std::unique_lock lock(rt.m);
    auto it = rt.receivers.find(recv);
    if (it == rt.receivers.end()) fault("receiver used after it was destroyed");
    receiverState& r = it->second;
    if (r.captures++ == 0) return NDIlib_frame_type_status_change;
    // Polled: a stopped receiver must come back to look at its flags.
    if (timeoutMs > 0 && rt.events.empty() && !rt.ending) rt.cv.wait_for(lock, 2ms);
    if (rt.events.empty() || rt.ending) return NDIlib_frame_type_none;
    scriptedEvent e = std::move(rt.events.front());
    rt.events.erase(rt.events.begin());
    if (e.video) {
        if (!video) fault("video captured without a frame record");
        auto* pixels = new std::uint8_t[frameW * 4 * frameH];
        std::memset(pixels, 0x80, frameW * 4 * frameH);
        *video = NDIlib_video_frame_v2_t{};
        video->xres = frameW;
        video->yres = frameH;
        video->FourCC = ndi::fourCCBGRX;
        video->frame_rate_N = 60;
        video->frame_rate_D = 1;
        video->p_data = pixels;
        video->line_stride_in_bytes = frameW * 4;
        video->timestamp = 1234567;
        r.videoHeld.insert(pixels);
        return NDIlib_frame_type_video;
    }
    if (!metadata) fault("metadata captured without a frame record");
    char* text = new char[e.text.size() + 1];
    std::memcpy(text, e.text.c_str(), e.text.size() + 1);
    *metadata = NDIlib_metadata_frame_t{static_cast<int>(e.text.size() + 1), 0, text};
    r.metaHeld.insert(text);
    return NDIlib_frame_type_metadata;
}
void freeVideo(void* recv, const NDIlib_video_frame_v2_t* video) {
    std::lock_guard lock(rt.m);
    auto& held = rt.receivers.at(recv).videoHeld;
    if (!held.erase(video->p_data)) fault("a video frame given back that was not held");
    delete[] video->p_data;
}
void freeMetadata(void* recv, const NDIlib_metadata_frame_t* metadata) {
    std::lock_guard lock(rt.m);
    auto& held = rt.receivers.at(recv).metaHeld;
    if (!held.erase(metadata->p_data)) fault("a metadata frame given back that was not held");
    delete[] metadata->p_data;
}
void recvDestroy(void* recv) {
    {
        std::lock_guard lock(rt.m);
        auto it = rt.receivers.find(recv);
        if (it == rt.receivers.end()) fault("receiver destroyed twice");
        if (!it->second.videoHeld.empty() || !it->second.metaHeld.empty()) fault("receiver ended holding frames");
        rt.receivers.erase(it);
        delete static_cast<char*>(recv);
    }
    rt.cv.notify_all();
}
bool ptzSupported(void* recv) {
    std::lock_guard lock(rt.m);
    return rt.receivers.at(recv).name == "Cam";
}
bool ptzZoom(void*, float value) {
    if (!(value >= 0.0f && value <= 1.0f)) {
        std::lock_guard lock(rt.m);
        rt.badZoom = true;
    }
    return true;
}

ndi::ndiLib scriptedRuntime() {
    ndi::ndiLib lib;
    lib.version = "scripted 1";
    lib.findCreate = findCreate;
    lib.findWait = findWait;
    lib.findSources = findSources;
    lib.findDestroy = findDestroy;
    lib.recvCreate = recvCreate;
    lib.capture = capture;
    lib.freeVideo = freeVideo;
    lib.freeMetadata = freeMetadata;
    lib.recvDestroy = recvDestroy;
    lib.ptzSupported = ptzSupported;
    lib.ptzZoom = ptzZoom;
    return lib;
}

// ---- what the page was sent and asked --------------------------------------

bool isWork(const std::string& t) { return t == "connect" || t == "services" || t == "write" || t == "notify"; }

// Looks texts up by string_view, without a copy.
struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct record {
    std::mutex m;
    std::condition_variable cv;
    // Bluetooth: request numbers asked and answered, per page generation.
    std::vector<std::multiset<std::int64_t>> asked = std::vector<std::multiset<std::int64_t>>(1);
    std::vector<std::multiset<std::int64_t>> answered = std::vector<std::multiset<std::int64_t>>(1);
    // Delivery: the encoded Messages sent and not yet delivered.
    std::unordered_map<std::string, int, textHash, std::equal_to<>> inFlight;
    // NDI.
    int statuses = 0, sources = 0;
    std::map<std::int64_t, int> frames, nexts;

    void sent(const Message& message) {
        auto text = json::encode(message);
        if (!text) return;
        std::lock_guard lock(m);
        ++inFlight[*text];
    }
    void answer(const Message& message) {
        {
            std::lock_guard lock(m);
            answered.back().insert(json::integer(message, "req"));
        }
        cv.notify_all();
    }
    // Waits until every request of the current generation has its answer.
    void waitAnswered() {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 5s, [&] { return answered.back().size() >= asked.back().size(); }))
            fault("a request went unanswered");
    }
    void ndiSent(const Message& message) {
        const auto* op = json::field(message, "op");
        if (json::text(message, "t") != "ndi" || !op || !op->is_string()) fault("an NDI Message without its op");
        const auto& name = op->get_ref<const std::string&>();
        std::lock_guard lock(m);
        if (name == "status") {
            if (!json::isTrue(message, "ok")) fault("the scripted runtime's status is not ok");
            ++statuses;
            cv.notify_all();
        } else if (name == "sources") {
            ++sources;
        } else if (name == "frame") {
            ++frames[json::integer(message, "id")];
        } else if (name != "ptz" && name != "meta" && name != "error") {
            fault("an NDI Message of an unknown op");
        }
    }
};

// The elements of one delivered batch, "[" then texts joined by "," then "]": each
// element's end found by following JSON's strings and nesting. When every element is
// the text of a Message sent, the batch is a JSON array of those Messages, unchanged.
std::vector<std::string_view> delivered(std::string_view batch) {
    if (batch.size() < 2 || batch.front() != '[' || batch.back() != ']')
        fault("a delivered batch that is not a JSON array");
    std::vector<std::string_view> out;
    std::size_t start = 1;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 1; i + 1 < batch.size(); ++i) {
        const char c = batch[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(batch.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(batch.substr(start, batch.size() - 1 - start));
    return out;
}


// The NDI worker lives for the whole run, as in the application; what it sends
// goes to the input now running, or nowhere between inputs.
struct ndiSide {
    std::mutex m;
    std::function<void(const Message&)> sink;  // under m
    std::unique_ptr<ndi::NDI> worker;

    ndiSide() {
        ndi::ndiParts parts;
        parts.load = [] { return result<ndi::ndiLib>(scriptedRuntime()); };
        worker = ndi::newNDI(
            [this](Message message) {
                std::lock_guard lock(m);
                if (sink) sink(message);
            },
            std::move(parts));
    }
    void attach(std::function<void(const Message&)> to) {
        std::lock_guard lock(m);
        sink = std::move(to);
    }
};

ndiSide& ndiWorker() {
    static ndiSide* side = new ndiSide();  // never destroyed: its threads may outlive main
    return *side;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The page's "log" lines would flood the fuzzer's output.
    (void)log::open("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const url page = *parseUrl("https://vantrel.app/");
    const auto lines = fuzz::inputLines(data, size, 64);  // each line may start a thread
    const std::string source = lines.front();

    {
        std::lock_guard lock(rt.m);
        rt.ending = false;
        rt.events.clear();
        rt.badZoom = false;
    }
    record rec;
    int ndiStarts = 0;
    bool finding = false;
    bool ndiUsed = false;  // the worker got an operation from this input

    pageBridgeHooks hooks;
    hooks.ready = [] { return true; };
    // Batches go as the application sends them, as JSON text; the web view says a
    // batch has run only after the call that handed it over has returned.
    std::function<void()> ranLater;
    hooks.deliverThen = [&](std::string batch, std::function<void()> ran) {
        const auto texts = delivered(batch);
        std::lock_guard lock(rec.m);
        for (const auto text : texts) {
            auto it = rec.inFlight.find(text);
            if (it == rec.inFlight.end() || it->second == 0) fault("delivered a Message that was never sent");
            --it->second;
        }
        if (ranLater) fault("a second batch before the first had run");
        ranLater = std::move(ran);
    };
    hooks.shellOpen = [](const std::string& target) {
        if (target.empty()) fault("opened an empty address");
    };
    std::unique_ptr<Bluetooth> bt;
    ndiSide& ndi = ndiWorker();
    hooks.bluetooth = [&](const Message& message) {
        const std::string t = json::text(message, "t");
        if (isWork(t)) {
            std::lock_guard lock(rec.m);
            rec.asked.back().insert(json::integer(message, "req"));
        }
        bt->handle(message);
        if (t == "hello") {
            // The old generation's answers are all in: an answer and a reload are one step apart.
            std::lock_guard lock(rec.m);
            rec.asked.emplace_back();
            rec.answered.emplace_back();
        }
    };
    hooks.ndi = [&](Message message) {
        if (!message.is_object()) fault("a non-object for the NDI worker");
        // The sync source is the harness's own; a page naming it would end the wait early.
        if (json::text(message, "name").starts_with(syncSource)) return;
        ndiUsed = true;
        // The finder's starts and stops, as the worker carries the operations out in order.
        const auto* op = json::field(message, "op");
        if (op && op->is_string()) {
            const auto& name = op->get_ref<const std::string&>();
            const auto* on = json::field(message, "on");
            if (name == "find" && on && on->is_boolean() && !on->get<bool>()) {
                finding = false;
            } else if (name == "find") {
                ndiStarts += !finding;
                finding = true;
            } else if (name == "reset") {
                finding = false;
            } else if (name == "next") {
                std::lock_guard lock(rec.m);
                ++rec.nexts[json::integer(message, "id")];
            }
        }
        ndi.worker->handle(std::move(message));
    };
    PageBridge bridge(page, hooks);
    const auto flush = [&] {
        bridge.flush();
        while (ranLater) std::exchange(ranLater, nullptr)();
    };

    auto owned = std::make_unique<instantAdapter>();
    instantAdapter& radio = *owned;
    bluetoothEnv env;
    env.log = [](std::string_view) {};
    bt = newBluetooth(
        [&](const Message& message) {
            if (json::text(message, "t") == "res") rec.answer(message);
            rec.sent(message);
            bridge.send(message);
        },
        std::move(owned), env);
    ndi.attach([&](const Message& message) {
        rec.ndiSent(message);
        rec.sent(message);
        bridge.send(message);
    });

    bool scanFailed = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == "!adv") {
            // Waits only for a scan the bridge is starting, not one paused after a failure.
            if (scanFailed || !bt->viewForTesting().scanning || radio.waitForScan(50ms)) {
                radio.advertise(ble::advertisement{gimbal, -50, "Gimbal", {controlSvc}});
                radio.advertise(ble::advertisement{other, -90, "", {}});
            }
        } else if (line == "!drop") {
            radio.dropLink(gimbal);
        } else if (line == "!value") {
            radio.emitValue(charHandle(gimbal, controlSvc, commandChr), {0x01, 0x02, 0xff});
        } else if (line == "!endscan") {
            scanFailed = scanFailed || radio.scanning();
            radio.endScan(ble::error{ble::errorKind::failed, 0, "scanning stopped by the system"});
        } else if (line == "!frame" || line.starts_with("!meta ")) {
            {
                std::lock_guard lock(rt.m);
                rt.events.push_back(scriptedEvent{line == "!frame", line.substr(std::min<std::size_t>(6, line.size()))});
            }
            rt.cv.notify_all();
        } else {
            const bool overlap = line.starts_with("&");
            bridge.onMessage(overlap ? std::string_view(line).substr(1) : std::string_view(line), source);
            if (!overlap) rec.waitAnswered();
        }
        flush();
    }

    // Every request of the last page is answered. A running scan is ended (the page
    // goes, as on a reload, and the scan with it), so that taking the bridge down
    // never waits on it; the bridge then joins every task it started.
    rec.waitAnswered();
    if (bt->viewForTesting().scanning) {
        bt->handle(Message{{"t", "hello"}});
        {
            std::lock_guard lock(rec.m);
            rec.asked.emplace_back();
            rec.answered.emplace_back();
        }
        for (int spins = 0; bt->viewForTesting().scanning && spins < 1000; ++spins) {
            radio.endScan(std::nullopt);
            std::this_thread::yield();
        }
    }
    bt.reset();
    {
        std::lock_guard lock(rec.m);
        for (std::size_t g = 0; g < rec.asked.size(); ++g) {
            const auto& asked = rec.asked[g];
            const auto& answered = rec.answered[g];
            if (answered.size() > asked.size()) fault("more answers than requests");
            for (auto it = answered.begin(); it != answered.end(); it = answered.upper_bound(*it))
                if (answered.count(*it) > asked.count(*it)) fault("a request number answered more often than asked");
        }
    }
    // A worker that got nothing from this input is still idle, as the last one left it.
    if (ndiUsed) {
        // The page goes for the NDI worker too; an "open" of the sync source after it
        // says when the worker has carried out every operation before it.
        int syncsBefore;
        {
            std::lock_guard lock(rt.m);
            syncsBefore = rt.syncs;
        }
        ndi.worker->reset();
        ndi.worker->handle(Message{{"op", "open"}, {"id", -1}, {"name", syncSource}});
        {
            std::unique_lock lock(rt.m);
            if (!rt.cv.wait_for(lock, 5s, [&] { return rt.syncs > syncsBefore; }))
                fault("the NDI worker stopped carrying out operations");
            // Every finder and receiver is stopped now: none waits any longer, so
            // each sees its stop at once. (Captures that return at once before
            // this would spin while the worker catches up.)
            rt.ending = true;
            rt.cv.notify_all();
            if (!rt.cv.wait_for(lock, 5s, [] { return rt.receivers.empty() && rt.finders.empty(); }))
                fault("the NDI worker left a finder or receiver behind");
        }
    }
    ndi.attach(nullptr);
    flush();

    std::lock_guard lock(rt.m);
    if (rt.badZoom) fault("a zoom outside 0 to 1 reached the runtime");
    std::lock_guard recLock(rec.m);
    if (rec.statuses > ndiStarts) fault("more \"status\" than starts of the finder");
    if (rec.sources > ndiStarts) fault("more \"sources\" than starts of an unchanging list");
    for (const auto& [id, n] : rec.frames)
        if (n > rec.nexts[id]) fault("more frames than \"next\"s");
    return 0;
}
