// Soak runs of the Bluetooth path: page messages in through the page bridge, the
// real Bluetooth bridge, and a radio at the bottom; messages out through the
// bridge's queue to a UI thread that delivers them on a 10 ms timer, as the page
// would see them.
//
//   bluetooth_soak flood SECONDS DEVICES PER_SECOND
//     The scripted radio hears PER_SECOND advertisements from DEVICES devices while
//     the page scans. Checks: delivering to the page never holds the UI thread
//     more than 100 ms (its 10 ms timer's lateness is printed too, but it also
//     counts the machine's own scheduling, so it is no check), resident memory does not grow after the first sixth of the run
//     (10 s of a 60 s run), and no device is passed on more often than every 300 ms.
//   bluetooth_soak churn CYCLES
//     Against the simulated radio: connect, services, notify, write (and its
//     value), disconnect, page reload, CYCLES times. Checks: no link left, and
//     the same number of threads (less those waiting on the thread shelf) and
//     file descriptors as after the first cycle.
//
// Prints one line of figures; exits 1 when a check fails.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_shelf.h"
#include "ble/simulated_adapter.h"
#include "bluetooth_bridge/bluetooth.h"
#include "fake_adapter.h"
#include "main/page_bridge.h"

using namespace vantrel;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

const std::string pageAddress = "https://vantrel.app/";

long residentKiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int entries(const char* folder) {
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
int openFiles() { return entries("/proc/self/fd") - 1; }  // less the one listing it
// The process's threads, less those the thread shelf keeps waiting for work
// (at most threads::idleKept): a thread leaked by a task shows here.
int threads() { return entries("/proc/self/task") - threads::countForTesting().waiting; }

// What the Bluetooth bridge sent the page, with when.
struct outbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Message> sent;
    std::map<std::string, std::vector<clk::time_point>> advs;  // by device id

    void add(const Message& message) {
        {
            std::lock_guard lock(m);
            if (json::text(message, "t") == "adv") advs[json::text(message, "id")].push_back(clk::now());
            else sent.push_back(message);
        }
        cv.notify_all();
    }
    // The first message of kind t (and request req, when given) after index from.
    std::optional<Message> await(const std::string& t, std::int64_t req, std::size_t from,
                                 std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(m);
        std::optional<Message> found;
        cv.wait_for(lock, bound, [&] {
            for (std::size_t i = from; i < sent.size(); ++i)
                if (json::text(sent[i], "t") == t && (req < 0 || json::integer(sent[i], "req") == req)) {
                    found = sent[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::size_t size() {
        std::lock_guard lock(m);
        return sent.size();
    }
    void clear() {
        std::lock_guard lock(m);
        sent.clear();
    }
};

// The page bridge with a UI thread that delivers on a 10 ms timer and notes
// how late each tick ran.
struct pageSide {
    outbox out;
    std::unique_ptr<Bluetooth> bt;
    std::unique_ptr<PageBridge> bridge;
    std::atomic<bool> woken{false};
    std::atomic<bool> stopping{false};
    std::atomic<long long> worstStallUs{0};
    std::atomic<long long> worstFlushUs{0};
    std::atomic<long long> delivered{0};
    std::thread ui;

    explicit pageSide(std::unique_ptr<ble::Adapter> adapter) {
        pageBridgeHooks hooks;
        hooks.wake = [this] { woken = true; };
        hooks.ready = [] { return true; };
        hooks.executeScript = [this](const std::string& script) { delivered += script.size(); };
        hooks.bluetooth = [this](const Message& message) { bt->handle(message); };
        bridge = std::make_unique<PageBridge>(*parseUrl(pageAddress), hooks);
        bluetoothEnv env;
        env.log = [](std::string_view) {};
        bt = newBluetooth(
            [this](const Message& message) {
                out.add(message);
                bridge->send(message);
            },
            std::move(adapter), env);
        ui = std::thread([this] {
            auto due = clk::now() + 10ms;
            while (!stopping) {
                std::this_thread::sleep_until(due);
                const auto late = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - due).count();
                worstStallUs = std::max<long long>(worstStallUs, late);
                if (woken.exchange(false)) {
                    const auto began = clk::now();
                    bridge->flush();
                    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - began).count();
                    worstFlushUs = std::max<long long>(worstFlushUs, took);
                }
                due += 10ms;
                if (due < clk::now()) due = clk::now() + 10ms;  // a stall counts once
            }
        });
    }
    ~pageSide() { finish(); }
    void finish() {
        if (!bt) return;
        bt.reset();
        stopping = true;
        ui.join();
    }
    // Posted by the page, on the UI thread in the application; here from the driver.
    void post(const Message& message) { bridge->onMessage(json::encode(message).value(), pageAddress); }
};

int flood(int seconds, int devices, int perSecond) {
    auto owned = std::make_unique<testing::FakeAdapter>();
    auto& radio = *owned;
    pageSide page(std::move(owned));
    page.post(Message{{"t", "hello"}});
    page.post(Message{{"t", "scan"}, {"on", true}});
    if (!radio.waitFor([&] { return radio.scanActive; })) {
        std::puts("flood: the scan never started");
        return 1;
    }
    const auto start = clk::now();
    const auto settle = start + std::chrono::seconds(seconds) / 6;
    const auto end = start + std::chrono::seconds(seconds);
    const auto gap = std::chrono::nanoseconds(1'000'000'000LL / perSecond);
    long rssSettled = -1;
    long long heard = 0;
    for (auto due = start; due < end; due += gap, ++heard) {
        std::this_thread::sleep_until(due);
        const int n = static_cast<int>(heard % devices);
        radio.advertise(ble::advertisement{0x100000000000ULL + static_cast<ble::Address>(n), -40 - n % 50,
                                           "Device " + std::to_string(n),
                                           {"0000fff0-0000-1000-8000-00805f9b34fb"}});
        if (rssSettled < 0 && clk::now() >= settle) rssSettled = residentKiB();
    }
    const long rssEnd = residentKiB();
    page.post(Message{{"t", "scan"}, {"on", false}});
    page.finish();

    // Per device: the shortest gap between two advertisements passed on. The
    // bridge reads its clock before sending, so a little scheduling slack is allowed.
    auto shortest = std::chrono::milliseconds::max();
    long long passed = 0;
    for (auto& [id, times] : page.out.advs) {
        passed += static_cast<long long>(times.size());
        for (std::size_t i = 1; i < times.size(); ++i)
            shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
    }
    const long grownKiB = rssEnd - rssSettled;
    const long long stallMs = page.worstStallUs / 1000;
    const long long flushMs = page.worstFlushUs / 1000;
    std::printf("flood: %lld advertisements heard from %d devices in %d s, %lld passed on (%zu devices); "
                "shortest per-device gap %lld ms; longest delivery %lld ms; worst UI timer lateness %lld ms; RSS %ld KiB after %.1f s, "
                "%ld KiB at the end (%+ld KiB)\n",
                heard, devices, seconds, passed, page.out.advs.size(),
                shortest == std::chrono::milliseconds::max() ? -1LL : static_cast<long long>(shortest.count()),
                flushMs, stallMs, rssSettled, seconds / 6.0, rssEnd, grownKiB);
    bool ok = true;
    auto check = [&](bool holds, const char* failure) {
        if (!holds) std::printf("flood: FAILED: %s\n", failure);
        ok = ok && holds;
    };
    check(shortest >= 290ms, "a device was passed on within 300 ms");
    check(flushMs <= 100, "delivering to the page held the UI thread more than 100 ms");
    check(grownKiB <= 1024, "memory grew after settling");
    check(static_cast<int>(page.out.advs.size()) == devices, "a device was never passed on");
    return ok ? 0 : 1;
}

int churn(int cycles) {
    pageSide page(std::make_unique<ble::SimulatedAdapter>());
    const std::string id = "C0:FF:EE:00:00:01";
    const std::string svc = ble::SimulatedAdapter::gimbalService;
    std::int64_t req = 0;
    int fdsBefore = 0, threadsBefore = 0;
    long rssBefore = 0;
    auto fail = [&](int cycle, const std::string& what) {
        std::printf("churn: FAILED in cycle %d: %s\n", cycle, what.c_str());
        return 1;
    };
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        page.out.clear();  // only this cycle's messages are kept
        std::size_t mark = 0;
        page.post(Message{{"t", "hello"}});
        page.post(Message{{"t", "connect"}, {"req", ++req}, {"id", id}});
        if (auto r = page.out.await("res", req, mark); !r || !json::isTrue(*r, "ok")) return fail(cycle, "connect");
        page.post(Message{{"t", "services"}, {"req", ++req}, {"id", id}});
        if (auto r = page.out.await("res", req, mark); !r || !json::isTrue(*r, "ok")) return fail(cycle, "services");
        page.post(Message{{"t", "notify"}, {"req", ++req}, {"id", id}, {"svc", svc},
                          {"chr", ble::SimulatedAdapter::notifyCharacteristic}, {"on", true}});
        if (auto r = page.out.await("res", req, mark); !r || !json::isTrue(*r, "ok")) return fail(cycle, "notify");
        mark = page.out.size();
        page.post(Message{{"t", "write"}, {"req", ++req}, {"id", id}, {"svc", svc},
                          {"chr", ble::SimulatedAdapter::commandCharacteristic}, {"data", "0102"}, {"response", true}});
        if (auto r = page.out.await("res", req, mark); !r || !json::isTrue(*r, "ok")) return fail(cycle, "write");
        if (!page.out.await("value", -1, mark)) return fail(cycle, "the written value never came back");
        page.post(Message{{"t", "disconnect"}, {"id", id}});
        if (cycle == 1) {
            std::this_thread::sleep_for(200ms);  // the first cycle's tasks end
            fdsBefore = openFiles();
            threadsBefore = threads();
            rssBefore = residentKiB();
        }
    }
    page.post(Message{{"t", "hello"}});
    // Tasks of the last cycle end on their own; wait for them, bounded.
    const auto deadline = clk::now() + 5s;
    while (clk::now() < deadline && (threads() > threadsBefore || openFiles() > fdsBefore))
        std::this_thread::sleep_for(20ms);
    std::size_t links;
    {
        const auto view = page.bt->viewForTesting();
        links = view.links + view.connecting;
    }
    const int fdsAfter = openFiles(), threadsAfter = threads();
    std::printf("churn: %d cycles; links left %zu; file descriptors %d -> %d; threads %d -> %d; RSS %ld -> %ld KiB\n",
                cycles, links, fdsBefore, fdsAfter, threadsBefore, threadsAfter, rssBefore, residentKiB());
    page.finish();
    if (links) return fail(cycles, "links left");
    if (fdsAfter > fdsBefore) return fail(cycles, "file descriptors leaked");
    if (threadsAfter > threadsBefore) return fail(cycles, "threads leaked");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode == "flood") return flood(std::max(arg(2, 60), 1), std::max(arg(3, 200), 1), std::max(arg(4, 1000), 1));
    if (mode == "churn") return churn(std::max(arg(2, 500), 1));
    std::fprintf(stderr, "usage: %s flood [SECONDS DEVICES PER_SECOND] | churn [CYCLES]\n", argv[0]);
    return 2;
}
