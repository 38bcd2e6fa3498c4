// Many threads firing page messages at random against a component with random
// delays: every request is answered at most once and never after a later
// "hello", nothing deadlocks, and no connection outlives the page that made it.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "base/ids.h"
#include "bluetooth_fixture.h"

namespace vantrel::testing {
namespace {

// Each thread has its own engine, because std::mt19937 must not be used by two threads at once and
// roll() is called from the workers, the radio and whichever thread runs the jitter. The seed
// comes from std::random_device, so a run can't be replayed.
std::mt19937& rng() {
    thread_local std::mt19937 r(std::random_device{}());
    return r;
}
// Under Wine, with mingw-w64's read-write lock (winpthreads, behind std::shared_mutex
// there), about 1 run in 6 saw answers cross a reload, which the bridge's own locks
// rule out; with a plain mutex in its place, none in 10. The Windows build hands
// requests over one at a time.
#ifdef _WIN32
using issueMutex = std::mutex;
using sharedIssue = std::unique_lock<std::mutex>;
#else
using issueMutex = std::shared_mutex;
using sharedIssue = std::shared_lock<std::shared_mutex>;
#endif

// Gives 0 to n - 1, so roll(3) can index a list of three. n must be above zero, since the modulo
// divides by it.
int roll(int n) { return static_cast<int>(rng()() % static_cast<unsigned>(n)); }

TEST(BluetoothStress, RandomTrafficKeepsAnswersAndLinksStraight) {
    const std::vector<ble::Address> addresses{0xA1B2C3D4E5F6, 0x0000000000AB, 0x112233445566};
    std::vector<std::string> ids;
    for (auto a : addresses) ids.push_back(deviceId(a));
    ids.push_back("a1:b2:c3:d4:e5:f6");  // not a device id

    auto owned = std::make_unique<FakeAdapter>();
    // The reference stays valid after the pointer is moved into newBluetooth, but only as long as
    // the component lives, so fake must not be touched once bt is gone.
    FakeAdapter& fake = *owned;
    for (auto a : addresses) fake.devices[a] = gimbalPeripheral();
    fake.devices[addresses[2]].connectError = timeoutOnConnect();
    fake.jitter = [] { std::this_thread::sleep_for(std::chrono::microseconds(roll(2000))); };

    // Requests are handed over under a shared lock and "hello" under an exclusive
    // one, so the test knows the generation of every request exactly.
    issueMutex issue;
    // Both are atomic because they are used outside any common exclusive lock: send reads testGen
    // without holding issue, and several holders of the shared lock may draw request numbers at
    // once.
    std::atomic<std::int64_t> testGen{0}, nextReq{0};
    // Guards genOf, answers, violations and okAnswers.
    std::mutex bookMu;
    std::map<std::int64_t, std::int64_t> genOf;
    std::map<std::int64_t, int> answers;
    std::vector<std::string> violations;
    int okAnswers = 0;

    auto send = [&](const Message& m) {
        if (m.value("t", "") != "res") return;
        // An answer without a number counts as -1. Requests are numbered from 1, so it is reported
        // as an answer to an unknown request.
        const auto req = m.value("req", std::int64_t(-1));
        std::lock_guard lock(bookMu);
        okAnswers += m.value("ok", false);
        if (++answers[req] > 1) violations.push_back("second answer to " + std::to_string(req));
        auto g = genOf.find(req);
        if (g == genOf.end())
            violations.push_back("answer to an unknown request " + std::to_string(req));
        else if (g->second != testGen.load())
            violations.push_back("answer to " + std::to_string(req) + " of an earlier page: " + m.dump());
    };
    bluetoothEnv env;
    env.log = [](std::string_view) {};
    auto bt = newBluetooth(send, std::move(owned), env);

    auto request = [&](Message m) {
        // Held until handle returns, so no hello can come between reading testGen and handing the
        // request over. Otherwise a request could be booked under one page and reach the bridge
        // under the next.
        sharedIssue lock(issue);
        const auto req = ++nextReq;
        {
            // The request is booked before it is handed over, as its answer may arrive before
            // handle returns. The block then frees bookMu, which send locks itself: an answer sent
            // from within handle would otherwise deadlock.
            std::lock_guard book(bookMu);
            genOf[req] = testGen.load();
        }
        m["req"] = req;
        bt->handle(m);
    };
    auto hello = [&] {
        std::unique_lock lock(issue);
        bt->handle(Message{{"t", "hello"}});
        // Counted after the bridge has taken the hello. Counting first would report an answer sent
        // just before the bridge changed pages, which is still allowed.
        ++testGen;
    };
    const std::vector<std::string> chrs{commandChr, statusChr, configChr};
    // Well-formed hex in both cases is mixed with an odd number of digits and with letters that
    // are not hex, so refused writes are part of the traffic.
    const std::vector<std::string> data{"01", "0A0b", "", "abc", "zz"};

    std::atomic<bool> workersDone{false};
    // The whole run sits in a task of its own so that the test thread can wait for it with a time
    // limit.
    auto run = std::async(std::launch::async, [&] {
        std::vector<std::thread> workers;
        for (int w = 0; w < 6; ++w)
            workers.emplace_back([&] {
                for (int i = 0; i < 300; ++i) {
                    const std::string& id = ids[roll(static_cast<int>(ids.size()))];
                    // One step in a hundred is a hello, about 18 in the 6 * 300 = 1800 steps. The
                    // values 1 to 99 are spread by pick % 20: 24 connects, 10 disconnects, 15 each
                    // of services, notify and scan, and 20 writes.
                    const int pick = roll(100);
                    if (pick < 1) {
                        hello();
                        continue;
                    }
                    switch (pick % 20) {
                        case 0: case 1: case 2: case 3: case 4:
                            request(Message{{"t", "connect"}, {"id", id}});
                            break;
                        case 5: case 6: {
                            // A disconnect has no request number and is not booked, so it bypasses
                            // request() and takes the shared lock here to stay clear of a hello.
                            // Scan below does the same.
                            sharedIssue lock(issue);
                            bt->handle(Message{{"t", "disconnect"}, {"id", id}});
                            break;
                        }
                        case 7: case 8: case 9:
                            request(Message{{"t", "services"}, {"id", id}});
                            break;
                        case 10: case 11: case 12: case 13:
                            request(Message{{"t", "write"}, {"id", id}, {"svc", controlSvc},
                                            {"chr", chrs[roll(3)]}, {"data", data[roll(5)]},
                                            {"response", roll(2) == 0}});
                            break;
                        case 14: case 15: case 16:
                            request(Message{{"t", "notify"}, {"id", id}, {"svc", controlSvc},
                                            {"chr", chrs[roll(3)]}, {"on", roll(3) != 0}});
                            break;
                        default: {
                            sharedIssue lock(issue);
                            bt->handle(Message{{"t", "scan"}, {"on", roll(2) == 0}});
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(roll(1500)));
                }
            });
        // The radio: links lost, values notified, advertisements heard.
        std::thread radio([&] {
            // The radio takes no issue lock, so its events may also fall in the middle of a hello.
            // It runs until the last worker has joined.
            while (!workersDone) {
                const auto a = addresses[roll(3)];
                switch (roll(3)) {
                    // About one round in thirty drops a link (1/3 * 1/10), rare enough for links
                    // to live long enough to be used.
                    case 0: if (roll(10) == 0) fake.dropLink(a); break;
                    case 1: fake.emitValue(FakeAdapter::charHandle(a, controlSvc, chrs[roll(3)]), {1, 2}); break;
                    default: fake.advertise(ble::advertisement{a, -50, roll(2) ? "Gimbal" : "", {}});
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200 + roll(800)));
            }
        });
        for (auto& w : workers) w.join();
        // Set only after the workers have joined, and before joining the radio, whose loop ends on
        // nothing else.
        workersDone = true;
        radio.join();

        // The last hello ends the last page, so the links it left must be closed too. Draining
        // here, inside the task, puts a hang in it under the time limit as well.
        hello();
        bt->drain();
    });
    if (run.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
        std::fprintf(stderr, "BluetoothStress: no progress within 3 minutes (deadlock?)\n");
        // Failing the test normally would not end it: the destructor of a future from std::async
        // waits for its task, which here may never finish.
        std::abort();
    }
    // Rethrows an exception that ended the task, which wait_for alone would not show.
    run.get();

    std::lock_guard lock(bookMu);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(violations.empty()) << violations.size() << " violations, first: " << violations.front();
    EXPECT_EQ(fake.openCount(), 0) << "a connection outlived its page";
    const auto view = bt->viewForTesting();
    EXPECT_EQ(view.links, 0u);
    EXPECT_EQ(view.connecting, 0u);
    EXPECT_FALSE(view.scanning);
    // Fewer answers than requests is no failure: the checks forbid a second or a late answer but
    // do not demand one for each request.
    std::printf("requests %lld, answered %zu (%d ok), pages %lld, writes %zu\n",
                static_cast<long long>(nextReq.load()), answers.size(), okAnswers,
                static_cast<long long>(testGen.load()), fake.writes.size());
}

}  // namespace
}  // namespace vantrel::testing
