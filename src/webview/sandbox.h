#pragma once
// The web process sandbox: WebKitGTK runs each web process under bubblewrap,
// with the session bus reached only through xdg-dbus-proxy. The engine aborts
// the whole application when it cannot start them, so they are tried first.
#include "base/failure.h"

namespace vantrel::webview {

// Whether the user turned the sandbox off through WebKitGTK's own switch.
bool sandboxDisabledByUser();

// Starts bubblewrap once, with the namespaces the web process gets, and checks
// that the D-Bus proxy is installed. The failure says what is missing. The check
// runs once per process; a later call gives the first call's result.
result<void> checkSandbox();

// Begins checkSandbox on a thread of its own, so that it overlaps the caller's
// other start-up work; checkSandbox then waits for that result.
void startSandboxCheck();

}  // namespace vantrel::webview
