// Page-bound Messages through the real web view: the application's page bridge,
// page script and WebKitGTK view, on a loopback page. Once the page says it
// listens, one thread sends Messages as fast as it can, in rounds; the page counts
// each one __dizodi.receive hands on, checks their order, and reports back when a
// round's end marker has arrived. The rounds:
//  - warm-up: small Messages, not counted (the page's first seconds are the web
//    process's own start: libraries, shaders, the first paint, the script's JIT);
//  - small: N Messages like {"op":"bench","seq":i,"t":"ndi"};
//  - frames: F Messages of about 100 KB each, shaped like the NDI receiver's
//    "frame" (five base64 strips of 20,000 characters).
// For each it prints Messages (and MB) per second from the first send to the last
// receipt, how many were lost or out of order, how the bridge batched them, the
// UI thread's time in flush, and the processor time of this process and of the
// web engine's processes (less dependent on how busy the machine is than the
// clock).
//
//   build/bench/page_messages URL N [F]      (bench/page_messages.sh serves the page)
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "embedded/embedded.h"
#include "main/page_bridge.h"
#include "main/page_url.h"
#include "main/rendering.h"
#include "webview/webview.h"

using namespace vantrel;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr long warmUpCount = 20000;
constexpr int stripsPerFrame = 5;
constexpr std::size_t stripLength = 20000;

// Processor time (user and system, in clock ticks) of this process and of the
// helper processes it started (the web engine's), from /proc.
struct cpuTicks {
    long self = 0;
    std::map<std::string, long> helpers;  // by process name (web, network, bwrap, xdg-dbus-proxy)
    long helpersTotal() const {
        long sum = 0;
        for (const auto& [name, ticks] : helpers) sum += ticks;
        return sum;
    }
};

cpuTicks processorTime() {
    cpuTicks t;
    const long me = static_cast<long>(getpid());
    struct process {
        long parent = 0, ticks = 0;
        std::string name;
    };
    std::map<long, process> processes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string line;
        if (!std::getline(file, line)) continue;
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > line.size())
            continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        long parent = 0, user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 4) parent = std::atol(field.c_str());
            if (i == 14) user = std::atol(field.c_str());
            if (i == 15) system = std::atol(field.c_str());
        }
        processes[std::atol(name.c_str())] = {parent, user + system, line.substr(open + 1, close - open - 1)};
    }
    for (const auto& [pid, info] : processes) {
        if (pid == me) {
            t.self = info.ticks;
            continue;
        }
        for (long up = info.parent, hops = 0; up > 1 && hops < 16; ++hops) {
            if (up == me) {
                t.helpers[info.name] += info.ticks;
                break;
            }
            const auto found = processes.find(up);
            if (found == processes.end()) break;
            up = found->second.parent;
        }
    }
    return t;
}

enum class roundKind { warmUp, small, frames };

struct roundPlan {
    roundKind kind;
    long count;
};

const char* nameOf(roundKind kind) {
    switch (kind) {
        case roundKind::warmUp: return "warm-up";
        case roundKind::small: return "small";
        case roundKind::frames: return "frames";
    }
    return "";
}

struct run {
    std::vector<roundPlan> rounds;
    std::size_t current = 0;
    std::unique_ptr<webview::WebView> view;
    std::unique_ptr<PageBridge> bridge;
    std::thread sender;
    std::string strip;  // one strip's base64 text
    clock_type::time_point firstSend;
    cpuTicks cpuAtFirstSend;
    std::atomic<double> sendSeconds{0};  // the sender thread's time for all its sends
    double uiSeconds = 0;    // the UI thread's time in flush, in all and the longest
    double uiMaxSeconds = 0;
    long scripts = 0;        // deliveries to the page, with their total length
    std::size_t scriptBytes = 0;
    bool helloSeen = false;  // the bridge has let the document's "hello" through
    bool pageReady = false;  // the page listens
    int status = 0;
};
run* bench = nullptr;

