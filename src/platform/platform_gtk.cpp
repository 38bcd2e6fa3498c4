// The platform services on GTK, GIO and POSIX.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "base/activation.h"
#include "base/file_descriptor.h"
#include "base/log.h"

namespace vantrel::platform {

namespace {

std::function<void(uiEvent)>& dispatcher() {
    static std::function<void(uiEvent)> d;
    return d;
}

gboolean dispatchEvent(gpointer data) {
    auto event = static_cast<uiEvent>(GPOINTER_TO_INT(data));
    if (auto& d = dispatcher()) d(event);
    return G_SOURCE_REMOVE;
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The token of the launch that started this process, for the display in use.
std::string& launchToken() {
    static std::string token;
    return token;
}

bool onWayland(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
    return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
    (void)display;
    return false;
#endif
}

}  // namespace

bool init() {
    // A launcher on Wayland passes XDG_ACTIVATION_TOKEN, one on X11 (or an older
    // one on Wayland) DESKTOP_STARTUP_ID. GTK 3 reads only the latter (and unsets
    // it); neither may reach a process this one starts, which needs its own.
    const char* wayland = g_getenv("XDG_ACTIVATION_TOKEN");
    const std::string xdgToken = wayland ? wayland : "";
    const char* x11 = g_getenv("DESKTOP_STARTUP_ID");
    const std::string startupId = x11 ? x11 : "";
    g_unsetenv("XDG_ACTIVATION_TOKEN");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_unsetenv("DESKTOP_STARTUP_ID");
    // GIO's default file system is made here, before any worker thread starts.
    // GIO holds one lock while it makes any of its defaults; made on a worker (a
    // transfer's proxy resolver, through the keyfile settings backend) while this
    // thread makes the file system for the window's style, each waited for the
    // other and start-up hung.
    (void)g_vfs_get_default();

    GdkDisplay* display = gdk_display_get_default();
    std::string token = onWayland(display) && activation::usableToken(xdgToken) ? xdgToken : startupId;
    if (!activation::usableToken(token)) token.clear();
    launchToken() = token;
#ifdef GDK_WINDOWING_WAYLAND
    // The first window's map activates itself with this token.
    if (onWayland(display) && !token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
    return true;
}

void setDispatcher(std::function<void(uiEvent)> d) {
    dispatcher() = std::move(d);
}

void post(uiEvent event) {
    // g_idle_add always queues (also from the UI thread itself), like a posted
    // window message, and is safe from any thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, dispatchEvent, GINT_TO_POINTER(static_cast<int>(event)), nullptr);
}

void onTerminationRequest(std::function<void()> request) {
    static std::function<void()> handler;
    handler = std::move(request);
    auto call = [](gpointer) -> gboolean {
        if (handler) handler();
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, call, nullptr);
    g_unix_signal_add(SIGINT, call, nullptr);
}

void run() {
    gtk_main();
}

void quit() {
    gtk_main_quit();
}

int messageBox(void* owner, const std::string& text, const std::string& caption, unsigned flags) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if ((flags & 0xF0) == mbIconError) type = GTK_MESSAGE_ERROR;
    else if ((flags & 0xF0) == mbIconWarning) type = GTK_MESSAGE_WARNING;
    GtkButtonsType buttons = (flags & 0xF) == mbOkCancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(owner ? GTK_WINDOW(owner) : nullptr, GTK_DIALOG_MODAL, type,
                                               buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK ? idOk : idCancel;
}

void shellOpen(const std::string& target) {
    GdkAppLaunchContext* context = nullptr;
    if (GdkDisplay* display = gdk_display_get_default()) context = gdk_display_get_app_launch_context(display);
    GError* error = nullptr;
    g_app_info_launch_default_for_uri(target.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, &error);
    if (error) g_error_free(error);
    if (context) g_object_unref(context);
}

std::filesystem::path dataFolder() {
    return std::filesystem::path(g_get_user_data_dir()) / "Vantrel";
}

void createFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
}

std::filesystem::path runtimeFolder() {
    return std::filesystem::path(g_get_user_runtime_dir());
}

result<void> checkWebRuntime() {
    return {};
}

void initComponentModel() {}

namespace {

// One connection's request, read as it arrives: up to its newline, the end of
// the connection, a size limit or a short wait, whichever comes first.
struct pendingRequest {
    singleInstance::state* owner = nullptr;
    fileDescriptor client;
    std::string text;
    guint watch = 0;
    guint timer = 0;

