/*
 * Turns the address of an asking page into a normalized origin string, words the question put to
 * the user, and stores yes or no answers in a map under the pair of origin and kind. The map
 * compares origin strings exactly, so callers must build them with permissionOrigin for two
 * spellings of one site to reach the same entry.
 */
#include "main/permission_memory.h"

#include "base/ascii.h"
#include "base/url.h"

namespace vantrel {

std::optional<std::string> permissionOrigin(std::string_view address) {
    auto parsed = parseUrl(address);
    if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    url origin;
    origin.scheme = parsed->scheme;
    // Host names ignore case, so Example.com and example.com must give one key, or the user would
    // be asked twice for one site.
    for (char c : parsed->host) origin.host += ascii::toLower(c);
    origin.port = parsed->port >= 0 ? parsed->port : (parsed->scheme == "https" ? 443 : 80);
    return origin.scheme + "://" + origin.hostWithPort();
}

std::string permissionQuestion(std::string_view who, webview::permissionKind kind) {
    using webview::permissionKind;
    // Stays in place for the kind other, and for a value outside the enumeration, since the switch
    // has no default.
    const char* wants = "asks for a permission";
    switch (kind) {
        case permissionKind::camera:
            wants = "wants to use your camera";
            break;
        case permissionKind::microphone:
            wants = "wants to use your microphone";
            break;
        case permissionKind::cameraAndMicrophone:
            wants = "wants to use your camera and microphone";
            break;
        case permissionKind::screen:
            wants = "wants to see your screen";
            break;
        case permissionKind::geolocation:
            wants = "wants to know your location";
            break;
        case permissionKind::notifications:
            wants = "wants to show notifications";
            break;
        case permissionKind::clipboard:
            wants = "wants to read your clipboard";
            break;
        case permissionKind::deviceInfo:
            wants = "wants to know which cameras and microphones you have";
            break;
        case permissionKind::pointerLock:
            wants = "wants to hide and take over your mouse pointer";
            break;
        case permissionKind::mediaKeySystem:
            wants = "wants to play protected content";
            break;
        case permissionKind::websiteDataAccess:
            wants = "wants to use its cookies and site data here";
            break;
        case permissionKind::other:
            break;
    }
    return std::string(who) + " " + wants;
}

std::optional<bool> PermissionMemory::answer(const std::string& origin, webview::permissionKind kind) const {
    auto found = answers_.find({origin, kind});
    // Callers must keep this apart from a stored false, which is a refusal.
    if (found == answers_.end()) return std::nullopt;
    return found->second;
}

void PermissionMemory::remember(const std::string& origin, webview::permissionKind kind, bool allowed) {
    answers_[{origin, kind}] = allowed;
}

}  // namespace vantrel
