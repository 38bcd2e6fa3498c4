#pragma once
// Processes and the running executable (POSIX, Linux /proc): what the updater
// and the after-update clean-up need from the system. No toolkit here.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"

namespace vantrel::platform {

// The running executable, symbolic links resolved.
result<std::filesystem::path> executablePath();

// This process's id.
int processId();

// The arguments after the program name (from /proc/self/cmdline).
std::vector<std::string> commandLineArguments();

// Starts `program` with `arguments` in a session of its own, so that the end of
// this process (and of its process group) cannot take it down. Standard streams
// are inherited; every other descriptor is closed in the child, and its signal
// mask and dispositions are the defaults. Returns the child's id.
result<int> startProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// How a process run by runProcess ended, and what it wrote to standard error.
struct finishedProcess {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // the exit status, or the signal's number
    std::string errorOutput;  // its first 64 KiB

    bool succeeded() const { return exited && code == 0; }
};

// Runs `program` with `arguments` to its end and waits for it. Standard input
// and output are /dev/null, standard error is read back, and no other descriptor
// is inherited. Spawned with posix_spawn, which does not copy this process: a
// large process, busy on other threads, starts it cheaply.
result<finishedProcess> runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

enum class waitOutcome {
    ended,      // the process ended (or was already gone)
    timedOut,   // still running after the limit
    notWaited,  // no such process, this process, or not one of `images`
};

// Waits at most `limit` for process `pid` to end, but only when its executable
// (/proc/<pid>/exe) is one of `images`: a pidfd and poll where the kernel has
// pidfd_open, otherwise a check every 50 ms.
waitOutcome waitForProcess(int pid, const std::vector<std::filesystem::path>& images,
                           std::chrono::milliseconds limit);
// The 50 ms checks alone (the path for kernels without pidfd_open).
waitOutcome waitForProcessByPolling(int pid, const std::vector<std::filesystem::path>& images,
                                    std::chrono::milliseconds limit);

// Waits at most `limit` for `pid`, a child of this process, to end: how it ended
// (the child is then reaped), or nothing while it still runs or when it is not
// a child of this process.
std::optional<finishedProcess> waitForChild(int pid, std::chrono::milliseconds limit);

// True while `pid` names a process that has not ended (a zombie has ended).
bool processRunning(int pid);

}  // namespace vantrel::platform
