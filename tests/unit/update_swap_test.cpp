// The process side of self-update: a real swap of a running program, and the
// after-update clean-up's waits on real processes.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace vantrel::update