gboolean flushOnUi(gpointer) {
    const auto t0 = clock_type::now();
    bench->bridge->flush();
    const double spent = std::chrono::duration<double>(clock_type::now() - t0).count();
    bench->uiSeconds += spent;
    if (spent > bench->uiMaxSeconds) bench->uiMaxSeconds = spent;
    return G_SOURCE_REMOVE;
}

Message frameMessage(long seq) {
    Message m{{"t", "ndi"}, {"op", "frame"}, {"id", 1}, {"w", 960}, {"h", 540}, {"seq", seq}, {"ts", 1.7e12}};
    auto& strips = m["strips"] = Message::array();
    for (int s = 0; s < stripsPerFrame; ++s) strips.push_back(bench->strip);
    return m;
}

void startRound() {
    if (bench->sender.joinable()) bench->sender.join();
    bench->scripts = 0;
    bench->scriptBytes = 0;
    bench->uiSeconds = bench->uiMaxSeconds = 0;
    bench->cpuAtFirstSend = processorTime();
    bench->firstSend = clock_type::now();
    const roundPlan plan = bench->rounds[bench->current];
    bench->sender = std::thread([plan] {
        for (long i = 0; i < plan.count; ++i) {
            if (plan.kind == roundKind::frames) bench->bridge->send(frameMessage(i));
            else bench->bridge->send(Message{{"t", "ndi"}, {"op", "bench"}, {"seq", i}});
        }
        // The page reports when this arrives, so a lost Message cannot stall the run.
        bench->bridge->send(Message{{"t", "ndi"}, {"op", "benchEnd"}});
        bench->sendSeconds = std::chrono::duration<double>(clock_type::now() - bench->firstSend).count();
    });
}

void report(const Message& m) {
    const cpuTicks cpu = processorTime();
    const double seconds = std::chrono::duration<double>(clock_type::now() - bench->firstSend).count();
    const roundPlan plan = bench->rounds[bench->current];
    const long got = json::integer(m, "got");
    const long reordered = json::integer(m, "reordered");
    const double bytes = json::number(m, "bytes");
    // The page's clock in milliseconds since 1970, against the system clock here.
    const double nowEpochMs =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double firstAt = seconds - (nowEpochMs - json::number(m, "firstAt")) / 1000;
    const double lastAt = seconds - (nowEpochMs - json::number(m, "lastAt")) / 1000;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));

    std::printf("%s: %ld sent, %ld received, %ld lost, %ld out of order\n", nameOf(plan.kind), plan.count, got,
                plan.count - got, reordered);
    std::printf("  Messages/s: %.0f (first send to last receipt, %.3f s)", static_cast<double>(got) / lastAt, lastAt);
    if (plan.kind == roundKind::frames)
        std::printf("; MB/s: %.1f (%.0f bytes of strips per Message)", bytes / lastAt / 1e6,
                    got ? bytes / static_cast<double>(got) : 0.0);
    std::printf("\n  page: first receipt at %.3f s, last at %.3f s; the sender's encode and queue took %.3f s\n",
                firstAt, lastAt, bench->sendSeconds.load());
    std::printf("  deliveries: %ld, %.0f Messages and %.0f bytes each on average\n", bench->scripts,
                static_cast<double>(plan.count + 1) / static_cast<double>(bench->scripts),
                static_cast<double>(bench->scriptBytes) / static_cast<double>(bench->scripts));
    std::printf("  UI thread in flush: %.3f s in all, longest %.1f ms\n", bench->uiSeconds,
                bench->uiMaxSeconds * 1000);
    const long self = cpu.self - bench->cpuAtFirstSend.self;
    const long helpers = cpu.helpersTotal() - bench->cpuAtFirstSend.helpersTotal();
    std::printf("  processor time: all processes %.2f s; this process %.2f s, the web engine's processes %.2f s (",
                static_cast<double>(self + helpers) / tick, static_cast<double>(self) / tick,
                static_cast<double>(helpers) / tick);
    const char* separator = "";
    for (const auto& [name, ticks] : cpu.helpers) {
        const auto before = bench->cpuAtFirstSend.helpers.find(name);
        const long spent = ticks - (before == bench->cpuAtFirstSend.helpers.end() ? 0 : before->second);
        std::printf("%s%s %.2f s", separator, name.c_str(), static_cast<double>(spent) / tick);
        separator = ", ";
    }
    std::printf(")\n");
    std::fflush(stdout);
    if (got != plan.count || reordered != 0) bench->status = 1;
}

