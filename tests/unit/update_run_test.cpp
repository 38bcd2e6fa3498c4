// Update runs against a loopback site with real files in a temporary folder:
// every failure text, the files left behind, progress, and a real start of the
// swapped-in program.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "base/url.h"
#include "update/secure_source.h"
#include "update/updater.h"
#include "log_capture.h"
#include "update_site.h"

namespace vantrel::update {
namespace {

using testing::sitePage;
using testing::UpdateSite;
using testing::readAll;
using testing::sha256;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The unnamed stream closes at the end of the statement, so the bytes are in the file when this
// returns.
void writeAll(const fs::path& file, const std::string& data) {
    std::ofstream(file, std::ios::binary) << data;
}

// The condition is tested before the clock, so one that already holds returns at once, and it is
// tested at least once whatever the limit. It runs on the calling thread and has to take its own
// locks.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The program the site offers: a script that records its arguments when it runs,
// then keeps running as a started program does.
const std::string newProgram =
    "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexec sleep 30\n" + std::string(300000, '#') + "\n";
// Differs from newProgram, so reading the executable back tells which of the two is in place.
const std::string oldProgram = "#!/bin/sh\nexit 3\n";
// The page's "/app/" plus "downloads/" and the manifest's File. A test that offers another File
// has to set a page for it too.
constexpr const char* downloadPath = "/app/downloads/vantrel-1.9";
constexpr const char* manifestPath = "/app/downloads/app.json";

// Gives each test a folder with an old program in it, a site to update from, and run(), which
// drives a real Updater through hooks that record what it does. Tests with a table call TearDown
// and SetUp themselves between rows, so both must bear repeating. The site is not reset by them:
// its pages stay, and its list of requests keeps growing.
class UpdateRun : public ::testing::Test {
public:
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side apart. The
        // path is the same after each SetUp of one test, so texts and settings built from it stay
        // right between rows.
        folder = fs::temp_directory_path() /
                 ("vantrel-update-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Set again each time, because a row may have cleared it.
        executable = folder / "vantrel";
        writeAll(executable, oldProgram);
        fs::permissions(executable, fs::perms::owner_all);
    }
    void TearDown() override {
        // Started programs are children of this process and sleep for 30 seconds, so they are
        // killed and then reaped.
        for (int pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        started.clear();
        closes = 0;
        // The hooks of a test capture its local variables by reference, so they must not outlive
        // it.
        onStep = nullptr;
        onSync = nullptr;
        fs::remove_all(folder);
    }

    // Short limits let a stalled run end within seconds. The database path does not exist, so the
    // package lists of the machine running the tests have no say.
    updaterSettings settings() {
        updaterSettings s;
        s.pageUrl = site.url("/app/");
        s.currentVersion = "1.8";
        s.manifestLimit = 5s;
        s.downloadLimit = 5s;
        s.closeDelay = 10ms;
        s.packageDatabase = folder / "no-package-database";
        return s;
    }

    // Offers `body` as version 1.9, described by the manifest (digest and size
    // of `body` unless given).
    void offer(const std::string& body, std::string manifestExtra = "") {
        // manifestExtra lands right behind the digits of Size. For newProgram, "1" turns 300047
        // into 3000471; an empty one leaves the true size.
        site.set(manifestPath,
                 sitePage{200, R"({"windows":{"Version":"9"},"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":")" +
                                   sha256(body) + R"(","Size":)" + std::to_string(body.size()) + manifestExtra +
                                   "}}"});
        site.set(downloadPath, sitePage{200, body});
    }
    // Changes the manifest only; the download page stays as it was last set.
    void manifest(const std::string& text, int status = 200) { site.set(manifestPath, sitePage{status, text}); }

