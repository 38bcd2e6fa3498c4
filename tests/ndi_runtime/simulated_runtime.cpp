// A simulated NDI runtime for tests and the demo: a shared library exporting the
// runtime's entry points, with sources on a pretend network and a camera behind
// each that sends a moving test pattern.
//
// Configuration: the file "ndi-sim.conf" beside the library, else the file named
// by VANTREL_NDI_SIM, else built-in defaults. It is read again whenever it
// changes, so sources can come and go while the runtime runs. Lines are
// "key=value"; "#" starts a comment; "[name]" starts a source, whose keys override
// the global ones given before the first source. Values take \n, \\ and \xHH.
//
// Global keys: initialize=fail, version=text, version_null=1, finder=fail,
// sources_null=1 (the source list pointer is null), null_name=1 (one more source
// without a name), record=path (what the runtime was asked, one line each).
// Source keys: width, height, fourcc (BGRX, BGRA or any four letters), padding
// (extra bytes per row), aspect, fps, timestamps (real, zero, undefined), alpha,
// meta=text (repeatable; sent as metadata frames, one per meta_every video
// frames), frame_meta=text (repeatable; carried in video frames in turn), ptz=1,
// recv=fail, status_every=N (a status change after every N video frames),
// status_at_start=1, burst=N (the first capture that does not wait finds N video
// frames waiting, past the usual limit of 8: a receiver that fell far behind),
// error_every=N (the capture reports an error after every N video frames, as when
// the connection drops and comes back; each one is recorded with the capture's
// time-out and the steady clock's time in microseconds, and so is the capture
// after it).
// A change of ptz while a receiver runs is a status change.
//
// VANTREL_NDI_SIM_STATS, when set, names a file the runtime keeps up to date with
// the processor time its receivers' threads spent making video frames (rendering
// the pattern into the frame), and how many: one line
// "render_cpu_ns=N frames=N", rewritten in place after every frame. Benchmarks
// read it to tell the simulated source's own work from the receiving program's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ndi/ndi_types.h"

namespace {

using steadyClock = std::chrono::steady_clock;

struct sourceConfig {
    std::string name;
    int width = 1280;
    int height = 720;
    std::uint32_t fourcc = vantrel::ndi::fourCCBGRX;
    int padding = 0;
    float aspect = 0;
    double fps = 30;
    std::string timestamps = "real";
    int alpha = 255;
    std::vector<std::string> meta;
    int metaEvery = 30;
    std::vector<std::string> frameMeta;
    bool ptz = false;
    bool recvFail = false;
    int statusEvery = 0;
    int errorEvery = 0;
    bool statusAtStart = false;
    int burst = 0;
};

struct config {
    bool initializeFails = false;
    std::string version = "6.0.0 (simulated)";
    bool versionNull = false;
    bool finderFails = false;
    bool sourcesNull = false;
    bool nullName = false;
    std::string record;
    std::vector<sourceConfig> sources;
};

std::string unescape(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out.push_back(v[i]);
            continue;
        }
        const char c = v[++i];
        if (c == 'n') out.push_back('\n');
        else if (c == 'x' && i + 2 < v.size()) {
            out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else out.push_back(c);
    }
    return out;
}

std::uint32_t fourccOf(const std::string& v) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i)
        code |= static_cast<std::uint32_t>(static_cast<unsigned char>(i < v.size() ? v[i] : ' ')) << (8 * i);
    return code;
}

void setSourceKey(sourceConfig& s, const std::string& key, const std::string& v) {
    if (key == "width") s.width = std::atoi(v.c_str());
    else if (key == "height") s.height = std::atoi(v.c_str());
    else if (key == "fourcc") s.fourcc = fourccOf(v);
    else if (key == "padding") s.padding = std::atoi(v.c_str());
    else if (key == "aspect") s.aspect = std::strtof(v.c_str(), nullptr);
    else if (key == "fps") s.fps = std::max(0.1, std::strtod(v.c_str(), nullptr));
    else if (key == "timestamps") s.timestamps = v;
    else if (key == "alpha") s.alpha = std::atoi(v.c_str());
    else if (key == "meta") s.meta.push_back(v);
    else if (key == "meta_every") s.metaEvery = std::max(1, std::atoi(v.c_str()));
    else if (key == "frame_meta") s.frameMeta.push_back(v);
    else if (key == "ptz") s.ptz = v == "1";
    else if (key == "recv") s.recvFail = v == "fail";
    else if (key == "status_every") s.statusEvery = std::atoi(v.c_str());
    else if (key == "status_at_start") s.statusAtStart = v == "1";
    else if (key == "error_every") s.errorEvery = std::max(0, std::atoi(v.c_str()));
    else if (key == "burst") s.burst = std::max(0, std::atoi(v.c_str()));
}

