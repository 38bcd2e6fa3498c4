#pragma once
// Threads the process keeps for its short-lived tasks. A task runs at once on a
// thread no other task holds while it runs: a waiting thread when there is one,
// else a new one. A thread whose task has ended waits for the next task instead
// of ending (up to idleKept of them), so a stream of short tasks, or of owners
// made anew for each page, does not start a thread each.
#include <functional>
#include <string_view>

namespace vantrel::threads {

constexpr int idleKept = 4;

// A thread of the shelf is named after its task while it runs it (see
// thread_name.h), and this while it waits.
constexpr std::string_view idleName = "idle task";

// Runs fn on a thread of the shelf, the thread named `name` meanwhile; false when
// the system gives no thread (fn is then dropped unrun). fn must not throw.
bool run(std::string_view name, std::function<void()> fn);

struct count {
    int live = 0;      // threads of the shelf, busy or waiting
    int waiting = 0;   // of those, threads waiting for a task
    long started = 0;  // threads ever started
};
count countForTesting();

}  // namespace vantrel::threads