    // One whole run through startUpdate; returns the Messages it sent.
    std::vector<Message> run(updaterSettings s, std::function<void(Updater&)> during = {}) {
        {
            // Tests read messages under the same lock while a run is still adding to them.
            std::lock_guard lock(mu);
            messages.clear();
            // Starts as true, so a run that sends no error fails the later check that it is false.
            runningAtError = true;
        }
        // The hooks are needed to construct the Updater they refer to, so they reach it through
        // this pointer. It is atomic because the run goes on while the test's thread continues.
        std::atomic<Updater*> self{nullptr};
        updaterHooks hooks;
        hooks.send = [&](const Message& m) {
            std::lock_guard lock(mu);
            // Asked inside the send: the page may request another run as soon as it sees the
            // error, and a request made while the flag is still up would be dropped.
            if (m.value("state", "") == "error") runningAtError = self.load()->running();
            messages.push_back(m);
        };
        hooks.close = [&] { ++closes; };
        // A cleared executable makes the lookup fail, and the run sends this error's text as it
        // is. With pathMovesAfterFirstAsk set, the first ask gives the real path and each later
        // one the path with ".old" added; asks are counted only then.
        hooks.executablePath = [&]() -> result<fs::path> {
            if (executable.empty()) return err("no such file");
            // As the kernel names the running file once it has moved aside.
            if (pathMovesAfterFirstAsk && pathAsks++ > 0) return fs::path(executable.native() + ".old");
            return executable;
        };
        // Calls the test in the middle of the swap, so that it can look at the folder or abandon
        // the run between two steps.
        hooks.swapStep = [&](std::string_view step) {
            if (onStep) onStep(step, *self.load());
        };
        hooks.startProcess = [&](const fs::path& program, const std::vector<std::string>& args) {
            auto pid = platform::startProcess(program, args);
            // Only successful starts are noted, so an empty list means that no program was
            // started. It is written without a lock, so read it only after run() has returned.
            if (pid) started.push_back(*pid);
            return pid;
        };
        hooks.processId = platform::processId;
        // A test's replacement has to answer as fsync does: 0, or -1 with errno set.
        hooks.sync = [&](int fd) { return onSync ? onSync(fd) : ::fsync(fd); };
        // An empty answer means that no end was seen within the limit. Otherwise it tells an exit
        // from a signal, with the exit status or the signal's number as the code.
        hooks.waitForEnd = [](int pid, std::chrono::milliseconds limit) -> std::optional<processEnd> {
            const auto ended = platform::waitForChild(pid, limit);
            if (!ended) return std::nullopt;
            return processEnd{ended->exited, ended->code};
        };
        {
            // The inner scope destroys the Updater before the variables its hooks refer to. Its
            // destructor waits for the run, so no hook is called after them.
            Updater updater(std::move(s), std::move(hooks));
            // Must come before startUpdate, since the hooks follow this pointer without checking
            // it.
            self = &updater;
            updater.startUpdate();
            // Runs on the test's thread while the update goes on, so it can ask for more runs or
            // abandon this one.
            if (during) during(updater);
        }  // waits for the run
        std::lock_guard lock(mu);
        return messages;
    }

    // Also checks that each message is an update message, so tests that look only at the states
    // cover that too.
    static std::vector<std::string> states(const std::vector<Message>& ms) {
        std::vector<std::string> out;
        for (const auto& m : ms) {
            EXPECT_EQ(m.value("t", ""), "update");
            out.push_back(m.value("state", ""));
        }
        return out;
    }
    static std::vector<double> progress(const std::vector<Message>& ms) {
        std::vector<double> out;
        for (const auto& m : ms)
            if (m.contains("progress")) out.push_back(m["progress"].get<double>());
        return out;
    }

    // The download a run is writing, if any.
    fs::path partialDownload() {
        // The run may rename or delete files while this looks, so errors end the search with an
        // empty path and do not throw.
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().native().starts_with(".vantrel.new-")) return it->path();
        return {};
    }

    // Nothing of a failed run is left, and the executable is as it was.
    void expectUntouched() {
        // Covers each name a run may create: the verified file, the kept old one, the partial
        // download and the lock. It reads the executable, so a test that cleared that path can't
        // use it.
        EXPECT_FALSE(fs::exists(folder / "vantrel.new"));
        EXPECT_FALSE(fs::exists(folder / "vantrel.old"));
        EXPECT_TRUE(partialDownload().empty());
        EXPECT_FALSE(fs::exists(folder / ".vantrel.update-lock"));
        EXPECT_EQ(readAll(executable), oldProgram);
        EXPECT_EQ(closes, 0);
        EXPECT_TRUE(started.empty());
    }

    UpdateSite site;
    fs::path folder, executable;
    std::mutex mu;
    std::vector<Message> messages;
    bool runningAtError = true;
    // Counted on the run's side and polled from the test's thread, hence atomic.
    std::atomic<int> closes{0};
    bool pathMovesAfterFirstAsk = false;
    int pathAsks = 0;
    std::function<void(std::string_view, Updater&)> onStep;
    std::function<int(int)> onSync;
    std::vector<int> started;
};

// Looks at the last message only, since an error ends a run. The placeholder makes a failed
// comparison show that no error came at all.
std::string errorOf(const std::vector<Message>& ms) {
    if (ms.empty() || ms.back().value("state", "") != "error") return "(no error)";
    return ms.back().value("error", "");
}

