// The process side of self-update: a real swap of a running program, and the
// after-update clean-up's waits on real processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "update/after_update.h"
#include "update/swap.h"
#include "update/update_lock.h"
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

// The names in a folder, sorted.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
    std::ranges::sort(names);
    return names;
}

// The download a run is writing beside `executable`, if any.
fs::path partialDownload(const fs::path& executable) {
    const std::string prefix = "." + executable.filename().native() + ".new-";
    std::error_code ec;
    for (fs::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().native().starts_with(prefix)) return it->path();
    return {};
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
        EXPECT_EQ(entries(copy.folder.path), std::vector<std::string>{"vantrel"});
    }
}

// A download caught part-way by a kill: while it runs a second start leaves it,
// and the next start deletes it and never installs it, also when the path is
// empty as an interrupted swap would leave it.
TEST(UpdateSwap, APartialDownloadStaysWhileItRunsAndIsNeverInstalled) {
    for (const bool pathEmpty : {false, true}) {
        SCOPED_TRACE(pathEmpty ? "path empty, started from the old file" : "path in place");
        installedCopy copy("killed", 100000);
        auto pid = platform::startProcess(copy.executable, {"update", copy.site.url("/")});
        ASSERT_TRUE(pid.has_value()) << pid.error().text;
        fs::path partial;
        auto written = [&] {
            if (partial.empty()) partial = partialDownload(copy.executable);
            std::error_code ec;
            const auto size = partial.empty() ? 0 : fs::file_size(partial, ec);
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
        if (pathEmpty) {
            fs::rename(copy.executable, oldFile(copy.executable));
            auto start = platform::startProcess(oldFile(copy.executable), {"start"});
            ASSERT_TRUE(start.has_value());
            EXPECT_EQ(waitFor(*start), 0);
        } else {
            EXPECT_EQ(copy.run({"start"}), 0);
        }
        EXPECT_TRUE(readAll(copy.executable) == copy.oldBytes);
        EXPECT_EQ(entries(copy.folder.path), std::vector<std::string>{"vantrel"});
    }
}

// Two processes updating one executable: while one holds the update, the other
// is refused with a sentence and touches nothing; once the first is gone (killed
// part-way), the next run updates as usual.
TEST(UpdateSwap, OneUpdateAtATimeAcrossProcesses) {
    installedCopy copy("two-runs", 100000);
    auto first = platform::startProcess(copy.executable, {"update", copy.site.url("/")});
    ASSERT_TRUE(first.has_value()) << first.error().text;
    fs::path partial;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto written = [&] {
        if (partial.empty()) partial = partialDownload(copy.executable);
        std::error_code ec;
        const auto size = partial.empty() ? 0 : fs::file_size(partial, ec);
        return ec ? 0 : size;
    };
    while (written() < 100000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);

    // The second run has a site of its own that would offer a complete file.
    testing::UpdateSite other;
    other.set("/downloads/app.json",
              sitePage{200, R"({"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":")" + sha256(copy.newBytes) +
                                R"("}})"});
    other.set("/downloads/vantrel-1.9", sitePage{200, copy.newBytes});
    auto second = platform::runProcess(copy.executable, {"update", other.url("/")});
    const auto heldSize = written();
    ::kill(*first, SIGKILL);
    waitFor(*first);
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_TRUE(second->exited && second->code == 1);
    // Its last line is the page's text (the log lines before it go to standard error too).
    EXPECT_TRUE(second->errorOutput.ends_with(
        "\nAnother Vantrel is already updating this copy. Try again when it has finished.\n"))
        << second->errorOutput;
    const auto asked = other.requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/downloads/vantrel-1.9"), 0);
    EXPECT_EQ(heldSize, 100000u) << "the first run's download was touched";
    EXPECT_TRUE(readAll(copy.executable) == copy.oldBytes);

    // The killed run's lock went with its process.
    EXPECT_EQ(copy.run({"update", other.url("/")}), 0);
    const fs::path report = copy.executable.native() + ".report";
    const auto reportDeadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(report) && std::chrono::steady_clock::now() < reportDeadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(report));
    EXPECT_TRUE(readAll(copy.executable) == copy.newBytes);
    EXPECT_EQ(entries(copy.folder.path), (std::vector<std::string>{"vantrel", "vantrel.report"}));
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
    // Without the executable's path nothing is waited for, deleted or returned.
    leaveOldFile();
    bool waited = false;
    afterUpdateHooks lost;
    lost.executablePath = []() -> result<fs::path> { return err("gone"); };
    lost.waitForProcess = [&](int, const std::vector<fs::path>&, std::chrono::milliseconds) { waited = true; };
    const auto path = afterUpdate({"--after-update", std::to_string(::getpid())}, lost, 20s);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().text, "gone");
    EXPECT_FALSE(waited);
    EXPECT_EQ(readAll(oldFile(executable)), "old");
    EXPECT_EQ(readAll(executable), "current");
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
    // A partial download (its own name, never ".new") is never installed.
    {
        SCOPED_TRACE("a partial download beside an empty path");
        fs::remove(executable);
        std::ofstream(downloadPrefix(executable).native() + "a1B2c3") << "partial";
        leaveOldFile();
        afterUpdateHooks hooks;
        hooks.executablePath = [&]() -> result<fs::path> { return oldFile(executable); };
        ASSERT_TRUE(afterUpdate({}, hooks, 20s).has_value());
        EXPECT_EQ(readAll(executable), "old");
        EXPECT_EQ(entries(folder.path), std::vector<std::string>{"vantrel"});
    }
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

// While a run (here this test, as another process's run would) holds the update
// lock, a start leaves its files; once it lets go, they and the lock file go.
TEST_F(AfterUpdate, LeavesWhatARunningUpdateHolds) {
    const fs::path partial = downloadPrefix(executable).native() + "Xy12Zq";
    std::ofstream(partial) << "partial";
    std::ofstream(newFile(executable)) << "verified";
    std::ofstream(folder.path / ".vantrel.new-other-name") << "not a download";
    {
        auto held = updateLock::take(executable);
        ASSERT_TRUE(held.has_value() && held->has_value());
        EXPECT_FALSE(updateLock::take(executable).value().has_value()) << "a second holder";
        clean({}, 20s);
        EXPECT_TRUE(fs::exists(partial));
        EXPECT_TRUE(fs::exists(newFile(executable)));
    }
    EXPECT_FALSE(fs::exists(lockFile(executable)));
    clean({}, 20s);
    EXPECT_EQ(entries(folder.path), (std::vector<std::string>{".vantrel.new-other-name", "vantrel"}));
}

// The swap renames only the file whose bytes were checked: a file put at the
// verified name afterwards is not installed.
TEST_F(AfterUpdate, TheSwapInstallsOnlyTheFileItVerified) {
    std::ofstream(newFile(executable)) << "verified";
    const auto verified = identityAt(newFile(executable));
    ASSERT_TRUE(verified.has_value());
    const fs::path other = folder.path / "other";
    std::ofstream(other) << "half-written";
    fs::rename(other, newFile(executable));
    const auto swapped = swapIn(newFile(executable), executable, *verified);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(readAll(executable), "current");
    EXPECT_FALSE(fs::exists(oldFile(executable)));

    // The file it verified is installed.
    const auto now = identityAt(newFile(executable));
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(swapIn(newFile(executable), executable, *now).has_value());
    EXPECT_EQ(readAll(executable), "half-written");
    EXPECT_EQ(readAll(oldFile(executable)), "current");
}

}  // namespace
}  // namespace vantrel::update
