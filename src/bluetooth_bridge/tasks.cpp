#include "bluetooth_bridge/tasks.h"

#include "base/thread_shelf.h"

namespace vantrel {

void oneShot::open() {
    // Notified under the lock: a waiter may destroy the signal as soon as it
    // sees it open.
    std::lock_guard lock(m);
    opened = true;
    cv.notify_all();
}

bool oneShot::isOpen() {
    std::lock_guard lock(m);
    return opened;
}

void oneShot::wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return opened; });
}

bool oneShot::waitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [this] { return opened; });
}

taskGroup::~taskGroup() {
    stop();
    join();
}

bool taskGroup::start(std::string_view name, std::function<void()> fn) {
    {
        std::lock_guard lock(m);
        ++running;
    }
    const bool started = threads::run(name, [this, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what the task holds goes before its owner may
        ended();
    });
    if (!started) ended();
    return started;
}

void taskGroup::ended() {
    // Notified under the lock: once join sees the count reach zero the group may
    // be gone, so nothing of it is touched after the lock is released.
    std::lock_guard lock(m);
    if (--running == 0) cv.notify_all();
}

bool taskGroup::pause(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, d, [this] { return stopping(); });
}

void taskGroup::waitForStop() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return stopping(); });
}

void taskGroup::stop() {
    {
        std::lock_guard lock(m);
        stopped.store(true, std::memory_order_release);
    }
    cv.notify_all();
}

void taskGroup::join() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return running == 0; });
}

}  // namespace vantrel