// Each row spoils one thing in an otherwise working update. After the run the table checks the
// text, whether the file was asked for, and that the folder holds only what the row itself put
// there.
TEST_F(UpdateRun, EachFailureEndsWithItsTextAndLeavesNothing) {
    const std::string program = newProgram;
    struct row {
        const char* name;
        // Called after the folder is made anew and both pages answer 404, so a row sets up only
        // what it needs.
        std::function<void(UpdateRun&, updaterSettings&)> arrange;
        std::string text;          // the whole text, or its start when `suffix` is set
        // For texts with a part that varies, such as the address and reason of a failed
        // connection: only the two ends are compared.
        const char* suffix = nullptr;
        bool downloads = true;     // whether the run gets as far as asking for the file
    };
    const std::string folderText = "Vantrel can\u2019t write to its folder (" + folder.native() +
                                   "). Move vantrel to a folder of yours (e.g. your home folder), start it from "
                                   "there and update again.";
    const row rows[] = {
        {"transport", [](UpdateRun&, updaterSettings& s) {
             s.pageUrl = "http://127.0.0.1:" + std::to_string(UpdateSite::closedPort()) + "/app/"; },
         "The update information didn\u2019t load (Could not connect to 127.0.0.1", ").", false},
        {"manifest 404", [](UpdateRun& t, updaterSettings&) {
             // The body is a complete offer of a newer version, so only the status can make it
             // unreadable.
             t.manifest(R"({"linux":{"Version":"2","File":"x","Sha256":"ab"}})", 404); },
         "The update information couldn\u2019t be read.", nullptr, false},
        {"manifest not JSON", [](UpdateRun& t, updaterSettings&) { t.manifest("<html>hello</html>"); },
         "The update information couldn\u2019t be read.", nullptr, false},
        {"manifest without digest", [](UpdateRun& t, updaterSettings&) {
             // Version 2 is newer than 1.8, so the run can't end as current before the missing
             // digest is noticed.
             t.manifest(R"({"linux":{"Version":"2","File":"vantrel-1.9"}})"); },
         "The update information couldn\u2019t be read.", nullptr, false},
        {"manifest with a text size", [](UpdateRun& t, updaterSettings&) {
             t.manifest(R"({"linux":{"Version":"2","File":"vantrel-1.9","Sha256":"ab","Size":"3"}})"); },
         "The update information couldn\u2019t be read.", nullptr, false},
        {"manifest over 1 MiB", [](UpdateRun& t, updaterSettings&) {
             // The padding alone is 1048576 bytes, exactly the limit, and the JSON around it takes
             // the page over.
             t.manifest(R"({"linux":{"Version":"2","File":"vantrel-1.9","Sha256":"ab"},"pad":")" +
                        std::string(1 << 20, 'x') + "\"}"); },
         "The update information didn\u2019t load (more than 1048576 bytes).", nullptr, false},
        {"manifest stalls", [](UpdateRun& t, updaterSettings& s) {
             // The page sends 3 bytes and then holds still, so the limit set below ends the wait.
             t.site.set(manifestPath, sitePage{200, R"({"linux":{}})", true, -1, 3});
             s.manifestLimit = 300ms; },
         "The update information didn\u2019t load (Operation timed out", ").", false},
        {"file with a slash", [](UpdateRun& t, updaterSettings&) {
             t.manifest(R"({"linux":{"Version":"2","File":"../vantrel","Sha256":"ab"}})"); },
         "The update information is wrong.", nullptr, false},
        {"file with a space", [](UpdateRun& t, updaterSettings&) {
             t.manifest(R"({"linux":{"Version":"2","File":"van trel","Sha256":"ab"}})"); },
         "The update information is wrong.", nullptr, false},
        {"file naming a folder", [](UpdateRun& t, updaterSettings&) {
             t.manifest(R"({"linux":{"Version":"2","File":"..","Sha256":"ab"}})"); },
         "The update information is wrong.", nullptr, false},
        {"executable path unknown", [](UpdateRun& t, updaterSettings&) {
             t.offer(newProgram);
             // Without a path there is no folder to write to, so the run must end before it asks
             // for the file.
             t.executable.clear(); },
         "no such file", nullptr, false},
        {"folder not writable", [](UpdateRun& t, updaterSettings&) {
             t.offer(newProgram);
             // A folder that is not empty sits where the lock file goes. Unlike missing write
             // permission, this also stops a test run as root.
             fs::create_directories(t.folder / ".vantrel.update-lock" / "in-the-way"); },
         folderText, nullptr, false},
        {"page over http", [](UpdateRun& t, updaterSettings& s) {
             t.offer(newProgram);
             // Names under .invalid never resolve, so a run that asked the site before checking
             // the scheme would end with the text for a failed load instead.
             s.pageUrl = "http://vantrel.invalid/app/"; },
         "Updates need a secure connection to the site (https).", nullptr, false},
        {"installed by the package manager", [](UpdateRun& t, updaterSettings& s) {
             t.offer(newProgram);
             fs::create_directories(t.folder / "dpkg");
             // A list of its own, made for this row, names the executable, so the package rule
             // applies although the folder is a temporary one.
             writeAll(t.folder / "dpkg" / "vantrel.list", "/usr\n" + t.executable.native() + "\n");
             s.packageDatabase = t.folder / "dpkg"; },
         "This Vantrel (" + (folder / "vantrel").native() +
             ") was installed by the system\u2019s package manager and can\u2019t replace itself. Update it "
             "through the package manager.", nullptr, false},
        {"download 404", [](UpdateRun& t, updaterSettings&) {
             t.offer(newProgram);
             t.site.set(downloadPath, sitePage{404, "gone"}); },
         "The download failed (404)."},
        {"wrong digest", [](UpdateRun& t, updaterSettings&) {
             t.offer(newProgram);
             std::string tampered = newProgram;
             // One flipped bit keeps the length the same, so only the digest can tell.
             tampered[20] ^= 1;
             t.site.set(downloadPath, sitePage{200, tampered}); },
         "The download is damaged or incomplete. Try again."},
        {"digest in upper case still compared", [program](UpdateRun& t, updaterSettings&) {
             // The digest belongs to a different text and is then put in upper case. Accepting
             // either case must not turn into accepting a wrong digest.
             std::string digest = sha256(program + "x");
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             t.manifest(R"({"linux":{"Version":"2","File":"vantrel-1.9","Sha256":")" + digest + "\"}}");
             t.site.set(downloadPath, sitePage{200, program}); },
         "The download is damaged or incomplete. Try again."},
        {"shorter than its size", [](UpdateRun& t, updaterSettings&) {
             t.offer(newProgram, "1");  // a Size ten times the file's and then some
         },
         "The download is damaged or incomplete. Try again."},
        {"longer than its size", [program](UpdateRun& t, updaterSettings&) {
             t.offer(program);
             // No length is declared, so the four extra bytes show only as they arrive and the
             // count passes the manifest's Size.
             t.site.set(downloadPath, sitePage{200, program + "more", false}); },
         "The download failed (the file is longer than its declared " + std::to_string(program.size()) +
             " bytes)."},
        {"body cut short", [program](UpdateRun& t, updaterSettings&) {
             t.offer(program);
             // The answer declares the full length but ends after 1000 bytes, which is told apart
             // from a wrong digest.
             t.site.set(downloadPath, sitePage{200, program.substr(0, 1000), true,
                                               static_cast<std::int64_t>(program.size())}); },
         "The download failed (the answer ended after 1000 of its " + std::to_string(program.size()) + " bytes).",
         nullptr},
        // Without a Size, a download still stops at the most an update may be,
        // whether or not the server declares its length.
        {"no size, streaming past the most", [program](UpdateRun& t, updaterSettings& s) {
             t.manifest(R"({"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":")" + sha256(program) + R"("}})");
             t.site.set(downloadPath, sitePage{200, program, false});
             s.downloadMaxBytes = 100000; },
         "The download failed (the file is longer than 100000 bytes, the most an update may be)."},
        {"size larger than the most", [program](UpdateRun& t, updaterSettings& s) {
             // The Size of 300047 is over the cap set below, and the error names the cap, not the
             // Size.
             t.offer(program);
             s.downloadMaxBytes = 100000; },
         "The download failed (the file is longer than 100000 bytes, the most an update may be)."},
        {"download stalls", [program](UpdateRun& t, updaterSettings& s) {
             t.offer(program);
             // The site stops after 70000 of the 300047 bytes, so the time limit strikes with a
             // partial file on disk that has to go.
             t.site.set(downloadPath, sitePage{200, program, true, -1, 70000});
             s.downloadLimit = 500ms; },
         "The download failed (Operation timed out", ")."},
        {"keeping the old file fails", [](UpdateRun& t, updaterSettings&) {
             t.offer(newProgram);
             // A folder that is not empty can't be removed like an old file, so the name stays
             // taken when the running program is to be kept under it.
             fs::create_directories(t.folder / "vantrel.old" / "in-the-way"); },
         "Vantrel couldn\u2019t replace itself (File exists)."},
        {"a folder where the verified file goes", [](UpdateRun& t, updaterSettings&) {
             t.offer(newProgram);
             fs::create_directories(t.folder / "vantrel.new" / "in-the-way"); },
         "Vantrel couldn\u2019t replace itself (Is a directory)."},
        {"syncing the download fails", [](UpdateRun& t, updaterSettings&) {
             t.offer(newProgram);
             // Captures nothing, so it stays valid after arrange returns. errno is set first
             // because the error text is made from it.
             t.onSync = [](int) {
                 errno = EIO;
                 return -1;
             }; },
         "The download couldn\u2019t be saved (Input/output error)."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Gives the row a fresh folder and takes down the hooks of the row before.
        TearDown();
        SetUp();
        site.set(manifestPath, sitePage{404, ""});
        site.set(downloadPath, sitePage{404, ""});
        auto s = settings();
        r.arrange(*this, s);
        // The site keeps the requests of earlier rows, so only those behind this mark belong to
        // this run.
        const auto before = site.requests().size();
        const auto ms = run(s);
        const std::string text = errorOf(ms);
        if (r.suffix) {
            // The suffix is two characters long, so the size check demands that some reason stands
            // between the two ends.
            EXPECT_TRUE(text.starts_with(r.text) && text.ends_with(r.suffix) && text.size() > r.text.size() + 2)
                << text;
        } else {
            EXPECT_EQ(text, r.text);
        }
        EXPECT_FALSE(runningAtError) << "the running flag is cleared before the error is sent";
        const auto st = states(ms);
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st.front(), "checking");
        const auto requests = site.requests();
        const bool askedForFile =
            std::find(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(), downloadPath) !=
            requests.end();
        EXPECT_EQ(askedForFile, r.downloads);
        if (r.downloads) {
            EXPECT_EQ(st[1], "downloading");
        }
        // What the run found in place stays; nothing of its own is left.
        const bool newInTheWay = fs::is_directory(folder / "vantrel.new");
        const bool oldInTheWay = fs::is_directory(folder / "vantrel.old");
        if (!newInTheWay) {
            EXPECT_FALSE(fs::exists(folder / "vantrel.new"));
        }
        if (!oldInTheWay) {
            EXPECT_FALSE(fs::exists(folder / "vantrel.old"));
        }
        // Neither a partial download nor the update lock stays.
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().native();
            // Folders pass whatever their name, because a row may have put one where the lock file
            // goes.
            EXPECT_TRUE(name == "vantrel" || name == "dpkg" || fs::is_directory(entry.path())) << name;
        }
        // One row clears the path, and the program is then looked up where SetUp put it.
        EXPECT_EQ(readAll(executable.empty() ? folder / "vantrel" : executable), oldProgram);
        EXPECT_EQ(closes, 0);
        EXPECT_TRUE(started.empty());
    }
}