config parse(std::istream& in) {
    config c;
    sourceConfig global;
    bool inSource = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            c.sources.push_back(global);
            c.sources.back().name = unescape(line.substr(1, line.size() - 2));
            inSource = true;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = unescape(line.substr(eq + 1));
        if (!inSource) {
            if (key == "initialize") c.initializeFails = value == "fail";
            else if (key == "version") c.version = value;
            else if (key == "version_null") c.versionNull = value == "1";
            else if (key == "finder") c.finderFails = value == "fail";
            else if (key == "sources_null") c.sourcesNull = value == "1";
            else if (key == "null_name") c.nullName = value == "1";
            else if (key == "record") c.record = value;
        }
        setSourceKey(inSource ? c.sources.back() : global, key, value);
    }
    return c;
}

config defaults() {
    std::istringstream in(
        "[VANTREL-SIM (PTZ Camera)]\nptz=1\nmeta=<ndi_product long_name=\"Simulated PTZ camera\"/>\n"
        "[VANTREL-SIM (Test Pattern)]\nwidth=1920\nheight=1080\nfps=25\n");
    return parse(in);
}

// The configuration, read again when its file changes.
struct configSource {
    std::mutex mu;
    std::string path;
    bool resolved = false;
    timespec mtime{};
    off_t size = -1;
    std::shared_ptr<const config> current;

    std::shared_ptr<const config> get() {
        std::lock_guard lock(mu);
        if (!resolved) {
            resolved = true;
            Dl_info info{};
            if (dladdr(reinterpret_cast<void*>(&defaults), &info) && info.dli_fname) {
                std::string self = info.dli_fname;
                const auto slash = self.rfind('/');
                std::string beside = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
                                     "/ndi-sim.conf";
                struct stat st{};
                if (::stat(beside.c_str(), &st) == 0) path = beside;
            }
            if (path.empty()) {
                const char* env = std::getenv("VANTREL_NDI_SIM");
                if (env && *env) path = env;
            }
        }
        struct stat st{};
        if (path.empty() || ::stat(path.c_str(), &st) != 0) {
            if (!current) current = std::make_shared<const config>(defaults());
            return current;
        }
        if (!current || st.st_mtim.tv_sec != mtime.tv_sec || st.st_mtim.tv_nsec != mtime.tv_nsec ||
            st.st_size != size) {
            std::ifstream in(path);
            if (in) {
                current = std::make_shared<const config>(parse(in));
                mtime = st.st_mtim;
                size = st.st_size;
            } else if (!current) {
                current = std::make_shared<const config>(defaults());
            }
        }
        return current;
    }
};

configSource settings;