    ~pendingRequest() {
        if (watch) g_source_remove(watch);
        if (timer) g_source_remove(timer);
    }
};

// More than this many requests waiting at once are answered without reading.
constexpr std::size_t maxPendingRequests = 8;
constexpr std::size_t maxRequestSize = 1024;
constexpr guint requestWaitMs = 1000;

}  // namespace

struct singleInstance::state {
    fileDescriptor lock;
    fileDescriptor listener;
    std::filesystem::path socketPath;
    guint watch = 0;
    std::function<void()> present;
    std::vector<std::unique_ptr<pendingRequest>> pending;

    ~state() {
        pending.clear();
        if (watch) g_source_remove(watch);
        if (listener) {
            std::error_code ignored;
            std::filesystem::remove(socketPath, ignored);
        }
    }
};

namespace {

// Presents the window for a later start. Its launch's token goes to the display
// first, so that the compositor lets the window take the focus (xdg-activation
// on Wayland); then the launch's startup notification is complete.
void answer(singleInstance::state& s, const std::string& token) {
    if (!s.present) return;
    log::line(token.empty() ? "another start asked for the window"
                            : "another start asked for the window, with its activation token");
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    if (onWayland(display) && !token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
    s.present();
    if (!token.empty()) gdk_notify_startup_complete_with_id(token.c_str());
}

void finish(pendingRequest* request) {
    auto& s = *request->owner;
    const std::string token = activation::tokenOf(request->text.substr(0, request->text.find('\n')));
    std::erase_if(s.pending, [request](const auto& p) { return p.get() == request; });
    answer(s, token);
}

gboolean onRequestData(gint fd, GIOCondition, gpointer data) {
    auto* request = static_cast<pendingRequest*>(data);
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        if (n > 0) request->text.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0 || request->text.find('\n') != std::string::npos || request->text.size() > maxRequestSize) {
            request->watch = 0;  // this source ends with the return value
            finish(request);
            return G_SOURCE_REMOVE;
        }
    }
}

gboolean onRequestTimeout(gpointer data) {
    auto* request = static_cast<pendingRequest*>(data);
    request->timer = 0;
    finish(request);
    return G_SOURCE_REMOVE;
}

// The first instance: every connection to its socket is one request to present
// the window; what it sends may add the launch's activation token.
gboolean onConnection(gint fd, GIOCondition, gpointer data) {
    auto* s = static_cast<singleInstance::state*>(data);
    fileDescriptor client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return G_SOURCE_CONTINUE;
    if (s->pending.size() >= maxPendingRequests) {
        answer(*s, {});
        return G_SOURCE_CONTINUE;
    }
    auto request = std::make_unique<pendingRequest>();
    request->owner = s;
    request->client = std::move(client);
    request->watch = g_unix_fd_add(request->client.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   onRequestData, request.get());
    request->timer = g_timeout_add(requestWaitMs, onRequestTimeout, request.get());
    s->pending.push_back(std::move(request));
    return G_SOURCE_CONTINUE;
}

}  // namespace

singleInstance::singleInstance(std::unique_ptr<state> s) : state_(std::move(s)) {}
singleInstance::~singleInstance() = default;

void singleInstance::onPresent(std::function<void()> present) {
    state_->present = std::move(present);
}

std::unique_ptr<singleInstance> singleInstance::acquire(const std::filesystem::path& folder,
                                                        const std::string& name, outcome& result) {
    result = outcome::first;
    std::filesystem::path dir = folder.empty() ? runtimeFolder() : folder;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    auto s = std::make_unique<state>();
    s->lock = fileDescriptor(::open((dir / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!s->lock) return nullptr;  // no lock at all: count as the first instance
    s->socketPath = dir / (name + ".socket");
    sockaddr_un address;
    bool addressOk = socketAddress(s->socketPath, address);

    if (::flock(s->lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return nullptr;
        // Another instance holds the lock: ask it for its window. When it has
        // no socket yet (still starting), this start ends quietly all the same.
        result = outcome::second;
        if (addressOk) {
            // Non-blocking: a first instance that has stopped accepting must not
            // hold this start up.
            fileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (client && ::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                // The launch's token lets the first instance take the focus.
                const std::string request = activation::presentRequest(launchToken());
                [[maybe_unused]] auto written = ::write(client.fd, request.data(), request.size());
            }
        }
        return nullptr;
    }

    // The lock is ours, so any socket file left there is stale.
    if (addressOk) {
        ::unlink(s->socketPath.c_str());
        fileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener && ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener.fd, 8) == 0) {
            s->listener = std::move(listener);
            s->watch = g_unix_fd_add(s->listener.fd, G_IO_IN, onConnection, s.get());
        }
    }
    return std::unique_ptr<singleInstance>(new singleInstance(std::move(s)));
}

}  // namespace vantrel::platform
