#include "base/thread_shelf.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>

#include "base/thread_name.h"

namespace vantrel::threads {
namespace {

class shelf {
public:
    bool run(std::string_view name, std::function<void()> fn) {
        std::lock_guard lock(m);
        queued.push_back({std::string(shortName(name)), std::move(fn)});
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
        // A new thread starts with the name of the one that made it; another
        // thread may take the task it was made for, and it must not then wait
        // under a borrowed name.
        nameThisThread(idleName);
        std::unique_lock lock(m);
        for (;;) {
            if (!queued.empty()) {
                auto [name, fn] = std::move(queued.front());
                queued.pop_front();
                lock.unlock();
                nameThisThread(name);
                fn();
                fn = nullptr;  // what the task holds goes before the thread waits
                nameThisThread(idleName);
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
    struct task {
        std::string name;
        std::function<void()> fn;
    };
    std::deque<task> queued;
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

bool run(std::string_view name, std::function<void()> fn) { return theShelf().run(name, std::move(fn)); }

count countForTesting() { return theShelf().counted(); }

}  // namespace vantrel::threads