void record(const std::string& line) {
    const auto c = settings.get();
    if (c->record.empty()) return;
    const int fd = ::open(c->record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

const sourceConfig* findSource(const config& c, const std::string& name) {
    for (const auto& s : c.sources)
        if (s.name == name) return &s;
    return nullptr;
}

// ---- Finder ----

struct finder {
    std::vector<std::string> names;
    std::vector<NDIlib_source_t> records;
    std::vector<std::string> lastSeen;
};

std::vector<std::string> namesOf(const config& c) {
    std::vector<std::string> names;
    for (const auto& s : c.sources) names.push_back(s.name);
    return names;
}

// ---- Receiver ----

enum class eventKind { video, metadata, status, error };

struct event {
    eventKind kind;
    std::int64_t index;
};

struct receiverState {
    std::mutex mu;
    std::string name;
    steadyClock::time_point t0 = steadyClock::now();
    std::chrono::system_clock::time_point wall0 = std::chrono::system_clock::now();
    std::int64_t generated = 0;  // video frames made so far
    std::int64_t metaSent = 0;   // metadata frames made so far
    std::deque<event> pending;
    std::set<std::thread::id> threads;
    std::thread::id creator = std::this_thread::get_id();
    std::int64_t captures = 0;
    std::int64_t waitless = 0;  // captures with a timeout of 0
    bool burstDone = false;
    bool afterError = false;  // the last capture reported an error
    std::map<const std::uint8_t*, std::vector<std::uint8_t>> videoOut;
    std::set<const char*> textsOut;  // p_metadata of video frames and p_data of metadata frames
    std::vector<std::vector<std::uint8_t>> pool;
    int badFree = 0;
    float zoom = 1.0f;
    bool lastPtz = false;
    // The pattern's one row, for the current width and zoom, twice over for scrolling.
    std::vector<std::uint8_t> bars;
    int barsWidth = 0;
    float barsZoom = -1;
};

constexpr std::size_t maxPending = 8;

char* copyText(const std::string& t) {
    char* p = static_cast<char*>(std::malloc(t.size() + 1));
    std::memcpy(p, t.c_str(), t.size() + 1);
    return p;
}

void makeBars(receiverState& r, int width, int alpha) {
    static const std::uint8_t colours[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                               {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};
    // Zoom 1.0 is the widest view; zooming in makes the bars up to four times wider.
    const double barWidth = std::max(1.0, width / 8.0 * (1.0 + 3.0 * (1.0 - r.zoom)));
    r.bars.assign(static_cast<std::size_t>(width) * 2 * 4, 0);
    for (int x = 0; x < 2 * width; ++x) {
        const auto* c = colours[static_cast<int>(x / barWidth) % 8];
        auto* p = &r.bars[static_cast<std::size_t>(x) * 4];
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = static_cast<std::uint8_t>(alpha);
    }
    r.barsWidth = width;
    r.barsZoom = r.zoom;
}

// Frame k of the pattern: colour bars scrolling right, a grey ramp scrolling left
// below them, and a white line moving down.
void render(receiverState& r, const sourceConfig& s, std::int64_t k, std::uint8_t* data, int stride) {
    const int w = s.width, h = s.height;
    if (r.barsWidth != w || r.barsZoom != r.zoom) makeBars(r, w, s.alpha);
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    const int shift = static_cast<int>((k * 8) % w);
    const int line = static_cast<int>((k * 4) % std::max(1, h));
    std::vector<std::uint8_t> ramp(rowBytes);
    for (int x = 0; x < w; ++x) {
        const auto v = static_cast<std::uint8_t>(((x + k * 8) % w) * 255 / std::max(1, w - 1));
        ramp[x * 4] = ramp[x * 4 + 1] = ramp[x * 4 + 2] = v;
        ramp[x * 4 + 3] = static_cast<std::uint8_t>(s.alpha);
    }
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = data + static_cast<std::size_t>(y) * stride;
        if (y >= line && y < line + 4) std::memset(row, 255, rowBytes);
        else if (y < h * 2 / 3) std::memcpy(row, &r.bars[static_cast<std::size_t>(w - shift) * 4], rowBytes);
        else std::memcpy(row, ramp.data(), rowBytes);
        if (s.padding > 0) std::memset(row + rowBytes, 0x5a, static_cast<std::size_t>(s.padding));
    }
}

// Brings the pending events up to now; the oldest video frames are dropped past
// maxPending (metadata and status changes are kept, in order).
void generate(receiverState& r, const sourceConfig& s) {
    const double elapsed = std::chrono::duration<double>(steadyClock::now() - r.t0).count();
    const auto due = static_cast<std::int64_t>(elapsed * s.fps) + 1;
    if (due - r.generated > static_cast<std::int64_t>(maxPending)) r.generated = due - maxPending;
    for (; r.generated < due; ++r.generated) {
        const auto k = r.generated;
        r.pending.push_back({eventKind::video, k});
        if (!s.meta.empty() && k % s.metaEvery == 0) r.pending.push_back({eventKind::metadata, r.metaSent++});
        if (s.statusEvery > 0 && k > 0 && k % s.statusEvery == 0) r.pending.push_back({eventKind::status, k});
        if (s.errorEvery > 0 && k > 0 && k % s.errorEvery == 0) r.pending.push_back({eventKind::error, k});
    }
    std::size_t videos = 0;
    for (const auto& e : r.pending) videos += e.kind == eventKind::video;
    for (auto it = r.pending.begin(); videos > maxPending && it != r.pending.end();) {
        if (it->kind == eventKind::video) {
            it = r.pending.erase(it);
            --videos;
        } else {
            ++it;
        }
    }
}

// Tops the waiting video frames up to s.burst with new ones after them, once per
// receiver, and records the number of the first one waiting.
void backlog(receiverState& r, const sourceConfig& s) {
    r.burstDone = true;
    std::int64_t first = -1;
    int videos = 0;
    for (const auto& e : r.pending) {
        if (e.kind != eventKind::video) continue;
        if (first < 0) first = e.index;
        ++videos;
    }
    if (first < 0) first = r.generated;
    for (; videos < s.burst; ++videos) r.pending.push_back({eventKind::video, r.generated++});
    record("burst first=" + std::to_string(first) + " waiting=" + std::to_string(videos));
}

steadyClock::time_point nextDue(const receiverState& r, const sourceConfig& s) {
    return r.t0 + std::chrono::duration_cast<steadyClock::duration>(
                      std::chrono::duration<double>(static_cast<double>(r.generated) / s.fps));
}

// The processor time spent making frames, summed over every receiver, written to
// the file VANTREL_NDI_SIM_STATS names (nothing when it is not set).
struct renderStats {
    std::mutex mu;
    int fd = -2;  // -2: not opened yet; -1: no file
    std::int64_t nanoseconds = 0;
    std::int64_t frames = 0;

    void add(std::int64_t spent) {
        std::lock_guard lock(mu);
        if (fd == -2) {
            const char* path = std::getenv("VANTREL_NDI_SIM_STATS");
            fd = path && *path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
        }
        if (fd < 0) return;
        nanoseconds += spent;
        ++frames;
        // Fixed width, so that each line overwrites the last one whole.
        char line[64];
        const int n = std::snprintf(line, sizeof line, "render_cpu_ns=%019lld frames=%012lld\n",
                                    static_cast<long long>(nanoseconds), static_cast<long long>(frames));
        if (n > 0) (void)!::pwrite(fd, line, static_cast<std::size_t>(n), 0);
    }
};

renderStats stats;

std::int64_t threadCpuNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fillVideo(receiverState& r, const sourceConfig& s, std::int64_t k, NDIlib_video_frame_v2_t* video) {
    const std::int64_t started = threadCpuNanoseconds();
    const int stride = s.width * 4 + s.padding;
    const std::size_t bytes = static_cast<std::size_t>(stride) * s.height;
    std::vector<std::uint8_t> buffer;
    if (!r.pool.empty()) {
        buffer = std::move(r.pool.back());
        r.pool.pop_back();
    }
    buffer.resize(bytes);
    render(r, s, k, buffer.data(), stride);
    *video = {};
    video->xres = s.width;
    video->yres = s.height;
    video->FourCC = s.fourcc;
    video->frame_rate_N = static_cast<int>(std::lround(s.fps * 1000));
    video->frame_rate_D = 1000;
    video->picture_aspect_ratio = s.aspect;
    video->frame_format_type = 1;  // progressive
    video->timecode = k;           // the frame's number, for tests
    video->p_data = buffer.data();
    video->line_stride_in_bytes = stride;
    if (!s.frameMeta.empty()) {
        video->p_metadata = copyText(s.frameMeta[static_cast<std::size_t>(k) % s.frameMeta.size()]);
        r.textsOut.insert(video->p_metadata);
    }
    if (s.timestamps == "zero") video->timestamp = 0;
    else if (s.timestamps == "undefined") video->timestamp = vantrel::ndi::timestampUndefined;
    else {
        const auto at = r.wall0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(k) / s.fps));
        video->timestamp =
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() / 100;
    }
    r.videoOut.emplace(video->p_data, std::move(buffer));
    stats.add(threadCpuNanoseconds() - started);
}