// Loopback means the whole 127 block, ::1 and localhost in any case, each as the entire host.
// "localhost.vantrel.app" and "127.0.0.1.vantrel.app" only begin like one, and a name under a
// domain may point anywhere.
TEST(UpdateSource, OnlyHttpsOrLoopbackHttpMayOfferAnUpdate) {
    struct row {
        const char* page;
        bool allowed;
    };
    const row rows[] = {
        {"https://vantrel.app/", true},
        {"HTTPS://vantrel.app:8443/app/", true},
        {"http://vantrel.app/", false},
        {"http://127.0.0.1:8080/", true},
        {"http://127.45.6.7/", true},
        {"http://[::1]:9000/", true},
        {"http://localhost/", true},
        {"http://LocalHost:1234/", true},
        {"http://128.0.0.1/", false},
        {"http://10.0.0.1/", false},
        {"http://[::2]/", false},
        {"http://[::ffff:8.8.8.8]/", false},
        {"http://localhost.vantrel.app/", false},
        {"http://127.0.0.1.vantrel.app/", false},
        {"http://127.1/", false},  // not a dotted quad: what it names is left to the resolver
        {"ftp://127.0.0.1/", false},
        {"file:///tmp/", false},
    };
    for (const auto& r : rows) {
        const auto page = parseUrl(r.page);
        // Even the refused addresses must parse, so that a false below is the answer of
        // secureSource and not a failed parse.
        ASSERT_TRUE(page.has_value()) << r.page;
        EXPECT_EQ(secureSource(*page), r.allowed) << r.page;
    }
}