void onPageMessage(const std::string& text, const std::string& source) {
    auto m = json::decode(text);
    const std::string kind = m && m->is_object() ? json::text(*m, "t") : std::string();
    if (kind == "benchReady" || kind == "hello") {
        // Sending starts once both have happened: before its "hello" the bridge
        // holds back (and then drops) what is meant for the document.
        if (kind == "hello") bench->bridge->onMessage(text, source);
        (kind == "hello" ? bench->helloSeen : bench->pageReady) = true;
        if (bench->helloSeen && bench->pageReady && !bench->sender.joinable()) startRound();
        return;
    }
    if (kind == "benchDone") {
        report(*m);
        if (++bench->current < bench->rounds.size()) {
            startRound();
        } else {
            gtk_main_quit();
        }
        return;
    }
    bench->bridge->onMessage(text, source);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s URL N [F]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    auto page = parseUrl(argv[1]);
    if (!page) {
        std::fprintf(stderr, "not a URL: %s\n", argv[1]);
        return 2;
    }
    run r;
    bench = &r;
    const long count = std::atol(argv[2]);
    const long frames = argc == 4 ? std::atol(argv[3]) : 0;
    r.rounds.push_back({roundKind::warmUp, std::min(count, warmUpCount)});
    if (count > 0) r.rounds.push_back({roundKind::small, count});
    if (frames > 0) r.rounds.push_back({roundKind::frames, frames});
    // Base64 text, varied so that nothing along the way can shortcut a repeat.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    r.strip.resize(stripLength);
    for (std::size_t i = 0; i < stripLength; ++i) r.strip[i] = alphabet[(i * 7 + i / 64) % 64];

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webview::options options;
    char folder[] = "/tmp/page-messages-XXXXXX";
    options.userDataFolder = mkdtemp(folder);
    options.onWebMessage = onPageMessage;
    options.onDocumentCommitted = [] { bench->bridge->documentCommitted(); };
    // The rendering mode the application picks on this machine (VANTREL_RENDERING forces one).
    const renderingChoice rendering = chooseRendering(probeRendering());
    std::printf("%s\n", renderingLogLine(rendering).c_str());
    options.hardwareAcceleration = rendering.mode == renderingMode::gpu;

    pageBridgeHooks hooks;
    hooks.wake = [] { g_idle_add(flushOnUi, nullptr); };
    hooks.ready = [] { return bench->view && bench->view->alive(); };
    hooks.deliverThen = [](std::string batch, std::function<void()> ran) {
        ++bench->scripts;
        bench->scriptBytes += batch.size();
        bench->view->executeScript(deliveryCall(batch), [ran = std::move(ran)] {
            // The next delivery starts here: its flush is the UI thread's time too.
            const auto t0 = clock_type::now();
            ran();
            const double spent = std::chrono::duration<double>(clock_type::now() - t0).count();
            bench->uiSeconds += spent;
            if (spent > bench->uiMaxSeconds) bench->uiMaxSeconds = spent;
        });
    };
    r.bridge = std::make_unique<PageBridge>(*page, std::move(hooks));

    auto view = webview::WebView::create(window, std::move(options));
    if (!view) {
        std::fprintf(stderr, "web view: %s\n", view.error().text.c_str());
        return 1;
    }
    r.view = std::move(*view);
    r.view->addDocumentStartScript(pageScript(embedded::pageScriptSource, "linux"));
    gtk_widget_show_all(window);
    r.view->navigate(argv[1]);
    g_timeout_add_seconds(
        300, [](gpointer) -> gboolean {
            std::fprintf(stderr, "page_messages: no result within 300 s\n");
            bench->status = 1;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    if (r.sender.joinable()) r.sender.join();
    std::filesystem::remove_all(folder);
    return r.status;
}
