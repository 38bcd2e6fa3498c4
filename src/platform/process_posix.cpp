// Processes on Linux: posix_spawn, pidfd_open and /proc.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <algorithm>
#include <thread>

#include "base/file_descriptor.h"

// Starts, identifies and waits for processes through posix_spawn, pidfds and /proc. Both ways of
// starting a process share one spawn helper that resets signals and closes descriptors; the caller
// adds only its own flags and file actions. Children are waited for with waitpid, which also reaps
// them. Other processes are first matched against a list of executables, then watched through a
// pidfd, or by repeated checks where none can be had.
extern char** environ;

namespace vantrel::platform {
namespace {

// Ties the attributes' lifetime to a scope. `ok` must stay declared after `value`, since its
// initialiser fills `value`; the destructor then destroys only what was initialised.
struct spawnAttributes {
    posix_spawnattr_t value;
    bool ok = posix_spawnattr_init(&value) == 0;
    ~spawnAttributes() {
        if (ok) posix_spawnattr_destroy(&value);
    }
};

struct spawnActions {
    posix_spawn_file_actions_t value;
    bool ok = posix_spawn_file_actions_init(&value) == 0;
    ~spawnActions() {
        if (ok) posix_spawn_file_actions_destroy(&value);
    }
};

// Takes the code as an argument because posix_spawn returns its error instead of setting errno.
std::string errorText(int code) {
    return std::strerror(code);
}

// The executable of process `pid`, as the kernel names it: after a rename it
// names the new place, after a deletion it ends in " (deleted)".
std::optional<std::filesystem::path> imageOf(int pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    std::string text = target.native();
    static constexpr std::string_view deleted = " (deleted)";
    // With the suffix cut, a process whose file was deleted while it ran still matches its old
    // path: "/opt/app (deleted)" becomes "/opt/app".
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return std::filesystem::path(text);
}

// Paths are compared as written, and the kernel's link is already resolved, so `images` must hold
// absolute paths without symbolic links. This process itself never matches, which keeps a caller
// from waiting for its own end.
bool oneOf(int pid, const std::vector<std::filesystem::path>& images) {
    if (pid <= 0 || pid == ::getpid()) return false;
    const auto image = imageOf(pid);
    if (!image) return false;
    for (const auto& candidate : images)
        if (*image == candidate) return true;
    return false;
}

}  // namespace

result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return err("the executable's path could not be found: " + ec.message());
    return path;
}

int processId() {
    return static_cast<int>(::getpid());
}

std::vector<std::string> commandLineArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Each argument ends in a NUL. For "app\0--x\0" the first pass takes 0 to 3 and moves to 4,
    // the second takes 4 to 7 and moves to 8, the size, which ends the loop. An empty argument is
    // kept as an empty string.
    while (at < all.size()) {
        const auto end = all.find('\0', at);
        parts.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // The first entry is the program name. An unreadable file leaves the list empty, and there is
    // nothing to erase.
    if (!parts.empty()) parts.erase(parts.begin());
    return parts;
}

namespace {

// Starts `program` with the default signal mask and dispositions, no descriptor
// above 2 inherited, and `prepare` adding its own file actions and flags.
result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments, short flags,
                    const std::function<void(posix_spawn_file_actions_t&)>& prepare = {}) {
    spawnAttributes attributes;
    spawnActions actions;
    if (!attributes.ok || !actions.ok) return err("the process could not be prepared");
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    posix_spawnattr_setsigdefault(&attributes.value, &all);
    // The mask and the default dispositions set above take effect only with these two flags, so
    // they are added to whatever the caller passes.
    posix_spawnattr_setflags(&attributes.value, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    // File actions run in the child in the order they were added. The caller's come first because
    // its dup2 needs a descriptor that the next action closes.
    if (prepare) prepare(actions.value);
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

    std::vector<std::string> argv = {program.native()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // The pointers refer into the strings of `argv`, so `argv` must not change from here until the
    // spawn call.
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    pid_t child = 0;
    const int code =
        ::posix_spawn(&child, program.c_str(), &actions.value, &attributes.value, pointers.data(), environ);
    if (code != 0) return err(errorText(code));
    return child;
}

}  // namespace

// The child is not reaped here. Once ended it stays a zombie until something such as waitForChild
// collects it.
result<int> startProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    auto child = spawn(program, arguments, POSIX_SPAWN_SETSID);
    if (!child) return std::unexpected(child.error());
    return static_cast<int>(*child);
}