// "1.9b" reads as 1.0, because a part with letters counts 0, and so is older than 1.8. The digest
// and size fit no file, so the version alone has to end the run.
TEST_F(UpdateRun, NothingNewerEndsAsCurrentWithoutDownloading) {
    for (const char* version : {"1.8", "1.8.0", "1.7.99", "1.9b"}) {
        manifest(R"({"linux":{"Version":")" + std::string(version) +
                 R"(","File":"vantrel-1.9","Sha256":"ab","Size":3}})");
        EXPECT_EQ(states(run(settings())), (std::vector<std::string>{"checking", "current"})) << version;
    }
    // Covers the requests of all four runs, since the site keeps them.
    for (const auto& path : site.requests()) EXPECT_EQ(path, manifestPath);
    expectUntouched();
}

// The whole path of a good update: states and progress as the page sees them, the files left in
// place, the program really running, and the log.
TEST_F(UpdateRun, SwapsInTheVerifiedFileAndStartsIt) {
    offer(newProgram);
    testing::LogCapture log;
    const auto ms = run(settings());
    const auto st = states(ms);
    // At least checking, two downloading messages, installing and restarting; the lookups from the
    // end below rely on it.
    ASSERT_GE(st.size(), 5u) << errorOf(ms);
    EXPECT_EQ(st.front(), "checking");
    EXPECT_EQ(std::vector<std::string>(st.end() - 2, st.end()), (std::vector<std::string>{"installing", "restarting"}));
    for (std::size_t i = 1; i + 2 < st.size(); ++i) EXPECT_EQ(st[i], "downloading");

    // Progress: 0 first, then steps of at least 0.05, never back, ending at 1.
    const auto p = progress(ms);
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p.front(), 0.0);
    EXPECT_EQ(p.back(), 1.0);
    for (std::size_t i = 1; i < p.size(); ++i) {
        EXPECT_GE(p[i], p[i - 1]);
        // The last step to 1 may be shorter than 0.05. The tiny allowance is for rounding when two
        // shares are subtracted.
        if (p[i] < 1.0) {
            EXPECT_GE(p[i] - p[i - 1], 0.05 - 1e-12) << i;
        }
    }

    EXPECT_EQ(readAll(executable), newProgram);
    EXPECT_TRUE((fs::status(executable).permissions() & fs::perms::owner_exec) != fs::perms::none);
    // The replaced program stays beside the new one, which is what a restart that fails is undone
    // from.
    EXPECT_EQ(readAll(folder / "vantrel.old"), oldProgram);
    EXPECT_FALSE(fs::exists(folder / "vantrel.new"));
    EXPECT_EQ(closes, 1);

    // The new program really ran, with exactly the after-update arguments.
    ASSERT_EQ(started.size(), 1u);
    // The shell creates the file before echo writes to it, so this waits for content and not for
    // existence.
    ASSERT_TRUE(eventually([&] { return readAll(folder / "vantrel.args") != ""; }));
    EXPECT_EQ(readAll(folder / "vantrel.args"), "--after-update " + std::to_string(::getpid()) + "\n");

    // One log line for each step.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "update: checking",
                               "update: 1.9 offered (this is 1.8)",
                               "update: 1.9 downloaded and verified (" + std::to_string(newProgram.size()) + " bytes)",
                               "update: 1.9 installed",
                               "update: started 1.9 (process " + std::to_string(started[0]) + ")",
                               "update: restarting into 1.9",
                           }));
}

