#pragma once
// The web process sandbox: WebKitGTK runs each web process under bubblewrap,
// with the session bus reached only through xdg-dbus-proxy. The engine aborts
// the whole application when it cannot start them, so they are tried first.
#include "base/failure.h"

namespace vantrel::webview {

// Whether the user turned the sandbox off through WebKitGTK's own switch.
bool sandboxDisabledByUser();

// Starts bubblewrap once, with the namespaces the web process gets, and checks
// that the D-Bus proxy is installed. The failure says what is missing.
result<void> checkSandbox();

}  // namespace vantrel::webview
