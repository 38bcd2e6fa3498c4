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

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "base/file_descriptor.h"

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

}  // namespace

bool init() {
    return gtk_init_check(nullptr, nullptr);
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

struct singleInstance::state {
    fileDescriptor lock;
    fileDescriptor listener;
    std::filesystem::path socketPath;
    guint watch = 0;
    std::function<void()> present;

    ~state() {
        if (watch) g_source_remove(watch);
        if (listener) {
            std::error_code ignored;
            std::filesystem::remove(socketPath, ignored);
        }
    }
};

namespace {

// The first instance: every connection to its socket is one request to present
// the window.
gboolean onConnection(gint fd, GIOCondition, gpointer data) {
    auto* s = static_cast<singleInstance::state*>(data);
    fileDescriptor client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client && s->present) s->present();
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
                static const char request[] = "present\n";
                [[maybe_unused]] auto written = ::write(client.fd, request, sizeof request - 1);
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