// With neither a Size nor a declared length there is no total to divide by, so the 0 sent at the
// start stays the only progress.
TEST_F(UpdateRun, WithoutAnyLengthOnlyTheFirstProgressIsSent) {
    offer(newProgram);
    manifest(R"({"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":")" + sha256(newProgram) + R"("}})");
    site.set(downloadPath, sitePage{200, newProgram, false});
    const auto ms = run(settings());
    EXPECT_EQ(states(ms), (std::vector<std::string>{"checking", "downloading", "installing", "restarting"}))
        << errorOf(ms);
    EXPECT_EQ(progress(ms), (std::vector<double>{0.0}));
    EXPECT_EQ(readAll(executable), newProgram);
}

// The answer declares no length, but the manifest still gives the Size of 300047, which is enough
// to work out shares.
TEST_F(UpdateRun, WithoutContentLengthTheManifestSizeDrivesProgress) {
    offer(newProgram);
    site.set(downloadPath, sitePage{200, newProgram, false});
    const auto ms = run(settings());
    const auto p = progress(ms);
    ASSERT_GE(p.size(), 3u) << errorOf(ms);
    EXPECT_EQ(p.back(), 1.0);
    EXPECT_EQ(states(ms).back(), "restarting");
}

// A new version that cannot start, or ends before this one closes, leaves the
// path to this version again; the page and the log say so.
TEST_F(UpdateRun, ANewVersionThatDoesNotRunIsReplacedByThisOne) {
    struct row {
        const char* name;
        std::string program;
        const char* logged;  // in the log line that says why
    };
    // The first two can't be started at all. The other two start and end while the old version
    // still waits to close, so the wait for the new process has to catch them.
    const row rows[] = {
        {"not a program", std::string(5000, 'z'), "Exec format error"},
        {"its interpreter is missing", "#!/nonexistent/interpreter\n" + std::string(5000, '#'),
         "No such file or directory"},
        {"ends at once", "#!/bin/sh\nexit 3\n" + std::string(5000, '#'), "exit status 3"},
        {"killed at once", "#!/bin/sh\nkill -9 $$\n" + std::string(5000, '#'), "ended by signal 9"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        testing::LogCapture log;
        offer(r.program);
        auto s = settings();
        s.closeDelay = 20s;  // the wait ends as soon as the new process does
        const auto ms = run(s);
        EXPECT_EQ(errorOf(ms), "The new version didn\u2019t start; Vantrel kept this version.");
        const auto st = states(ms);
        ASSERT_GE(st.size(), 2u);
        // The page has already been told of the restart, so the error must follow that message and
        // take it back.
        EXPECT_EQ(st[st.size() - 2], "restarting");
        EXPECT_EQ(readAll(executable), oldProgram);
        // The kept program was moved back into place, not copied, so its second name is gone.
        EXPECT_FALSE(fs::exists(folder / "vantrel.old"));
        EXPECT_FALSE(fs::exists(folder / "vantrel.new"));
        EXPECT_EQ(closes, 0);
        const auto lines = log.lines();
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
            return l.starts_with("update: the new version did not start") && l.find(r.logged) != std::string::npos;
        })) << ::testing::PrintToString(lines);
        EXPECT_TRUE(std::ranges::find(lines, "update: kept 1.8") != lines.end());
    }
}

// The new file's mode is the replaced program's whatever the umask, and its owner
// can always run it.
TEST_F(UpdateRun, TheNewFileTakesTheOldProgramsPermissions) {
    struct row {
        mode_t umask, old, expected;
    };
    // In the last row 0640 gains the owner's execute bit, 0100, and becomes 0740. In the first, a
    // umask of 077 would cut a newly created file to 0700, so the mode has to be set explicitly.
    const row rows[] = {
        {077, 0755, 0755},  // a shared install stays usable by everyone
        {0111, 0755, 0755},  // a umask without execute bits
        {022, 0700, 0700},
        {0, 0640, 0740},  // the owner's execute bit is always set
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::oct << "umask " << r.umask << ", old " << r.old);
        TearDown();
        SetUp();
        offer(newProgram);
        fs::permissions(executable, static_cast<fs::perms>(r.old));
        // The umask belongs to the whole process, so it is put back right after the run, before an
        // assertion can leave the test.
        const mode_t before = ::umask(r.umask);
        const auto ms = run(settings());
        ::umask(before);
        ASSERT_EQ(states(ms).back(), "restarting") << errorOf(ms);
        struct stat st{};
        ASSERT_EQ(::stat(executable.c_str(), &st), 0);
        // Drops the file type from the mode and keeps the permission and special bits.
        EXPECT_EQ(st.st_mode & 07777, r.expected);
        EXPECT_EQ(readAll(executable), newProgram);
    }
}

