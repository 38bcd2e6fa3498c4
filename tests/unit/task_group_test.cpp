// The process's thread shelf and the Bluetooth bridge's task groups on it: every
// task runs at once on a thread no other task holds, threads are reused across
// tasks and groups, join waits for every task, also those started while it
// waits, and a thread is named after the task it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#ifdef __linux__
#include <filesystem>
#include <fstream>
#endif

#include "base/thread_name.h"
#include "base/thread_shelf.h"
#include "bluetooth_bridge/tasks.h"

using namespace vantrel;
using namespace std::chrono_literals;

namespace {

// Polls until pred holds; false after a generous bound.
template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Waits until no thread of the process's task groups is busy.
bool allWaiting() {
    return eventually([] {
        auto n = threads::countForTesting();
        return n.live == n.waiting && n.waiting > 0;
    });
}

// A stream of short tasks, and groups made anew for each, as the bridge is for
// each page: after the first thread, none is started.
TEST(TaskGroup, TasksOneAfterAnotherStartNoThreadEach) {
    {
        taskGroup warm;
        ASSERT_TRUE(warm.start("test", [] {}));
    }
    ASSERT_TRUE(allWaiting());
    const long before = threads::countForTesting().started;
    for (int i = 0; i < 20; ++i) {
        taskGroup group;
        for (int j = 0; j < 3; ++j) {
            oneShot done;
            ASSERT_TRUE(group.start("test", [&] { done.open(); }));
            ASSERT_TRUE(done.waitFor(10s));
            group.join();
            ASSERT_TRUE(allWaiting());
        }
    }
    EXPECT_EQ(threads::countForTesting().started, before);
}

// Two tasks that wait for each other end only if each has a thread, however
// many threads are waiting when they start.
TEST(TaskGroup, TasksThatWaitForEachOtherEachGetAThread) {
    for (int round = 0; round < 20; ++round) {
        taskGroup group;
        oneShot a, b, bothDone1, bothDone2;
        ASSERT_TRUE(group.start("test", [&] {
            a.open();
            if (b.waitFor(10s)) bothDone1.open();
        }));
        ASSERT_TRUE(group.start("test", [&] {
            b.open();
            if (a.waitFor(10s)) bothDone2.open();
        }));
        EXPECT_TRUE(bothDone1.waitFor(10s));
        EXPECT_TRUE(bothDone2.waitFor(10s));
    }
}

TEST(TaskGroup, ThreadsBeyondThoseKeptEndWhenTheirTasksEnd) {
    taskGroup group;
    constexpr int many = threads::idleKept + 5;
    oneShot release;
    std::atomic<int> running{0};
    for (int i = 0; i < many; ++i)
        ASSERT_TRUE(group.start("test", [&] {
            ++running;
            release.wait();
        }));
    ASSERT_TRUE(eventually([&] { return running.load() == many; }));
    EXPECT_GE(threads::countForTesting().live, many);
    release.open();
    group.join();
    ASSERT_TRUE(eventually([] {
        auto n = threads::countForTesting();
        return n.live == threads::idleKept && n.waiting == threads::idleKept;
    }));
}

// join returns only when every task has run, also those that tasks start while
// it waits and after stop, and only after what each task held is released.
TEST(TaskGroup, JoinWaitsForEveryTaskAndWhatItHeld) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> ran{0};
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        {
            taskGroup group;
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.start("test", [&ran, held] { ++ran; }));
            ASSERT_TRUE(group.start("test", [&] {
                group.waitForStop();
                std::this_thread::sleep_for(1ms);
                for (int i = 0; i < 3; ++i)
                    group.start("test", [&] {
                        EXPECT_FALSE(group.pause(10s));
                        ++ran;
                    });
                ++ran;
            }));
            held.reset();
            group.stop();
            group.join();
            EXPECT_EQ(ran.load(), 7);
            EXPECT_TRUE(watch.expired());
        }
    }
}

// A thread shows its task's name while it runs it; a name the system would refuse
// as too long is cut at a character boundary instead.
TEST(TaskGroup, ThreadsCarryTheirTasksNames) {
    const struct {
        std::string_view given, shown;
    } cases[] = {
        {"bt-connect", "bt-connect"},
        {"fifteen-bytes-x", "fifteen-bytes-x"},
        {"sixteen-bytes-xy", "sixteen-bytes-x"},
        {"fifteen-bytes-\xC3\xA9", "fifteen-bytes-"},  // the cut would split the é
        {"", ""},
    };
    taskGroup group;
    for (const auto& c : cases) {
        std::string seen = "unset";
        oneShot done;
        ASSERT_TRUE(group.start(c.given, [&] {
            seen = threads::thisThreadName();
            done.open();
        }));
        ASSERT_TRUE(done.waitFor(10s));
        EXPECT_EQ(seen, c.shown) << c.given;
        EXPECT_EQ(threads::shortName(c.given), c.shown);
    }
    // With no thread waiting, a task that starts another as it ends: the thread
    // made for the second is born with its maker's name and mostly finds its task
    // taken by the maker, just done. It must not then wait under that name.
    for (int round = 0; round < 3; ++round) {
        oneShot release;
        std::atomic<int> holding{0};
        taskGroup holders;  // joined first on leaving, also on a failed assertion
        for (int i = 0; i <= threads::idleKept; ++i)
            ASSERT_TRUE(holders.start("hold", [&] {
                ++holding;
                release.waitFor(10s);
            }));
        ASSERT_TRUE(eventually([&] { return holding == threads::idleKept + 1; }));
        oneShot second;
        ASSERT_TRUE(group.start("maker", [&] { group.start("second", [&] { second.open(); }); }));
        EXPECT_TRUE(second.waitFor(10s));
        release.open();
        holders.join();
    }
    group.join();
#ifdef __linux__
    // Waiting threads show neither the name of their last task nor their maker's.
    auto idleShown = [] {
        int n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            n += name == threads::idleName;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] {
        auto n = threads::countForTesting();
        return n.live == n.waiting && idleShown() == n.waiting;
    }));
#endif
}

}  // namespace
