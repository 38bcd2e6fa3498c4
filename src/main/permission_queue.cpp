/*
 * Settles a request at once from the remembered answers or the limit, or else holds it in a queue
 * whose front is the one on show. Every way out of the queue hands back ids, and the caller
 * completes those requests itself.
 */
#include "main/permission_queue.h"

#include <utility>

namespace vantrel {

std::optional<bool> PermissionQueue::ask(std::uint64_t id, permissionAsk what) {
    if (auto known = memory_.answer(what.origin, what.kind)) return known;
    // Checked after the memory, so a remembered answer still counts when the queue is full. This
    // denial is not remembered.
    if (waiting_.size() >= maxWaiting) return false;
    waiting_.push_back({id, std::move(what)});
    return std::nullopt;
}

const permissionAsk* PermissionQueue::front() const { return waiting_.empty() ? nullptr : &waiting_.front().what; }

std::vector<PermissionQueue::settled> PermissionQueue::answer(bool allowed) {
    std::vector<settled> done;
    if (waiting_.empty()) return done;
    // Moved out before pop_front destroys the entry, because the loop below still compares against
    // it.
    const entry shown = std::move(waiting_.front());
    waiting_.pop_front();
    memory_.remember(shown.what.origin, shown.what.kind, allowed);
    done.push_back({shown.id, allowed});
    std::deque<entry> rest;
    for (auto& e : waiting_) {
        if (e.what.origin == shown.what.origin && e.what.kind == shown.what.kind)
            done.push_back({e.id, allowed});
        else
            rest.push_back(std::move(e));
    }
    waiting_ = std::move(rest);
    return done;
}

std::optional<std::uint64_t> PermissionQueue::dismiss() {
    if (waiting_.empty()) return std::nullopt;
    const std::uint64_t id = waiting_.front().id;
    waiting_.pop_front();
    return id;
}

std::vector<std::uint64_t> PermissionQueue::drop() {
    std::vector<std::uint64_t> ids;
    for (const auto& e : waiting_) ids.push_back(e.id);
    waiting_.clear();
    return ids;
}

}  // namespace vantrel