// What a power loss needs: the download's bytes are on disk before any name
// points at it, and the folder's new entries before the restart.
TEST_F(UpdateRun, TheDownloadAndTheFolderAreSyncedInOrder) {
    offer(newProgram);
    // Device and inode identify the folder, so a sync can be matched to it from the descriptor
    // alone.
    struct stat folderStat{};
    ASSERT_EQ(::stat(folder.c_str(), &folderStat), 0);
    std::vector<std::string> events;
    std::vector<ino_t> syncedFiles;
    std::mutex eventsMu;
    // Syncs and swap steps go into one list under one lock, which is what makes their order
    // comparable.
    onSync = [&](int fd) {
        struct stat st{};
        ::fstat(fd, &st);
        std::lock_guard lock(eventsMu);
        if (S_ISDIR(st.st_mode)) {
            events.push_back(st.st_ino == folderStat.st_ino && st.st_dev == folderStat.st_dev ? "sync folder"
                                                                                            : "sync other folder");
        } else {
            events.push_back("sync file");
            syncedFiles.push_back(st.st_ino);
        }
        return ::fsync(fd);
    };
    onStep = [&](std::string_view step, Updater&) {
        std::lock_guard lock(eventsMu);
        events.emplace_back(step);
    };
    const auto ms = run(settings());
    ASSERT_EQ(states(ms).back(), "restarting") << errorOf(ms);
    // The old ".old" goes before the link, because a hard link can't replace an existing name. The
    // folder is synced once, after the swap, so that one sync covers all the new entries.
    EXPECT_EQ(events, (std::vector<std::string>{"sync file", "verified", "old-removed", "old-linked", "swapped",
                                                "sync folder", "synced"}));
    struct stat installed{};
    ASSERT_EQ(::stat(executable.c_str(), &installed), 0);
    // The same inode shows that the file synced was itself renamed into place. A copy made
    // afterwards would not have been synced.
    EXPECT_EQ(syncedFiles, std::vector<ino_t>{installed.st_ino});
}

// A manifest's member for this processor wins over the platform's plain one.
TEST_F(UpdateRun, TheOfferForThisProcessorIsPreferred) {
    // Both members carry the right digest for their own file, so either would install, and the
    // content tells which was chosen.
    std::string tampered = newProgram;
    tampered.back() = '!';
    site.set(manifestPath,
             sitePage{200, R"({"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":")" + sha256(tampered) +
                               R"("},"Linux-TestCPU":{"Version":"1.9","File":"vantrel-1.9-testcpu","Sha256":")" +
                               sha256(newProgram) + R"("}})"});
    site.set(downloadPath, sitePage{200, tampered});
    site.set("/app/downloads/vantrel-1.9-testcpu", sitePage{200, newProgram});
    auto s = settings();
    s.machine = "testcpu";
    const auto ms = run(s);
    ASSERT_EQ(states(ms).back(), "restarting") << errorOf(ms);
    EXPECT_EQ(readAll(executable), newProgram);
    // Another processor gets the plain member.
    TearDown();
    // The folder is new but the site still offers both members, so only the machine differs in the
    // second run.
    SetUp();
    s.machine = "othercpu";
    EXPECT_EQ(states(run(s)).back(), "restarting");
    EXPECT_EQ(readAll(executable), tampered);
}

TEST_F(UpdateRun, RequestsDuringARunAndAfterTheRestartAreDropped) {
    // A run held up in its download: further requests change nothing.
    offer(newProgram);
    // The site sends 1000 bytes and then holds still, which keeps the run busy until its limit of
    // one second ends it with an error.
    site.set(downloadPath, sitePage{200, newProgram, true, -1, 1000});
    auto s = settings();
    s.downloadLimit = 1s;
    auto ms = run(s, [&](Updater& u) {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            // Two messages are checking and downloading, so the run is then under way.
            return messages.size() >= 2;
        }));
        u.startUpdate();
        u.startUpdate();
    });
    EXPECT_EQ(states(ms), (std::vector<std::string>{"checking", "downloading", "error"}));
    const auto requests = site.requests();
    // A second run, at once or queued until after the error, would have asked for the manifest
    // again.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string(manifestPath)), 1);

    // After a restart this process is closing: no second run.
    offer(newProgram);
    ms = run(settings(), [&](Updater& u) {
        ASSERT_TRUE(eventually([&] { return closes == 1; }));
        u.startUpdate();
        // After a successful restart the flag stays up on purpose, and that is what drops the
        // request above.
        EXPECT_TRUE(u.running());
    });
    const auto st = states(ms);
    EXPECT_EQ(std::count(st.begin(), st.end(), "checking"), 1);
}