result<finishedProcess> runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    int ends[2];
    // Close-on-exec keeps the pipe out of programs started meanwhile by other threads; a stray
    // copy of the writing end would hold back the end of the output.
    if (::pipe2(ends, O_CLOEXEC) != 0) return err("no pipe for the process: " + errorText(errno));
    fileDescriptor reading(ends[0]), writing(ends[1]);
    const auto child = spawn(program, arguments, 0, [&](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, writing.fd, 2);
    });
    if (!child) return std::unexpected(child.error());
    writing.reset();  // the end of the output comes when the child's copy closes

    // Read to the end, keeping the first part: a child that writes more must
    // not block on a full pipe.
    constexpr std::size_t keep = 64 * 1024;
    finishedProcess done;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(reading.fd, buffer, sizeof buffer);
        if (n > 0) {
            // Once 65536 bytes are kept, the room left is 0 and later reads append nothing, but
            // the pipe is still drained.
            done.errorOutput.append(buffer, std::min(static_cast<std::size_t>(n), keep - done.errorOutput.size()));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    // Waiting comes after reading, since a child blocked on a full pipe would never end.
    while (::waitpid(*child, &status, 0) < 0) {
        if (errno != EINTR) return err("the process could not be waited for: " + errorText(errno));
    }
    done.exited = WIFEXITED(status);
    // An exit with status 3 gives exited true and code 3; an end by SIGKILL gives exited false and
    // code 9.
    done.code = done.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return done;
}

std::optional<finishedProcess> waitForChild(int pid, std::chrono::milliseconds limit) {
    if (pid <= 0) return std::nullopt;
    // The descriptor wakes the wait when the child ends; without one, checks every 10 ms.
    fileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Asked before the deadline is looked at, so a limit of zero still collects a child that
        // has already ended.
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            finishedProcess done;
            done.exited = WIFEXITED(status);
            done.code = done.exited ? WEXITSTATUS(status) : WTERMSIG(status);
            return done;
        }
        // This covers a pid that is not a child of this process, or one already reaped.
        if (got < 0 && errno != EINTR) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (process) {
            pollfd fds{process.fd, POLLIN, 0};
            (void)::poll(&fds, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(10), left));
        }
    }
}

bool processRunning(int pid) {
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only tests the pid. A refusal for lack of permission still means
    // that the process exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A process that has ended but not been reaped still answers kill.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in parentheses may itself contain spaces and parentheses, so the last one counts.
    // In "42 (a) b) S" it is at 8, and the state is at 10.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

waitOutcome waitForProcessByPolling(int pid, const std::vector<std::filesystem::path>& images,
                                    std::chrono::milliseconds limit) {
    if (!oneOf(pid, images)) return waitOutcome::notWaited;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!processRunning(pid)) return waitOutcome::ended;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return waitOutcome::timedOut;
        // The last sleep is cut to the time left: a limit of 120 ms gives sleeps of about 50, 50
        // and 20 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                                 deadline - now));
    }
}

waitOutcome waitForProcess(int pid, const std::vector<std::filesystem::path>& images,
                           std::chrono::milliseconds limit) {
    if (pid <= 0) return waitOutcome::notWaited;
    // The descriptor first: it keeps naming this process even if its id is
    // reused later, so the image check and the wait concern the same process.
    fileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) {
        if (errno == ESRCH) return waitOutcome::notWaited;
        return waitForProcessByPolling(pid, images, limit);
    }
    if (!oneOf(pid, images)) return waitOutcome::notWaited;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out again on each pass, so that a wait interrupted by a signal doesn't start the
        // full limit over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd fds{process.fd, POLLIN, 0};
        // A negative timeout would make poll wait without end, so a deadline already passed
        // becomes 0, a single check.
        const int ready = ::poll(&fds, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        // A pidfd turns readable when its process ends, whether or not that process is a child of
        // this one.
        if (ready > 0) return waitOutcome::ended;
        if (ready == 0) return waitOutcome::timedOut;
        if (errno != EINTR) return waitForProcessByPolling(pid, images, limit);
    }
}

}  // namespace vantrel::platform
