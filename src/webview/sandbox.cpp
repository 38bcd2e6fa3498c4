/*
 * Finds out once per process whether bubblewrap can build a sandbox here, and keeps the outcome in
 * a shared future. startSandboxCheck can begin the work early on another thread; checkSandbox then
 * waits for it, or does the work itself when nothing has begun it.
 */
#include "webview/sandbox.h"

#include <glib.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "platform/process.h"

namespace vantrel::webview {
namespace {

// Where Debian's WebKitGTK looks for its helpers.
constexpr const char* bwrap = "/usr/bin/bwrap";
constexpr const char* dbusProxy = "/usr/bin/xdg-dbus-proxy";

std::string firstLine(std::string s) {
    if (auto end = s.find('\n'); end != std::string::npos) s.resize(end);
    return s;
}

result<void> runCheck() {
    if (!g_file_test(bwrap, G_FILE_TEST_IS_EXECUTABLE))
        return err(std::string("bubblewrap is not installed (") + bwrap + ")");
    if (!g_file_test(dbusProxy, G_FILE_TEST_IS_EXECUTABLE))
        return err(std::string("xdg-dbus-proxy is not installed (") + dbusProxy + ")");

    // Running /bin/true inside fresh namespaces shows that they can be made, which finding the
    // program on disk does not.
    const auto run = platform::runProcess(bwrap, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                                  "--unshare-all", "--die-with-parent", "--", "/bin/true"});
    std::string why;
    if (!run) {
        why = "it could not be run: " + run.error().text;
    } else if (!run->succeeded()) {
        why = firstLine(run->errorOutput);
        // A silent failure still needs a text, because an empty why means success below.
        if (why.empty())
            why = run->exited ? "it ended with status " + std::to_string(run->code)
                              : "it was ended by signal " + std::to_string(run->code);
    }
    if (!why.empty()) return err("bubblewrap cannot make the sandbox here: " + why);
    return {};
}

// The one check of the process, begun by whichever of the two calls comes first:
// on a thread of its own (startSandboxCheck), or in the caller (checkSandbox).
std::shared_future<result<void>> theCheck(std::launch how) {
    static std::mutex lock;
    static std::shared_future<result<void>> check;
    std::lock_guard guard(lock);
    // Once a check exists, how is ignored. The static copy keeps the async state alive, so a
    // caller dropping its own copy does not block until the thread ends.
    if (!check.valid()) check = std::async(how, runCheck).share();
    return check;
}

}  // namespace

bool sandboxDisabledByUser() {
    const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    // A non-empty value counts, even "0"; an empty one does not.
    return off && *off;
}

result<void> checkSandbox() {
    return theCheck(std::launch::deferred).get();
}

void startSandboxCheck() {
    if (!sandboxDisabledByUser()) (void)theCheck(std::launch::async);
}

}  // namespace vantrel::webview
