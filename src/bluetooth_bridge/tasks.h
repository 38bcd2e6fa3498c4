#pragma once
// Threads of one owner: started on demand, their pauses cut short when the owner
// stops, and joined all together before the owner goes away.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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

    // Runs fn on a thread of its own; false when the system gives no thread.
    bool start(std::function<void()> fn);
    // Sleeps for the time given; false, at once or early, when the group stops.
    bool pause(std::chrono::steady_clock::duration d);
    // Blocks until the group stops.
    void waitForStop();
    bool stopping() const { return stopped.load(std::memory_order_acquire); }
    // Wakes every pause and waitForStop; tasks started later still run.
    void stop();
    // Joins every task, also those started while joining. Not from a task.
    void join();

private:
    struct entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> stopped{false};
    std::list<entry> running;  // guarded by m
};

}  // namespace vantrel
