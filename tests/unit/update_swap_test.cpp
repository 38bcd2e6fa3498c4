// The process side of self-update: a real swap of a running program, and the
// after-update clean-up's waits on real processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "update/after_update.h"
#include "update/swap.h"
#include "update_site.h"

namespace vantrel::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::readAll;
using testing::sha256;
using testing::sitePage;

int waitFor(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct tempFolder {
    fs::path path;
    explicit tempFolder(const std::string& name)
        : path(fs::temp_directory_path() / ("vantrel-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~tempFolder() { fs::remove_all(path); }
};

TEST(UpdateSwap, ARunningProgramIsReplacedRestartedAndTidiedUp) {
    tempFolder folder("swap");
    const fs::path executable = folder.path / "vantrel";
    fs::copy_file(UPDATE_SWAP_HELPER, executable);
    const std::string oldBytes = readAll(executable);
    // The newer version: the same program with a different marker at its end.
    const std::string newBytes = oldBytes + "\nversion marker 1.9\n";

    testing::UpdateSite site;
    site.set("/downloads/app.json",
             sitePage{200, R"({"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":")" + sha256(newBytes) +
                               R"(","Size":)" + std::to_string(newBytes.size()) + "}}"});
    site.set("/downloads/vantrel-1.9", sitePage{200, newBytes});

    auto old = platform::startProcess(executable, {"update", site.url("/")});
    ASSERT_TRUE(old.has_value()) << old.error().text;
    const int status = waitFor(*old);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The new copy waited for the old process, then deleted the old file.
    const fs::path report = executable.native() + ".report";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(report));
    EXPECT_EQ(readAll(report), "pid=" + std::to_string(*old) + " oldRunning=0 oldFile=0\n");

    EXPECT_EQ(readAll(executable), newBytes);
    EXPECT_TRUE((fs::status(executable).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(fs::exists(oldFile(executable)));
    EXPECT_FALSE(fs::exists(newFile(executable)));
}

// A copy of the helper as the installed program, and a site offering a newer
// version of it (the same program with a marker at its end).
struct installedCopy {
    tempFolder folder;
    fs::path executable = folder.path / "vantrel";
    std::string oldBytes, newBytes;
    testing::UpdateSite site;

    explicit installedCopy(const std::string& name, std::size_t stallAfter = std::string::npos) : folder(name) {
        fs::copy_file(UPDATE_SWAP_HELPER, executable);
        oldBytes = readAll(executable);
        newBytes = oldBytes + "\nversion marker 1.9\n";
        site.set("/downloads/app.json",
                 sitePage{200, R"({"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":")" + sha256(newBytes) +
                                   R"(","Size":)" + std::to_string(newBytes.size()) + "}}"});
        site.set("/downloads/vantrel-1.9", sitePage{200, newBytes, true, -1, stallAfter});
    }
    // Runs the program at the path to its end; its exit status, or -1.
    int run(const std::vector<std::string>& args) {
        auto pid = platform::startProcess(executable, args);
        if (!pid) return -1;
        const int status = waitFor(*pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(UpdateSwap, AProcessEndingAtAnyStepOfTheSwapLeavesARunnableProgram) {
    struct row {
        const char* step;
        bool newInPlace;  // which version the path holds once the process has ended there
    };
    for (const row r : {row{"verified", false}, row{"old-removed", false}, row{"old-linked", false},
                        row{"swapped", true}, row{"synced", true}}) {
        SCOPED_TRACE(r.step);
        installedCopy copy("crash");
        EXPECT_EQ(copy.run({"update", copy.site.url("/"), r.step}), 9);
        const std::string& expected = r.newInPlace ? copy.newBytes : copy.oldBytes;
        EXPECT_TRUE(readAll(copy.executable) == expected) << "not the expected version at the path";
        // The next start runs from the path and tidies up what the swap left.
        EXPECT_EQ(copy.run({"start"}), 0);
        EXPECT_TRUE(readAll(copy.executable) == expected) << "not the expected version at the path";
        EXPECT_FALSE(fs::exists(oldFile(copy.executable)));
        EXPECT_FALSE(fs::exists(newFile(copy.executable)));
    }
}

TEST(UpdateSwap, APartialDownloadStaysWhileItRunsAndGoesAtTheStartAfterAKill) {
    installedCopy copy("killed", 100000);
    auto pid = platform::startProcess(copy.executable, {"update", copy.site.url("/")});
    ASSERT_TRUE(pid.has_value()) << pid.error().text;
    const fs::path partial = newFile(copy.executable);
    auto written = [&] {
        std::error_code ec;
        const auto size = fs::file_size(partial, ec);
        return ec ? 0 : size;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (written() < 100000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const auto held = written();
    // A second start while the download runs leaves its file alone.
    const int secondStart = copy.run({"start"});
    const bool kept = fs::exists(partial);
    ::kill(*pid, SIGKILL);
    waitFor(*pid);
    ASSERT_EQ(held, 100000u);
    EXPECT_EQ(secondStart, 0);
    EXPECT_TRUE(kept);
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_EQ(copy.run({"start"}), 0);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(readAll(copy.executable) == copy.oldBytes);
}

TEST(UpdateSwap, TheRestartedProcessHasItsOwnSessionAndNoInheritedDescriptors) {
    tempFolder folder("spawn");
    // A descriptor without close-on-exec, as a lock or socket could be.
    const int leaked = ::dup2(STDERR_FILENO, 57);
    ASSERT_EQ(leaked, 57);
    const fs::path out = folder.path / "out";
    auto child = platform::startProcess(
        "/bin/sh", {"-c", "{ cut -d' ' -f6 /proc/$$/stat; [ -e /proc/$$/fd/57 ] && echo leaked || echo closed; } > " +
                              out.native()});
    ::close(leaked);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    waitFor(*child);
    EXPECT_EQ(readAll(out), std::to_string(*child) + "\nclosed\n");
    EXPECT_FALSE(platform::startProcess(folder.path / "missing", {}).has_value());
}

// The clean-up with the real waits, on programs that run from the old file.
class AfterUpdate : public ::testing::Test {
protected:
    AfterUpdate() : folder("after-update") {
        executable = folder.path / "vantrel";
        std::ofstream(executable) << "current";
    }
    ~AfterUpdate() override {
        for (int pid : children) {
            ::kill(pid, SIGKILL);
            waitFor(pid);
        }
    }
    // A process running `seconds` from a copy of sleep at `image`.
    int sleeper(const fs::path& image, const char* seconds) {
        if (!fs::exists(image)) fs::copy_file("/bin/sleep", image);
        auto pid = platform::startProcess(image, {seconds});
        EXPECT_TRUE(pid.has_value());
        children.push_back(*pid);  // posix_spawn returns once the program runs
        return *pid;
    }
    // Runs the clean-up and gives back how each wait ended.
    std::vector<platform::waitOutcome> clean(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                             bool polling = false) {
        std::vector<platform::waitOutcome> outcomes;
        afterUpdateHooks hooks;
        hooks.executablePath = [&]() -> result<fs::path> { return executable; };
        hooks.waitForProcess = [&](int pid, const std::vector<fs::path>& images, std::chrono::milliseconds l) {
            outcomes.push_back(polling ? platform::waitForProcessByPolling(pid, images, l)
                                       : platform::waitForProcess(pid, images, l));
        };
        afterUpdate(args, hooks, limit);
        return outcomes;
    }
    void leaveOldFile() { std::ofstream(oldFile(executable)) << "old"; }

    tempFolder folder;
    fs::path executable;
    std::vector<int> children;
};

TEST_F(AfterUpdate, WaitsForThePreviousProcessThenDeletesTheOldFile) {
    using platform::waitOutcome;
    for (const bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "polling" : "pidfd");
        // Ends during the wait; not reaped, so it ends as a zombie.
        const int pid = sleeper(oldFile(executable), "0.3");
        EXPECT_EQ(clean({"--after-update", std::to_string(pid)}, 20s, polling), std::vector{waitOutcome::ended});
        EXPECT_FALSE(fs::exists(oldFile(executable)));
        // Still running past the limit: the start goes on.
        const int stays = sleeper(oldFile(executable), "30");
        EXPECT_EQ(clean({"--after-update", std::to_string(stays), "more"}, 200ms, polling),
                  std::vector{waitOutcome::timedOut});
        EXPECT_TRUE(platform::processRunning(stays));
        fs::remove(oldFile(executable));
    }
}

TEST_F(AfterUpdate, DoesNotWaitForWhatIsNotAPreviousCopy) {
    using platform::waitOutcome;
    // Ended and reaped.
    const int ended = sleeper(oldFile(executable), "0");
    waitFor(ended);
    children.clear();
    leaveOldFile();
    EXPECT_EQ(clean({"--after-update", std::to_string(ended)}, 20s), std::vector{waitOutcome::notWaited});
    EXPECT_FALSE(fs::exists(oldFile(executable)));
    // Another program, and this process itself.
    const int other = sleeper(folder.path / "other", "30");
    EXPECT_EQ(clean({"--after-update", std::to_string(other)}, 20s), std::vector{waitOutcome::notWaited});
    EXPECT_EQ(clean({"--after-update", std::to_string(::getpid())}, 20s), std::vector{waitOutcome::notWaited});
    EXPECT_EQ(platform::waitForProcessByPolling(other, {folder.path / "other2"}, 20s), waitOutcome::notWaited);
}

TEST_F(AfterUpdate, WithoutAUsableProcessIdItOnlyDeletesTheOldFile) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--after-update"}, {"--after-update", "abc"}, {"--after-update", "-1"}, {"--After-Update", "1"}}) {
        leaveOldFile();
        EXPECT_TRUE(clean(args, 20s).empty());
        EXPECT_FALSE(fs::exists(oldFile(executable)));
        EXPECT_TRUE(fs::exists(executable));
    }
    // Nothing to delete, or no executable path: nothing happens.
    EXPECT_TRUE(clean({}, 20s).empty());
    afterUpdateHooks lost;
    lost.executablePath = []() -> result<fs::path> { return err("gone"); };
    afterUpdate({"--after-update", "1"}, lost, 20s);
}

TEST_F(AfterUpdate, PutsAProgramBackWhereAnInterruptedSwapLeftNone) {
    struct row {
        const char* name;
        bool runFromOld;  // started by hand from the old file, the path being empty
        bool atPath, newFile, oldFile;
        const char* expected;  // what the path holds afterwards
    };
    const row rows[] = {
        {"new and old beside an empty path", false, false, true, true, "new"},
        {"only the old file", false, false, false, true, "old"},
        {"run from the old file, new beside it", true, false, true, true, "new"},
        {"run from the old file alone", true, false, false, true, "old"},
        {"a path in place keeps its file", false, true, true, true, "current"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(executable);
        if (r.atPath) std::ofstream(executable) << "current";
        if (r.newFile) std::ofstream(newFile(executable)) << "new";
        if (r.oldFile) leaveOldFile();
        afterUpdateHooks hooks;
        const fs::path running = r.runFromOld ? oldFile(executable) : executable;
        hooks.executablePath = [&]() -> result<fs::path> { return running; };
        const auto path = afterUpdate({}, hooks, 20s);
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, executable);
        EXPECT_EQ(readAll(executable), r.expected);
        EXPECT_FALSE(fs::exists(oldFile(executable)));
        EXPECT_FALSE(fs::exists(newFile(executable)));
    }
}

TEST_F(AfterUpdate, LeavesANewFileThatARunningDownloadHolds) {
    // Another running copy's download: its descriptor holds the file.
    std::ofstream(newFile(executable)) << "partial";
    const int held = ::open(newFile(executable).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    holdNewFile(held);
    clean({}, 20s);
    EXPECT_TRUE(fs::exists(newFile(executable)));
    ::close(held);
    clean({}, 20s);
    EXPECT_FALSE(fs::exists(newFile(executable)));
}

}  // namespace
}  // namespace vantrel::update
