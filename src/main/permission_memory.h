#pragma once
// What the user answered the page's permission requests in this session, kept
// by origin and kind, and the question the permission bar puts.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "webview/webview.h"

namespace vantrel {

// The origin an answer is kept under: "scheme://host:port", the host in lower
// case and the port always named. Nothing for an address that is not http or https.
std::optional<std::string> permissionOrigin(std::string_view address);

// What the bar says, e.g. "127.0.0.1:8080 wants to show notifications"; who
// names the site that asks (a host, with its port when not the default).
std::string permissionQuestion(std::string_view who, webview::permissionKind kind);

class PermissionMemory {
public:
    // The answer given for this origin and kind, if any.
    std::optional<bool> answer(const std::string& origin, webview::permissionKind kind) const;
    void remember(const std::string& origin, webview::permissionKind kind, bool allowed);

private:
    std::map<std::pair<std::string, webview::permissionKind>, bool> answers_;
};

}  // namespace vantrel