// Once the program has been moved aside, asking for the path again gives "vantrel.old". A second
// run that trusted that answer would install there and work with "vantrel.old.new", so the first
// path has to be kept.
TEST_F(UpdateRun, ASecondRunAfterAFailedRestartInstallsAtTheSamePath) {
    pathMovesAfterFirstAsk = true;
    const std::string notAProgram(5000, 'z');
    offer(notAProgram);
    const auto ms = run(settings(), [&](Updater& u) {
        // The first run must be over before the next request, or that request would be dropped.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return !messages.empty() && messages.back().value("state", "") == "error";
        }));
        // The page asks again, and the site now offers a program that starts.
        offer(newProgram);
        u.startUpdate();
        ASSERT_TRUE(eventually([&] { return closes == 1; }));
    });
    const auto st = states(ms);
    // One for the program that could not start and one for the program that did.
    EXPECT_EQ(std::count(st.begin(), st.end(), "restarting"), 2);
    EXPECT_EQ(readAll(executable), newProgram);
    // The first version was put back when the program that did not start went.
    EXPECT_EQ(readAll(folder / "vantrel.old"), oldProgram);
    EXPECT_FALSE(fs::exists(folder / "vantrel.old.new"));
    EXPECT_FALSE(fs::exists(folder / "vantrel.new"));
    // The start that failed left no process, so only the second is noted.
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(eventually([&] { return readAll(folder / "vantrel.args") != ""; }));
}

// Abandoning has to clean up at once, not when the run ends: both cases check the folder right
// after the call, while the run is still alive.
TEST_F(UpdateRun, AbandonedRunsLeaveNoNewFileAndSwapNothing) {
    struct row {
        const char* name;
        bool atVerified;  // abandoned once the download is verified, else while it is held
    };
    for (const row r : {row{"during the download", false}, row{"once verified", true}}) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        offer(newProgram);
        auto s = settings();
        if (!r.atVerified) {
            // Holds the download after 70000 bytes, so there is a partial file to abandon, and the
            // short limit lets the run end.
            site.set(downloadPath, sitePage{200, newProgram, true, -1, 70000});
            s.downloadLimit = 1s;
        }
        onStep = [&](std::string_view step, Updater& u) {
            if (!r.atVerified || step != "verified") return;
            ASSERT_TRUE(fs::exists(folder / "vantrel.new"));
            // Called from inside the run's own step, so abandon can't wait for the run to finish
            // without waiting for itself.
            u.abandon();
            EXPECT_FALSE(fs::exists(folder / "vantrel.new"));
        };
        const auto ms = run(s, [&](Updater& u) {
            if (r.atVerified) return;
            fs::path partial;
            ASSERT_TRUE(eventually([&] {
                partial = partialDownload();
                std::error_code ec;
                // On an error file_size returns the largest value and does not throw, so a file
                // that vanishes never matches 70000.
                return !partial.empty() && fs::file_size(partial, ec) == 70000;
            }));
            u.abandon();
            EXPECT_FALSE(fs::exists(partial));
            EXPECT_FALSE(fs::exists(folder / ".vantrel.update-lock"));
            // The process is ending: no further run starts.
            u.startUpdate();
        });
        const auto st = states(ms);
        // One check means that the request made after abandoning started nothing.
        EXPECT_EQ(std::count(st.begin(), st.end(), "checking"), 1);
        EXPECT_EQ(std::count(st.begin(), st.end(), "restarting"), 0);
        expectUntouched();
    }
}

// The folder's events are watched because a final look would miss a tampered file that stood under
// the real name for a moment and was then put back.
TEST_F(UpdateRun, ATamperedFileNeverTakesTheExecutablesPlace) {
    offer(newProgram);
    std::string tampered = newProgram;
    // Only the last byte differs, so the size is right and the fault shows once the whole file has
    // been read.
    tampered.back() = '!';
    site.set(downloadPath, sitePage{200, tampered});

    // Every change in the folder during the run, by name.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Opening and reading are left out, since only changes matter here.
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_ALL_EVENTS & ~(IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)),
              0);
    const auto ms = run(settings());
    EXPECT_EQ(errorOf(ms), "The download is damaged or incomplete. Try again.");
    std::vector<std::string> touched;
    alignas(inotify_event) char buffer[65536];
    // The watch does not block, so reading returns -1 once the queued events are used up.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(at);
            // Events on the folder itself carry no name and have length 0.
            if (e->len) touched.emplace_back(e->name);
            // Records vary in length: a fixed head, then the name with its padding, whose size is
            // len.
            at += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // Without events the loop below would pass without checking anything. The 19 characters it
    // asks for are the 13 of ".vantrel.new-" and six more.
    EXPECT_FALSE(touched.empty());
    // Only the run's own download and its lock file.
    for (const auto& name : touched)
        EXPECT_TRUE((name.starts_with(".vantrel.new-") && name.size() == 19) || name == ".vantrel.update-lock") << name;
    EXPECT_EQ(readAll(executable), oldProgram);
    EXPECT_FALSE(fs::exists(folder / "vantrel.new"));
}

}  // namespace
}  // namespace vantrel::update
