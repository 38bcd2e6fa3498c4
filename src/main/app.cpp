#include "main/app.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"
#include "ble/adapter.h"
#include "ble/scriptable_adapter.h"
#include "bluetooth_bridge/bluetooth.h"
#include "embedded/embedded.h"
#include "main/crash_back_off.h"
#include "main/download_bar.h"
#include "main/device_chooser.h"
#include "main/page_bridge.h"
#include "main/page_controls.h"
#include "main/page_url.h"
#include "main/permission_bar.h"
#include "main/placement.h"
#include "main/reachability.h"
#include "main/rendering.h"
#include "main/site_origin.h"
#include "main/startup_hooks.h"
#include "main/window.h"
#include "ndi/worker.h"
#include "platform/automation_socket.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "update/package_owned.h"
#include "update/updater.h"
#include "webview/sandbox.h"
#include "webview/webview.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#ifndef VANTREL_PAGE_URL
#error "VANTREL_PAGE_URL must name the built-in page URL"
#endif

namespace vantrel {
namespace {

constexpr const char* caption = "Vantrel";
constexpr const char* instanceName = "Vantrel.Kelmoth";
constexpr const char* appId = "app.vantrel.Vantrel";

// The process-wide values, set once during start-up.
struct application {
    pageAddress page;
    std::filesystem::path dataFolder;
    std::unique_ptr<platform::singleInstance> instance;
    std::unique_ptr<PageBridge> bridge;
    std::unique_ptr<Bluetooth> bluetooth;
    // With VANTREL_BLUETOOTH_AUTOMATION: the scriptable radio and its socket.
    std::unique_ptr<ble::BluetoothAutomation> automation;
    std::unique_ptr<platform::AutomationSocket> automationSocket;
    // The app's device chooser while a page's requestDevice() waits on it: the
    // page's prompt id, and the dialog (or, under automation, the script's prompt).
    std::string promptId;
    std::unique_ptr<DeviceChooser> chooser;
    std::string automationPrompt;
    std::size_t promptListed = 0;  // the devices the open prompt lists, for the log
    std::unique_ptr<ndi::NDI> ndi;
    std::unique_ptr<update::Updater> updater;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<PageControls> controls;  // the window's keys and bars
    std::unique_ptr<DownloadBar> downloads;
    std::unique_ptr<PermissionBar> permissions;
    std::unique_ptr<webview::WebView> view;  // from the window's making on
    bool starting = true;      // start-up has not reached the message loop yet
    bool homeWaiting = false;  // a probe answered before the web view could load anything
    crashBackOff crashes;      // the web process's ends in a row
    guint reloadTimer = 0;     // the wait before the page is loaded again after an end
    bool offlineShown = false;  // the offline page is the document; the site's next one says so in the log
};

application* app = nullptr;

bool viewReady() {
    return app->view && app->view->alive();
}

// A probe of the site on a thread of its own; its result loads the page. When the
// web process sandbox cannot start, the view never starts either and the site is
// not asked at all (the check began earlier; its result is waited for here).
void startCheckHome() {
    std::thread([] {
        threads::nameThisThread("site-probe");
        if (!webview::sandboxDisabledByUser() && !webview::checkSandbox()) return;
        checkHome(*app->bridge, [] { platform::post(platform::uiEvent::goHome); });
    }).detach();
}

void loadHome() {
    goHome(
        *app->bridge, app->page.text,
        [](const std::string& u) {
            log::line("opening the page");
            app->view->navigate(u);
        },
        [](const std::string& html) {
            log::line("showing the offline page");
            app->view->showHtml(html);
        });
}

// UI thread: the web process ended. The page is loaded again after a wait that
// grows with each end in a row; from the third in a row, the offline page names
// the crash meanwhile and loads the page itself once the wait is over.
void pageProcessEnded() {
    const auto d = app->crashes.ended(crashBackOff::clock::now());
    const std::string seconds = std::to_string(d.delay.count() / 1000);
    if (app->reloadTimer) g_source_remove(std::exchange(app->reloadTimer, 0));
    if (d.showOffline) {
        log::line("the page's process ended " + std::to_string(d.inARow) +
                  " times in a row; the offline page is shown, which loads the page again in " + seconds + " s");
        offlineNotice notice{"The page crashed",
                             "It stopped " + std::to_string(d.inARow) +
                                 " times in a row as it loaded. Vantrel tries again in " + seconds + " s.",
                             d.delay};
        if (viewReady()) app->view->showHtml(offlinePage(app->page.parsed, app->page.text, notice));
        return;
    }
    log::line("the page's process ended; loading it again in " + seconds + " s");
    app->reloadTimer = g_timeout_add(static_cast<guint>(d.delay.count()), [](gpointer) -> gboolean {
        app->reloadTimer = 0;
        startCheckHome();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

// UI thread: a top-level load failed at the network level. On the page's site
// the offline page takes the engine's error page's place, for the address the
// user asked for.
bool networkFailure(const std::string& address, const std::string& error) {
    auto html = offlinePageForFailure(app->page.parsed, address);
    if (!html || !viewReady()) return false;
    log::line("site not reachable: " + error + " (" + address + ")");
    log::line("showing the offline page");
    app->view->showHtml(*html);
    return true;
}

// The one handler of what other threads post to the UI thread.
void dispatch(platform::uiEvent event) {
    switch (event) {
        case platform::uiEvent::deliver:
            app->bridge->flush();
            break;
        case platform::uiEvent::goHome:
            // The first probe runs while start-up makes the view; an answer that
            // comes before the view can load waits for the end of start-up.
            if (viewReady()) loadHome();
            else if (app->starting) app->homeWaiting = true;
            break;
        case platform::uiEvent::close:
            if (app->window) app->window->close();
            break;
    }
}

[[noreturn]] void end(int status);

// The Bluetooth backend: with VANTREL_BLUETOOTH_AUTOMATION naming a path, the
// scriptable radio, driven by a script through a socket at that path; else the
// default one. A socket that cannot be made ends the start: the developer asked
// for it.
std::unique_ptr<ble::Adapter> bluetoothAdapter() {
    const char* path = std::getenv("VANTREL_BLUETOOTH_AUTOMATION");
    if (!path || !*path) return ble::newDefaultAdapter();
    app->automation = std::make_unique<ble::BluetoothAutomation>();
    auto socket =
        platform::AutomationSocket::open(path, [](std::string_view line) { return app->automation->command(line); });
    if (!socket) {
        log::line(socket.error().text);
        std::fprintf(stderr, "vantrel: %s\n", socket.error().text.c_str());
        end(1);
    }
    app->automationSocket = std::move(*socket);
    app->automation->setEventSink([](const std::string& event) { app->automationSocket->broadcast(event); });
    log::line("Bluetooth: scripted through " + std::string(path));
    return app->automation->newAdapter();
}

// Ends the open prompt without an answer.
void closePrompt() {
    app->promptId.clear();
    app->promptListed = 0;
    app->chooser.reset();
    if (app->automation && !app->automationPrompt.empty()) app->automation->closePrompt(app->automationPrompt);
    app->automationPrompt.clear();
}

// The chosen device (or none) to the page that asked; UI thread.
void answerPrompt(const std::string& prompt, std::optional<std::string> id) {
    if (prompt != app->promptId) return;
    closePrompt();
    app->bridge->send(Message{{"t", "prompt"}, {"prompt", prompt}, {"id", id ? Message(*id) : Message(nullptr)}});
}

// The answer on the UI thread, after the dialog's signal (or the simulation's
// call) has returned.
void answerLater(const std::string& prompt, std::optional<std::string> id) {
    using call = std::pair<std::string, std::optional<std::string>>;
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<call> c(static_cast<call*>(data));
            answerPrompt(c->first, std::move(c->second));
            return G_SOURCE_REMOVE;
        },
        new call(prompt, std::move(id)));
}

// A page's prompt, opened or with the devices found so far: the dialog over the
// window, or under automation the script's prompt instead.
void promptMessage(const Message& m) {
    const auto prompt = json::text(m, "prompt");
    if (prompt.empty() || prompt.size() > 200) return;
    std::vector<chooserDevice> devices;
    if (const auto* list = json::field(m, "devices"); list && list->is_array()) {
        for (const auto& d : *list) {
            if (devices.size() >= 256) break;
            const auto rssi = std::clamp<std::int64_t>(json::integer(d, "rssi"), -128, 127);
            chooserDevice dev{json::text(d, "id"), json::text(d, "name"), static_cast<int>(rssi)};
            if (!dev.id.empty() && dev.id.size() <= 64 && dev.name.size() <= 256) devices.push_back(std::move(dev));
        }
    }
    if (prompt != app->promptId) {
        closePrompt();
        app->promptId = prompt;
        auto answer = [prompt](std::optional<std::string> id) { answerLater(prompt, std::move(id)); };
        if (app->automation) {
            app->automationPrompt = app->automation->openPrompt(answer);
        } else {
            // The page script runs only in documents of the page URL's origin, so
            // that is who asks; the page's own word for it is not taken.
            app->chooser =
                std::make_unique<DeviceChooser>(app->window->handle(), app->page.parsed.hostWithPort(), answer);
        }
    }
    if (devices.size() != app->promptListed) {
        app->promptListed = devices.size();
        const auto n = devices.size();
        log::line("Bluetooth chooser: " + std::to_string(n) + (n == 1 ? " device" : " devices"));
    }
    if (app->chooser) app->chooser->update(devices);
    if (app->automation && !app->automationPrompt.empty()) {
        std::vector<ble::BluetoothAutomation::promptDevice> offered;
        for (const auto& d : devices) offered.push_back({d.id, d.name});
        app->automation->updatePrompt(app->automationPrompt, std::move(offered));
    }
}

[[noreturn]] void end(int status) {
    // The process ends without destructors: the socket file goes here.
    if (app && app->automationSocket) app->automationSocket->close();
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check an AddressSanitizer build makes at exit.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

}  // namespace

int runApp() {
    g_set_prgname(appId);
    g_set_application_name(caption);
    const bool display = platform::init();
    // The window class (WM_CLASS) the desktop file names; set after the toolkit's own.
    gdk_set_program_class(caption);

    static application a;
    app = &a;

    // The page URL: built in, or replaced through the environment.
    auto page = settlePageUrl(VANTREL_PAGE_URL, std::getenv("DODERE_DIRA_VIV"));
    if (!page) {
        log::line(page.error().text);
        if (display) platform::messageBox(nullptr, page.error().text, caption, platform::mbOk | platform::mbIconError);
        return 1;
    }
    if (!display) {
        log::line("Vantrel needs a display; none could be opened.");
        return 1;
    }
    a.page = std::move(*page);

    // The executable's path is taken once, here: after an update's swap the
    // kernel no longer names the running file by it.
    static const auto executable = afterUpdateCleanUp();

    a.dataFolder = platform::dataFolder();
    platform::createFolder(a.dataFolder);
    // The single-instance check comes before the log is opened: opening moves
    // log.txt aside and starts it empty, and a second start must touch neither the
    // running instance's records nor the last run's (its own first line goes to
    // standard error instead).
    platform::singleInstance::outcome instance;
    a.instance = platform::singleInstance::acquire({}, instanceName, instance);
    const bool second = instance == platform::singleInstance::outcome::second;
    // The last run's log is kept as log.old.txt; without a file, records go to standard error.
    if (!second) (void)log::open(a.dataFolder / "log.txt", a.dataFolder / "log.old.txt");
    log::line(std::string(caption) + " " + std::string(appVersion) + ", page " + a.page.text);
    if (second) {
        std::fputs("Vantrel is already running; its window was brought to the front.\n", stderr);
        end(0);
    }

    if (auto runtime = platform::checkWebRuntime(); !runtime) {
        log::line("no web engine: " + runtime.error().text);
        end(0);
    }
    platform::initComponentModel();
    // The sandbox check spawns a process and waits for it: it runs beside the
    // rest of start-up, and the web view waits for its answer before it starts.
    webview::startSandboxCheck();

    platform::setDispatcher(dispatch);
    pageBridgeHooks hooks;
    hooks.wake = [] { platform::post(platform::uiEvent::deliver); };
    hooks.ready = viewReady;
    hooks.deliverThen = [](std::string batch, std::function<void()> ran) {
        app->view->executeScript(deliveryCall(batch), std::move(ran));
    };
    hooks.shellOpen = platform::shellOpen;
    hooks.bluetooth = [](const Message& m) {
        // A new document: the earlier one's prompt is gone with it.
        if (json::text(m, "t") == "hello" && !app->promptId.empty()) closePrompt();
        if (app->bluetooth) app->bluetooth->handle(m);
    };
    hooks.prompt = promptMessage;
    hooks.ndi = [](Message m) {
        if (app->ndi) app->ndi->handle(std::move(m));
    };
    hooks.startUpdate = [] {
        if (app->updater) app->updater->startUpdate();
    };
    a.bridge = std::make_unique<PageBridge>(a.page.parsed, std::move(hooks));
    // The first load is the probe's result. The probe runs while the parts below,
    // the window and the web view (with its processes) are made; until its answer
    // is handled the window shows its background.
    startCheckHome();
    auto send = [](const Message& m) { app->bridge->send(m); };

    bluetoothEnv btEnv;
    btEnv.grants = std::make_shared<deviceGrants>(a.dataFolder / "devices.json",
                                                  a.page.parsed.scheme + "://" + a.page.parsed.hostWithPort());
    a.bluetooth = newBluetooth(send, bluetoothAdapter(), std::move(btEnv));
    a.ndi = ndi::newNDI(send);

    update::updaterSettings updateSettings;
    updateSettings.pageUrl = a.page.text;
    updateSettings.currentVersion = std::string(appVersion);
    updateSettings.packageDatabase = update::packageDatabase;
    update::updaterHooks updateHooks;
    updateHooks.send = send;
    // Closes the window the way the user does: placement saved, status 0.
    updateHooks.close = [] { platform::post(platform::uiEvent::close); };
    updateHooks.executablePath = [] { return executable; };
    updateHooks.startProcess = platform::startProcess;
    updateHooks.processId = platform::processId;
    updateHooks.waitForEnd = [](int pid, std::chrono::milliseconds limit) -> std::optional<update::processEnd> {
        const auto ended = platform::waitForChild(pid, limit);
        if (!ended) return std::nullopt;
        return update::processEnd{ended->exited, ended->code};
    };
    a.updater = update::newUpdater(std::move(updateSettings), std::move(updateHooks));

    windowHooks windowEvents;
    windowEvents.activated = [] {
        if (viewReady() && !(app->controls && app->controls->holdsFocus())) app->view->focus();
    };
    windowEvents.zoom = [] { return app->controls ? app->controls->zoom() : 1.0; };
    windowEvents.destroyed = [] { platform::quit(); };
    // Video nobody can see is not received: the NDI receiver holds its frames
    // while the window is minimised or withdrawn (the page's timers run on).
    windowEvents.shown = [](bool shown) { app->ndi->setShown(shown); };
    a.window = MainWindow::create(a.dataFolder / "window.json", std::move(windowEvents));
    platform::onTerminationRequest([] { platform::post(platform::uiEvent::close); });
    if (a.instance) a.instance->onPresent([] {
        if (app->window) app->window->present();
    });

    webview::options options;
    options.userDataFolder = a.dataFolder / "WebKit";
    options.pageOrigin = a.page.parsed.scheme + "://" + a.page.parsed.hostWithPort();
    // The engine itself keeps a hidden page's timers running (its background
    // throttling features are turned off).
    options.permissionAnswers = {{webview::permissionKind::camera, webview::permissionState::allow}};
    options.background = {12, 12, 12, 255};
    const char* devTools = std::getenv("ZIVAZA_RERED");
    options.developerTools = devTools && *devTools;
    const char* simulatedCamera = std::getenv("VANTREL_SIMULATED_CAMERA");
    options.simulatedCamera = simulatedCamera && *simulatedCamera;
    // Without a usable GPU, the engine's default composites through a software
    // OpenGL renderer; drawing without compositing costs the processor far less.
    const renderingChoice rendering = chooseRendering(probeRendering());
    log::line(renderingLogLine(rendering));
    options.hardwareAcceleration = rendering.mode == renderingMode::gpu;
    options.onWebMessage = [](const std::string& text, const std::string& source) {
        app->bridge->onMessage(text, source);
    };
    options.messageLimit = PageBridge::messageBytes;
    options.onWebMessageRefused = [](const std::string& source) { app->bridge->onRefusedMessage(source); };
    options.onDocumentCommitted = [] { app->bridge->documentCommitted(); };
    options.onProcessFailed = pageProcessEnded;
    options.onNetworkFailure = networkFailure;
    pageControlsHooks controlsHooks;
    controlsHooks.tryAgain = [] { app->view->navigate(app->page.text); };
    controlsHooks.home = [] { app->view->navigate(app->page.text); };
    a.controls = std::make_unique<PageControls>(*a.window, a.page.parsed, loadZoom(a.dataFolder / "window.json"),
                                                std::move(controlsHooks));
    a.controls->prepare(options);
    a.downloads = std::make_unique<DownloadBar>(a.window->content(), a.window->handle());
    options.onDownload = [](std::shared_ptr<webview::Download> d) { app->downloads->add(std::move(d)); };
    a.permissions = std::make_unique<PermissionBar>(a.window->content());
    options.onPermissionRequest = [](webview::permissionRequest request) {
        app->permissions->ask(std::move(request));
    };
    // The offline page opens the site by itself once it answers: the log says
    // when the site's page is shown again.
    options.onAddressCommitted = [bars = std::move(options.onAddressCommitted)](const std::string& address,
                                                                              bool secure) {
        if (address == "about:blank") {  // the offline page is shown from text
            app->offlineShown = true;
        } else if (std::exchange(app->offlineShown, false)) {
            if (auto at = parseUrl(address); at && sameOrigin(*at, app->page.parsed))
                log::line("the site answered; the page is shown again");
        }
        if (bars) bars(address, secure);
        app->permissions->documentChanged();
    };
    auto view = webview::WebView::create(a.window->content(), std::move(options));
    if (!view) {
        log::line("WebKitGTK: " + view.error().text);
        std::string viewError = view.error().text;
        std::string text = "The page view (WebKitGTK) didn't start. See log.txt in " + a.dataFolder.string() + ".";
        if (!viewError.empty()) {
            viewError[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(viewError[0])));
            text += "\n\n" + viewError + ".";
        }
        platform::messageBox(a.window->handle(), text, caption, platform::mbOk | platform::mbIconError);
        end(0);
    }
    a.view = std::move(*view);
    a.controls->attach(*a.view);
    a.view->addDocumentStartScript(pageScript(embedded::pageScriptSource, "linux"));
    a.view->focus();

    a.starting = false;
    if (a.homeWaiting && viewReady()) loadHome();
    platform::run();

    // The process ends without destructors: an update under way leaves no
    // partial new file behind, nor does a download the page began.
    a.updater->abandon();
    a.downloads->cancelAll();
    a.ndi->reset();
    a.bluetooth->shutdown();
    end(0);
}

}  // namespace vantrel
