// Page-bound Messages through the real web view: the application's page bridge,
// page script and WebKitGTK view, on a loopback page. Once the page says it
// listens, one thread sends N small Messages as fast as it can; the page counts
// each one __dizodi.receive hands on, checks their order, and reports back when
// the last has arrived. Prints Messages per second from the first send to the
// last receipt, how many were lost or out of order, and how the bridge batched them.
//
//   build/bench/page_messages URL N      (bench/page_messages.sh serves the page)
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/url.h"
#include "embedded/embedded.h"
#include "main/page_bridge.h"
#include "main/page_url.h"
#include "webview/webview.h"

using namespace vantrel;
using clock_type = std::chrono::steady_clock;

namespace {

struct run {
    long count = 0;
    std::unique_ptr<webview::WebView> view;
    std::unique_ptr<PageBridge> bridge;
    std::thread sender;
    clock_type::time_point firstSend;
    std::atomic<double> sendSeconds{0};  // the sender thread's time for all its sends
    long scripts = 0;        // delivery scripts run, with their total length
    std::size_t scriptBytes = 0;
    bool helloSeen = false;  // the bridge has let the document's "hello" through
    bool pageReady = false;  // the page listens
    int status = 1;
};
run* bench = nullptr;

gboolean flushOnUi(gpointer) {
    bench->bridge->flush();
    return G_SOURCE_REMOVE;
}

void startSending() {
    bench->firstSend = clock_type::now();
    bench->sender = std::thread([] {
        for (long i = 0; i < bench->count; ++i) bench->bridge->send(Message{{"t", "ndi"}, {"op", "bench"}, {"seq", i}});
        // The page reports when this arrives, so a lost Message cannot stall the run.
        bench->bridge->send(Message{{"t", "ndi"}, {"op", "benchEnd"}});
        bench->sendSeconds = std::chrono::duration<double>(clock_type::now() - bench->firstSend).count();
    });
}

void onPageMessage(const std::string& text, const std::string& source) {
    auto m = json::decode(text);
    const std::string kind = m && m->is_object() ? json::text(*m, "t") : std::string();
    if (kind == "benchReady" || kind == "hello") {
        // Sending starts once both have happened: before its "hello" the bridge
        // holds back (and then drops) what is meant for the document.
        if (kind == "hello") bench->bridge->onMessage(text, source);
        (kind == "hello" ? bench->helloSeen : bench->pageReady) = true;
        if (bench->helloSeen && bench->pageReady && !bench->sender.joinable()) startSending();
        return;
    }
    if (kind == "benchDone") {
        const double seconds = std::chrono::duration<double>(clock_type::now() - bench->firstSend).count();
        const long got = json::integer(*m, "got");
        const long reordered = json::integer(*m, "reordered");
        const double pageMs = json::number(*m, "pageMs");
        std::printf("messages: %ld sent, %ld received, %ld lost, %ld out of order\n", bench->count, got,
                    bench->count - got, reordered);
        std::printf("messages/s: %.0f (first send to last receipt, %.3f s); page's own clock first to last: %.1f ms\n",
                    static_cast<double>(got) / seconds, seconds, pageMs);
        std::printf("sending (encode and queue) took %.3f s\n", bench->sendSeconds.load());
        std::printf("delivery scripts: %ld, %.0f Messages and %.0f bytes each on average\n", bench->scripts,
                    static_cast<double>(bench->count) / static_cast<double>(bench->scripts),
                    static_cast<double>(bench->scriptBytes) / static_cast<double>(bench->scripts));
        bench->status = got == bench->count && reordered == 0 ? 0 : 1;
        gtk_main_quit();
        return;
    }
    bench->bridge->onMessage(text, source);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL N\n", argv[0]);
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
    r.count = std::atol(argv[2]);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webview::options options;
    char folder[] = "/tmp/page-messages-XXXXXX";
    options.userDataFolder = mkdtemp(folder);
    options.onWebMessage = onPageMessage;
    options.onDocumentCommitted = [] { bench->bridge->documentCommitted(); };

    pageBridgeHooks hooks;
    hooks.wake = [] { g_idle_add(flushOnUi, nullptr); };
    hooks.ready = [] { return bench->view && bench->view->alive(); };
    hooks.executeScript = [](const std::string& script) {
        ++bench->scripts;
        bench->scriptBytes += script.size();
        bench->view->executeScript(script);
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
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    if (r.sender.joinable()) r.sender.join();
    return r.status;
}
