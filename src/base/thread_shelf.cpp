#include "base/thread_shelf.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantrel::threads {
namespace {

class shelf {
public:
    bool run(std::function<void()> fn) {
        std::lock_guard lock(m);
        queued.push_back(std::move(fn));
        // Every queued task has a waiting thread of its own or a new one: a
        // waiting thread counts as waiting until it has woken and taken a task.
        if (queued.size() <= static_cast<std::size_t>(waiting)) {
            work.notify_one();
            return true;
        }
        try {
            std::thread([this] { loop(); }).detach();
        } catch (const std::system_error&) {
            queued.pop_back();
            return false;
        }
        ++live;
        ++started;
        return true;
    }

    count counted() {
        std::lock_guard lock(m);
        return {live, waiting, started};
    }

private:
    void loop() {
        std::unique_lock lock(m);
        for (;;) {
            if (!queued.empty()) {
                auto fn = std::move(queued.front());
                queued.pop_front();
                lock.unlock();
                fn();
                fn = nullptr;  // what the task holds goes before the thread waits
                lock.lock();
                continue;
            }
            if (waiting >= idleKept) break;
            ++waiting;
            work.wait(lock);
            --waiting;
        }
        --live;
    }

    std::mutex m;
    std::condition_variable work;
    std::deque<std::function<void()>> queued;
    int waiting = 0;
    int live = 0;
    long started = 0;
};

shelf& theShelf() {
    // Never destroyed: waiting threads use it until the process ends.
    static shelf* s = new shelf();
    return *s;
}

}  // namespace

bool run(std::function<void()> fn) { return theShelf().run(std::move(fn)); }

count countForTesting() { return theShelf().counted(); }

}  // namespace vantrel::threads
