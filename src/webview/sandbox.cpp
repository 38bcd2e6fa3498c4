#include "webview/sandbox.h"

#include <glib.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

namespace vantrel::webview {
namespace {

// Where Debian's WebKitGTK looks for its helpers.
constexpr const char* bwrap = "/usr/bin/bwrap";
constexpr const char* dbusProxy = "/usr/bin/xdg-dbus-proxy";

std::string firstLine(const char* text) {
    std::string s = text ? text : "";
    if (auto end = s.find('\n'); end != std::string::npos) s.resize(end);
    return s;
}

result<void> runCheck() {
    if (!g_file_test(bwrap, G_FILE_TEST_IS_EXECUTABLE))
        return err(std::string("bubblewrap is not installed (") + bwrap + ")");
    if (!g_file_test(dbusProxy, G_FILE_TEST_IS_EXECUTABLE))
        return err(std::string("xdg-dbus-proxy is not installed (") + dbusProxy + ")");

    const char* argv[] = {bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all",
                          "--die-with-parent", "--", "/bin/true", nullptr};
    gchar* errText = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                  nullptr, nullptr, &errText, &status, &error);
    std::string why;
    if (!ran) {
        why = error ? error->message : "it could not be run";
        g_clear_error(&error);
    } else if (!g_spawn_check_wait_status(status, &error)) {
        why = firstLine(errText);
        if (why.empty()) why = error ? error->message : "it failed";
        g_clear_error(&error);
    }
    g_free(errText);
    if (!why.empty()) return err("bubblewrap cannot make the sandbox here: " + why);
    return {};
}

// The one check of the process, begun by whichever of the two calls comes first:
// on a thread of its own (startSandboxCheck), or in the caller (checkSandbox).
std::shared_future<result<void>> theCheck(std::launch how) {
    static std::mutex lock;
    static std::shared_future<result<void>> check;
    std::lock_guard guard(lock);
    if (!check.valid()) check = std::async(how, runCheck).share();
    return check;
}

}  // namespace

bool sandboxDisabledByUser() {
    const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    return off && *off;
}

result<void> checkSandbox() {
    return theCheck(std::launch::deferred).get();
}

void startSandboxCheck() {
    if (!sandboxDisabledByUser()) (void)theCheck(std::launch::async);
}

}  // namespace vantrel::webview
