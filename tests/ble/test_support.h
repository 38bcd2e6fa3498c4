#pragma once
// Small helpers of the Bluetooth LE tests: child processes, a temporary folder,
// recording callbacks from other threads, and bounded waits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::ble::testsupport {

using namespace std::chrono_literals;

// Polls a condition until it holds or the time is up.
inline bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Values handed over from other threads, waited for with a deadline.
template <class T>
class recorder {
public:
    void add(T item) {
        {
            std::lock_guard lock(mu);
            items.push_back(std::move(item));
        }
        cv.notify_all();
    }
    bool waitFor(const std::function<bool(const std::vector<T>&)>& condition,
                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return condition(items); });
    }
    std::vector<T> snapshot() {
        std::lock_guard lock(mu);
        return items;
    }
    void clear() {
        std::lock_guard lock(mu);
        items.clear();
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    std::vector<T> items;
};

class tempDir {
public:
    tempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-ble-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~tempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;

    void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
    std::string read(const std::string& name) const {
        std::ifstream in(path / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path path;
};

// pipe: standard output readable with readLine, standard error to the file if
// one is named; file: both to the file.
enum class output { inherit, pipe, file };

// A child process, ended (SIGTERM, then SIGKILL) and reaped by the destructor.
class childProcess {
public:
    childProcess(const std::vector<std::string>& args, output out, const std::string& file = {}) {
        int fds[2] = {-1, -1};
        if (out == output::pipe && ::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec. The child ends with
            // the test process, also when that is killed.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            if (out == output::pipe) ::dup2(fds[1], 1);
            if (!file.empty()) {
                const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (f >= 0) {
                    if (out == output::file) ::dup2(f, 1);
                    ::dup2(f, 2);
                }
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (fds[1] >= 0) ::close(fds[1]);
        if (pid > 0) readFd = fds[0];
        else if (fds[0] >= 0) ::close(fds[0]);
    }
    ~childProcess() {
        if (readFd >= 0) ::close(readFd);
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    // The first line of the child's output, "" when none came in time.
    std::string readLine(std::chrono::milliseconds limit) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readFd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{readFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c = 0;
            if (::read(readFd, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    // Waits for the child to end by itself; its exit status, or -1.
    int wait() {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid = -1;

private:
    int readFd = -1;
};

inline bool haveDbusmock() {
    static const bool have = [] {
        if (::access("/usr/bin/python3", X_OK) != 0) return false;
        childProcess check({"/usr/bin/python3", "-c", "import dbusmock"}, output::file, "/dev/null");
        return check.wait() == 0;
    }();
    return have;
}

}  // namespace vantrel::ble::testsupport
