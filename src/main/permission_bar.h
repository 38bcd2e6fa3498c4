#pragma once
// The bar that puts the page's permission requests to the user ("127.0.0.1:8080
// wants to show notifications", Allow, Block, close), one at a time. An answer is
// kept for the request's origin and kind for the session; closing the bar blocks
// the request shown and nothing more.
#include <memory>

#include "webview/webview.h"

namespace vantrel {

class PermissionBar {
public:
    // Packs the bar, hidden, at the start of box (a GtkBox*).
    explicit PermissionBar(void* box);
    // Requests still waiting are denied.
    ~PermissionBar();
    PermissionBar(const PermissionBar&) = delete;
    PermissionBar& operator=(const PermissionBar&) = delete;

    // A request of the page's: answered at once when the user answered its
    // origin and kind before, else shown once those asked before it are answered.
    void ask(webview::permissionRequest request);
    // A new top-level document: the requests of the one before are denied.
    void documentChanged();
    bool shown() const;

    struct parts;

private:
    std::unique_ptr<parts> parts_;
};

}  // namespace vantrel
