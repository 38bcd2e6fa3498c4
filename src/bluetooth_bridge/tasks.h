#pragma once
// Tasks of one owner: each runs at once on a thread of the process's shelf
// (base/thread_shelf.h); pauses are cut short when the owner stops, and the
// owner waits for every task before it goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

namespace vantrel {

// A signal that opens once and then stays open.
struct oneShot {
    void open();
    bool isOpen();
    void wait();
    // True when the signal opened within the time given.
    bool waitFor(std::chrono::steady_clock::duration timeout);

private:
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
};

struct taskGroup {
    taskGroup() = default;
    taskGroup(const taskGroup&) = delete;
    taskGroup& operator=(const taskGroup&) = delete;
    ~taskGroup();

    // Runs fn at once on a thread named `name` meanwhile; false when the system
    // gives no thread. What fn holds is released before join sees it end.
    bool start(std::string_view name, std::function<void()> fn);
    // Sleeps for the time given; false, at once or early, when the group stops.
    bool pause(std::chrono::steady_clock::duration d);
    // Blocks until the group stops.
    void waitForStop();
    bool stopping() const { return stopped.load(std::memory_order_acquire); }
    // Wakes every pause and waitForStop; tasks started later still run.
    void stop();
    // Returns when every task has ended, also those started while it waits.
    // Not from a task.
    void join();

private:
    void ended();

    std::mutex m;
    std::condition_variable cv;  // stop, and the last task ending
    std::atomic<bool> stopped{false};
    int running = 0;  // tasks started and not yet ended; guarded by m
};

}  // namespace vantrel
