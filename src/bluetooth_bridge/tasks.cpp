#include "bluetooth_bridge/tasks.h"

#include <system_error>

namespace vantrel {

void oneShot::open() {
    {
        std::lock_guard lock(m);
        opened = true;
    }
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

bool taskGroup::start(std::function<void()> fn) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m);
    // Finished threads are joined here, so the list stays as short as the work.
    for (auto it = running.begin(); it != running.end();) {
        if (it->finished->load(std::memory_order_acquire)) {
            it->thread.join();
            it = running.erase(it);
        } else {
            ++it;
        }
    }
    try {
        std::thread thread([fn = std::move(fn), finished] {
            fn();
            finished->store(true, std::memory_order_release);
        });
        running.push_back(entry{std::move(thread), std::move(finished)});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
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
    for (;;) {
        std::list<entry> taken;
        {
            std::lock_guard lock(m);
            taken.swap(running);
        }
        if (taken.empty()) return;
        for (auto& e : taken) e.thread.join();
    }
}

}  // namespace vantrel