[[maybe_unused]] std::int32_t capture(void* instance, NDIlib_video_frame_v2_t* video, NDIlib_metadata_frame_t* metadata,
                     std::uint32_t timeoutMs) {
    auto& r = *static_cast<receiverState*>(instance);
    const auto deadline = steadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(r.mu);
    const auto micros = [] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(steadyClock::now().time_since_epoch()).count());
    };
    if (std::exchange(r.afterError, false)) record("capture after error at=" + micros());
    r.threads.insert(std::this_thread::get_id());
    ++r.captures;
    if (timeoutMs == 0) ++r.waitless;
    for (;;) {
        const auto c = settings.get();
        const sourceConfig* s = findSource(*c, r.name);
        if (s) {
            if (s->ptz != r.lastPtz) {
                r.lastPtz = s->ptz;
                r.pending.push_front({eventKind::status, 0});
            }
            // A call that does not wait takes only what an earlier call found waiting,
            // so taking frames until none is left ends even when drawing them is slow.
            if (timeoutMs > 0) generate(r, *s);
            else if (s->burst > 0 && !r.burstDone) backlog(r, *s);
            while (!r.pending.empty()) {
                const event e = r.pending.front();
                r.pending.pop_front();
                if (e.kind == eventKind::status) return NDIlib_frame_type_status_change;
                if (e.kind == eventKind::error) {
                    r.afterError = true;
                    record("capture error timeout=" + std::to_string(timeoutMs) + " at=" + micros());
                    return NDIlib_frame_type_error;
                }
                if (e.kind == eventKind::video && video) {
                    fillVideo(r, *s, e.index, video);
                    return NDIlib_frame_type_video;
                }
                if (e.kind == eventKind::metadata && metadata) {
                    *metadata = {};
                    metadata->p_data = copyText(s->meta[static_cast<std::size_t>(e.index) % s->meta.size()]);
                    metadata->length = static_cast<int>(std::strlen(metadata->p_data) + 1);
                    r.textsOut.insert(metadata->p_data);
                    return NDIlib_frame_type_metadata;
                }
            }
        }
        const auto now = steadyClock::now();
        if (now >= deadline) return NDIlib_frame_type_none;
        auto until = deadline;
        if (s) until = std::min(until, nextDue(r, *s));
        lock.unlock();
        std::this_thread::sleep_until(std::max(until, now + std::chrono::microseconds(200)));
        lock.lock();
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool NDIlib_initialize() {
    record("initialize");
    return !settings.get()->initializeFails;
}

__attribute__((visibility("default"))) void NDIlib_destroy() { record("destroy"); }

__attribute__((visibility("default"))) const char* NDIlib_version() {
    static std::string kept;
    static std::mutex mu;
    const auto c = settings.get();
    if (c->versionNull) return nullptr;
    std::lock_guard lock(mu);
    kept = c->version;
    return kept.c_str();
}

__attribute__((visibility("default"))) void* NDIlib_find_create_v2(const NDIlib_find_create_t* create) {
    const auto c = settings.get();
    record(std::string("find_create local=") + (create && create->show_local_sources ? "1" : "0") +
           " groups=" + (create && create->p_groups ? create->p_groups : "null") +
           " extra=" + (create && create->p_extra_ips ? create->p_extra_ips : "null"));
    if (c->finderFails) return nullptr;
    return new finder();
}

__attribute__((visibility("default"))) bool NDIlib_find_wait_for_sources(void* instance, std::uint32_t timeoutMs) {
    auto& f = *static_cast<finder*>(instance);
    const auto deadline = steadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (namesOf(*settings.get()) != f.lastSeen) return true;
        if (steadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

__attribute__((visibility("default"))) const NDIlib_source_t* NDIlib_find_get_current_sources(
    void* instance, std::uint32_t* count) {
    auto& f = *static_cast<finder*>(instance);
    const auto c = settings.get();
    f.lastSeen = namesOf(*c);
    if (c->sourcesNull) return nullptr;
    f.names = f.lastSeen;
    f.records.clear();
    for (const auto& n : f.names) f.records.push_back({n.c_str(), nullptr});
    if (c->nullName) f.records.push_back({nullptr, nullptr});
    if (count) *count = static_cast<std::uint32_t>(f.records.size());
    return f.records.empty() ? nullptr : f.records.data();
}

__attribute__((visibility("default"))) void NDIlib_find_destroy(void* instance) {
    record("find_destroy");
    delete static_cast<finder*>(instance);
}

__attribute__((visibility("default"))) void* NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* create) {
    const auto c = settings.get();
    const std::string name = create && create->source_to_connect_to.p_ndi_name
                                 ? create->source_to_connect_to.p_ndi_name
                                 : "";
    record("recv_create name=" + name +
           " url=" + (create && create->source_to_connect_to.p_url_address ? "set" : "null") +
           " color=" + std::to_string(create ? create->color_format : -1) +
           " bandwidth=" + std::to_string(create ? create->bandwidth : -1) +
           " fields=" + (create && create->allow_video_fields ? "1" : "0") +
           " recv_name=" + (create && create->p_ndi_recv_name ? create->p_ndi_recv_name : "null"));
    const sourceConfig* s = findSource(*c, name);
    if (!create || (s && s->recvFail)) return nullptr;
    auto* r = new receiverState();
    r->name = name;
    if (s) {
        r->lastPtz = s->ptz;
        if (s->statusAtStart) r->pending.push_back({eventKind::status, 0});
    }
    return r;
}

#ifndef NDISIM_NO_CAPTURE
__attribute__((visibility("default"))) std::int32_t NDIlib_recv_capture_v2(void* instance,
                                                                           NDIlib_video_frame_v2_t* video,
                                                                           void* /*audio*/,
                                                                           NDIlib_metadata_frame_t* metadata,
                                                                           std::uint32_t timeoutMs) {
    return capture(instance, video, metadata, timeoutMs);
}
#endif

__attribute__((visibility("default"))) void NDIlib_recv_free_video_v2(void* instance,
                                                                      const NDIlib_video_frame_v2_t* video) {
    auto& r = *static_cast<receiverState*>(instance);
    std::lock_guard lock(r.mu);
    auto it = video ? r.videoOut.find(video->p_data) : r.videoOut.end();
    if (it == r.videoOut.end()) {
        ++r.badFree;
        return;
    }
    r.pool.push_back(std::move(it->second));
    r.videoOut.erase(it);
    if (video->p_metadata && r.textsOut.erase(video->p_metadata)) std::free(const_cast<char*>(video->p_metadata));
}

__attribute__((visibility("default"))) void NDIlib_recv_free_metadata(void* instance,
                                                                     const NDIlib_metadata_frame_t* metadata) {
    auto& r = *static_cast<receiverState*>(instance);
    std::lock_guard lock(r.mu);
    if (!metadata || !metadata->p_data || !r.textsOut.erase(metadata->p_data)) {
        ++r.badFree;
        return;
    }
    std::free(metadata->p_data);
}

__attribute__((visibility("default"))) void NDIlib_recv_destroy(void* instance) {
    auto* r = static_cast<receiverState*>(instance);
    {
        std::lock_guard lock(r->mu);
        const bool sameThread = r->threads.empty() || (r->threads.size() == 1 &&
                                                        *r->threads.begin() == std::this_thread::get_id());
        record("recv_destroy name=" + r->name + " captures=" + std::to_string(r->captures) +
               " waitless=" + std::to_string(r->waitless) +
               " threads=" + std::to_string(r->threads.size()) + " same_thread=" + (sameThread ? "1" : "0") +
               " video_out=" + std::to_string(r->videoOut.size()) +
               " bad_free=" + std::to_string(r->badFree));
        for (const char* t : r->textsOut) std::free(const_cast<char*>(t));
    }
    delete r;
}

#ifndef NDISIM_NO_PTZ
__attribute__((visibility("default"))) bool NDIlib_recv_ptz_is_supported(void* instance) {
    auto& r = *static_cast<receiverState*>(instance);
    const auto c = settings.get();
    std::lock_guard lock(r.mu);
    const sourceConfig* s = findSource(*c, r.name);
    return s && s->ptz;
}

__attribute__((visibility("default"))) bool NDIlib_recv_ptz_zoom(void* instance, float zoom) {
    auto& r = *static_cast<receiverState*>(instance);
    char text[64];
    std::snprintf(text, sizeof text, "zoom %g", static_cast<double>(zoom));
    record(text);
    std::lock_guard lock(r.mu);
    r.zoom = std::clamp(zoom, 0.0f, 1.0f);
    return true;
}
#endif

}  // extern "C"
