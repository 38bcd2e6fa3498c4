#pragma once
// The page's permission requests that wait for the user: shown one at a time in
// the order asked. The user's answer is kept for the request's origin and kind
// for the session, and settles the waiting requests with the same at once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "main/permission_memory.h"

namespace vantrel {

struct permissionAsk {
    std::string origin;  // the key of the answer (permissionOrigin)
    std::string who;     // what the bar names as asking
    webview::permissionKind kind = webview::permissionKind::other;
};

class PermissionQueue {
public:
    // A page asking in a loop: beyond this many waiting, requests are denied at once.
    static constexpr std::size_t maxWaiting = 20;

    struct settled {
        std::uint64_t id;
        bool allowed;
    };

    // A new request under id: answered at once from what the user said before
    // (or denied when too many wait), or queued (nothing).
    std::optional<bool> ask(std::uint64_t id, permissionAsk what);
    // The request to show: the first that waits; null when none does.
    const permissionAsk* front() const;
    // The user answered the request shown: kept, and given also to the waiting
    // requests of the same origin and kind. What was settled, the shown one first.
    std::vector<settled> answer(bool allowed);
    // The bar was closed: the request shown alone is denied and nothing is kept.
    std::optional<std::uint64_t> dismiss();
    // The document that asked is gone: every waiting request, to be denied.
    std::vector<std::uint64_t> drop();
    std::size_t waiting() const { return waiting_.size(); }

private:
    struct entry {
        std::uint64_t id;
        permissionAsk what;
    };
    PermissionMemory memory_;
    std::deque<entry> waiting_;
};

}  // namespace vantrel
