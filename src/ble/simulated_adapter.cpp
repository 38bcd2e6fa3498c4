/*
 * Plays three camera gimbals in memory behind the Adapter interface, so that Bluetooth code can
 * run without a radio. SimulatedAdapter passes its calls to impl, which keeps gimbals, links, the
 * running scan and subscriptions under one mutex. Advertisements, echoes of written commands and
 * lost links are queued as tasks for one worker thread, whose callbacks run with that mutex
 * released. Text lines, from control() or a FIFO read by a second thread, switch the radio, move
 * gimbals in and out of range or start a flood of advertisements. enable() must succeed before
 * scan() or connect(), and a link must exist before services, values or descriptors can be used.
 */
#include "ble/simulated_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/file_descriptor.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace vantrel::ble {
namespace {

using clock = std::chrono::steady_clock;

// Each scan repeats its gimbal advertisements at this interval, counted from the end of one
// delivery to the next.
constexpr auto advertInterval = std::chrono::milliseconds(100);
constexpr auto connectDelay = std::chrono::milliseconds(60);
constexpr auto floodTick = std::chrono::milliseconds(10);
// Flood device n has the address floodBase + n. With at most 1 << 20 devices these stay clear of
// the gimbals' addresses, so connect() answers notFound for them.
constexpr Address floodBase = 0xF10000000000ULL;

// Strips white space at both ends without copying, so the result lives only as long as the text
// behind it. The casts matter because isspace is undefined for negative char values; text of
// spaces alone becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Handles name the gimbal: "sim/AA:BB:CC:DD:EE:FF" followed by the part.
std::string prefixOf(Address address) { return "sim/" + deviceId(address); }

// Inverse of prefixOf for any handle that starts with it. "sim/" takes 4 characters and the device
// id 17, so 21 is the shortest handle that can hold an address; what follows is left to the caller
// to check.
std::optional<Address> addressOf(std::string_view handle) {
    if (!handle.starts_with("sim/") || handle.size() < 21) return std::nullopt;
    return parseDeviceId(handle.substr(4, 17));
}

}  // namespace

// Lock order is mu before taskMu: several methods post while they hold mu. The worker therefore
// lets go of taskMu before it runs a task, since tasks take mu themselves.
struct SimulatedAdapter::impl {
    struct gimbal {
        Address address = 0;
        std::string name;
        int rssi = 0;
        bool inRange = true;
        std::vector<std::uint8_t> lastCommand{};  // what the status characteristic reads
        std::string description = "Last command";  // its user description
    };
    // One call of scan(). The caller's scan() and `scanning` own it, while queued tasks hold it
    // weakly, so a leftover task can tell that its scan is over. The flags are written under mu
    // and end the wait in scan().
    struct scanState {
        advertisementCallback callback;
        bool stopRequested = false;
        std::optional<error> endError;
    };

    // Constant after construction, so it is read without mu.
    const options opts;

    std::mutex mu;
    // Signalled after a change to closing, the radio, a gimbal's range or a scan's flags; scan()
    // and connect() wait on it and check their own conditions again.
    std::condition_variable changed;
    // Guarded by mu.
    std::vector<gimbal> gimbals;
    // Set by enable() and not cleared afterwards; until then scan() and connect() are refused.
    bool enabled = false;
    bool radioOn = true;
    bool closing = false;
    std::shared_ptr<scanState> scanning;
    // One gimbal may have several links at once, each with its own handle. isLive() asks whether
    // an address has at least one.
    std::map<std::string, Address> links;  // live connections by handle
    std::uint64_t nextHandle = 0;
    // Keyed by gimbal and characteristic UUID, not by link: links to the same gimbal share a
    // subscription, and a second one for the same characteristic replaces the first.
    std::map<std::pair<Address, std::string>, std::shared_ptr<valueCallback>> subscriptions;
    std::shared_ptr<connectHandler> handler;
    std::shared_ptr<radioHandler> radio;
    // A fixed seed makes the signal jitter draw from the same sequence of numbers in each run.
    std::minstd_rand random{42};
    // The "flood" control line's devices and rate; a new line ends the old flood.
    int floodDevices = 0;
    int floodRate = 0;
    std::uint64_t floodGeneration = 0;

    // The adapter's own thread: a queue of tasks by due time.
    std::mutex taskMu;
    std::condition_variable taskReady;
    // Tasks with equal due times keep the order they were posted in, which settle() relies on.
    std::multimap<clock::time_point, std::function<void()>> tasks;
    bool stopping = false;
    std::thread worker;
    std::thread::id workerId;

    // The control FIFO and the thread reading it.
    fileDescriptor controlFd;
    // A pipe whose only use is to wake the reader thread from poll() when the adapter is
    // destroyed.
    fileDescriptor wakeRead, wakeWrite;
    std::thread reader;

    explicit impl(options o) : opts(std::move(o)) {
        // Signal strengths fall by 9 for each gimbal: -48, -57 and -66. The list does not grow
        // after this, so pointers from find() stay valid for the adapter's lifetime.
        const char* names[] = {"Gimbal A", "Gimbal B", "Gimbal C"};
        for (int i = 0; i < 3; ++i)
            gimbals.push_back(gimbal{0xC0FFEE000001ULL + static_cast<Address>(i), names[i], -48 - 9 * i, true});
        worker = std::thread([this] {
            threads::nameThisThread("ble-sim");
            work();
        });
        // Stored before the control thread starts, because settle() compares against it to
        // recognise the worker.
        workerId = worker.get_id();
        if (!opts.controlPath.empty()) openControl();
    }

    // The order matters. The reader goes first, since a control line may still post tasks; then
    // waiting scans and connects are woken; the worker goes last. Tasks still queued by then are
    // dropped unrun. A callback on the worker must not destroy the adapter, as a thread cannot
    // join itself.
    ~impl() {
        if (reader.joinable()) {
            const char byte = 'x';
            // One byte makes the read end ready, and the reader returns as soon as it sees that.
            // The result is ignored on purpose; the cast only silences the unused warning.
            [[maybe_unused]] auto n = ::write(wakeWrite.fd, &byte, 1);
            reader.join();
        }
        {
            // Set under mu so that a scan or connect between checking its condition and going to
            // sleep cannot miss it.
            std::lock_guard lock(mu);
            closing = true;
        }
        changed.notify_all();
        {
            std::lock_guard lock(taskMu);
            stopping = true;
        }
        taskReady.notify_all();
        worker.join();
    }

    // ---- the adapter's thread ----

    void post(std::function<void()> fn, clock::duration delay = {}) {
        {
            // The due time is taken under taskMu, so tasks posted without a delay line up in the
            // order in which they got the lock.
            std::lock_guard lock(taskMu);
            tasks.emplace(clock::now() + delay, std::move(fn));
        }
        // Wakes the worker even if it is sleeping towards a later task, as the new one may be due
        // sooner.
        taskReady.notify_all();
    }

    // Runs one task at a time, earliest due first. After each wait it starts over from the top,
    // because a newer task may have moved to the front or the adapter may be stopping.
    void work() {
        std::unique_lock lock(taskMu);
        while (!stopping) {
            if (tasks.empty()) {
                taskReady.wait(lock);
                continue;
            }
            // Copied rather than referenced: the queue can change while the wait has the lock
            // released.
            const auto due = tasks.begin()->first;
            if (due > clock::now()) {
                taskReady.wait_until(lock, due);
                continue;
            }
            // Taken out of the queue before unlocking, since the task itself often posts its
            // successor.
            auto fn = std::move(tasks.begin()->second);
            tasks.erase(tasks.begin());
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    // Waits until everything posted so far has run: no callback of an ended
    // scan or subscription comes after this.
    void settle() {
        // On the worker the marker task could not run until the current task returned, so waiting
        // would hang. A callback that ends a subscription therefore gets no wait.
        if (std::this_thread::get_id() == workerId) return;
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        // The marker is due now, so it runs after all tasks already due. Tasks delayed to a later
        // time are not waited for; those of an ended scan find `scanning` changed and return
        // without calling back.
        post([done] { done->set_value(); });
        f.wait();
    }

    // ---- control ----

    void openControl() {
        const char* path = opts.controlPath.c_str();
        struct stat st{};
        if (::stat(path, &st) != 0) {
            // Only a missing path is created, readable and writable by the owner alone. Any
            // failure in this method is logged and leaves the adapter working without a FIFO, with
            // control() still usable.
            if (errno != ENOENT || ::mkfifo(path, 0600) != 0) {
                log::line("simulated Bluetooth: cannot make the control FIFO " + opts.controlPath + ": " +
                          std::strerror(errno));
                return;
            }
        } else if (!S_ISFIFO(st.st_mode)) {
            log::line("simulated Bluetooth: the control path is not a FIFO: " + opts.controlPath);
            return;
        }
        // Read and write: the FIFO then never reports an end when writers close.
        controlFd.fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        int pipeFds[2];
        if (controlFd.fd < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
            log::line("simulated Bluetooth: cannot open the control FIFO " + opts.controlPath + ": " +
                      std::strerror(errno));
            return;
        }
        wakeRead.fd = pipeFds[0];
        wakeWrite.fd = pipeFds[1];
        // Started only once both the FIFO and the wake pipe are open; the destructor takes a
        // joinable reader to mean that the pipe exists.
        reader = std::thread([this] {
            threads::nameThisThread("ble-sim-control");
            readControl();
        });
    }

    void readControl() {
        // Holds text not yet ended by a line feed, as a read can stop in mid-line. After "radio
        // off\nflo" the first line is carried out and "flo" waits for the rest.
        std::string pending;
        for (;;) {
            pollfd fds[2] = {{controlFd.fd, POLLIN, 0}, {wakeRead.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the FIFO, so shutting down wins over control lines that have not been
            // read yet.
            if (fds[1].revents) return;
            char buf[512];
            const auto n = ::read(controlFd.fd, buf, sizeof buf);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // A broken FIFO would wake poll for ever: stop listening.
                log::line("simulated Bluetooth: reading the control FIFO failed: " + std::string(std::strerror(errno)));
                return;
            }
            // The FIFO is non-blocking, so a wake-up with nothing to read gives EAGAIN, and the
            // loop simply polls again.
            if (n <= 0) continue;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!trim(line).empty() && !control(line))
                    log::line("simulated Bluetooth: unknown control line: " + std::string(trim(line)));
            }
            if (pending.size() > 4096) pending.clear();  // no line feed in sight: not ours
        }
    }

    gimbal* find(Address address) {
        for (auto& g : gimbals)
            if (g.address == address) return &g;
        return nullptr;
    }

    // Under mu: ends the links matching `which`, with their subscriptions; the
    // handler hears of them on the adapter's thread.
    template <class F>
    void dropLinks(F&& which) {
        // Collects the links first and reports them in one task, so the handler runs later, on the
        // worker and without mu.
        std::vector<device> lost;
        for (auto it = links.begin(); it != links.end();) {
            if (which(it->second)) {
                lost.push_back(device{it->second, it->first});
                // Has to come before the link is erased, because it still reads the address from
                // it. `which` sees only the address, so all links of a matching gimbal go together
                // and no subscription is left without one.
                std::erase_if(subscriptions, [&](const auto& s) { return s.first.first == it->second; });
                it = links.erase(it);
            } else {
                ++it;
            }
        }
        if (lost.empty()) return;
        // Takes the handler as it is now: if another is set before the task runs, this loss still
        // goes to the earlier one.
        post([h = handler, lost] {
            if (h && *h)
                for (const auto& dev : lost) (*h)(dev, false);
        });
    }

    // Under mu: the radio handler hears the radio's state on the adapter's thread.
    void tellRadio() {
        // The state is fixed when posted, so off followed quickly by on gives two reports in that
        // order.
        post([h = radio, state = radioOn ? radioState::on : radioState::off] {
            if (h && *h) (*h)(state);
        });
    }

    // Carries out one line: "radio on|off", "flood DEVICES RATE", "flood off", "in-range ID" or
    // "out-of-range ID". False means the line was not understood, or named no gimbal, and nothing
    // was changed.
    bool control(std::string_view line) {
        line = trim(line);
        const auto space = line.find(' ');
        const auto verb = line.substr(0, space);
        const auto arg = space == std::string_view::npos ? std::string_view{} : trim(line.substr(space + 1));
        {
            std::lock_guard lock(mu);
            if (verb == "radio" && (arg == "off" || arg == "on")) {
                // Only a real change is reported; repeating "radio on" is accepted silently.
                const bool was = radioOn;
                radioOn = arg == "on";
                if (radioOn != was) tellRadio();
                // Switching off fails the running scan and drops all links. Switching on again
                // restores neither, so the user must scan and connect anew.
                if (!radioOn) {
                    if (scanning && !scanning->endError)
                        scanning->endError = error{errorKind::notReady, 1, "scanning stopped: the radio is off (error code 1)"};
                    dropLinks([](Address) { return true; });
                }
            } else if (verb == "flood") {
                int devices = 0, rate = 0;
                if (arg != "off") {
                    // The trailing %c catches anything after the two numbers: "20 100" converts 2
                    // items and passes, "20 100 x" converts 3 and is refused. For "off" both
                    // numbers stay 0, and startFlood() then does nothing.
                    char extra = 0;
                    if (std::sscanf(std::string(arg).c_str(), "%d %d %c", &devices, &rate, &extra) != 2 ||
                        devices < 1 || devices > 1 << 20 || rate < 1 || rate > 1'000'000)
                        return false;
                }
                floodDevices = devices;
                floodRate = rate;
                // Makes the tasks of the earlier flood return at their next turn, so two floods do
                // not run side by side.
                ++floodGeneration;
                // A flood needs a scan to hear it. Without one the numbers are only kept, and the
                // next scan() starts the flood.
                if (scanning) startFlood(scanning);
            } else if (verb == "out-of-range" || verb == "in-range") {
                auto address = parseDeviceId(arg);
                gimbal* g = address ? find(*address) : nullptr;
                if (!g) return false;
                g->inRange = verb == "in-range";
                if (!g->inRange) dropLinks([a = *address](Address x) { return x == a; });
            } else {
                return false;
            }
        }
        // Wakes a scan the radio ended, and a connect() waiting for its gimbal to come back in
        // range or failing with the radio.
        changed.notify_all();
        return true;
    }

    // ---- operations ----

    bool isLive(Address address) {
        for (const auto& [h, a] : links)
            if (a == address) return true;
        return false;
    }

    // One round of gimbal advertisements, which then posts the next. The chain ends when its scan
    // is no longer the current one or the radio is off.
    void advertise(std::weak_ptr<scanState> weak) {
        std::vector<advertisement> heard;
        advertisementCallback cb;
        {
            std::lock_guard lock(mu);
            auto s = weak.lock();
            if (!s || scanning != s || !radioOn) return;
            std::uniform_int_distribution<int> jitter(-3, 3);
            for (const auto& g : gimbals)
                if (g.inRange) {
                    // The gimbal's number, 1 to 3, from the low end of its address: 0xC0FFEE000002
                    // gives 2 for Gimbal B. It is sent as the last manufacturer data byte.
                    const auto number = static_cast<std::uint8_t>(g.address - 0xC0FFEE000000ULL);
                    heard.push_back(advertisement{g.address, g.rssi + jitter(random), g.name, {gimbalService},
                                                  {{gimbalCompany, {0x56, 0x54, number}}}});
                }
            cb = s->callback;
        }
        // Called without mu, so the callback may call back into the adapter, for example
        // stopScan().
        for (const auto& adv : heard)
            if (cb) cb(adv);
        post([this, weak] { advertise(weak); }, advertInterval);
    }

    // Under mu: the flood's advertisements for this scan, from now on.
    void startFlood(const std::shared_ptr<scanState>& s) {
        // A rate of 0 means no flood is set.
        if (floodRate == 0) return;
        // Start time and generation are those of this moment, so a scan begun long after the
        // control line does not get a backlog.
        post([this, weak = std::weak_ptr(s), generation = floodGeneration, start = clock::now()] {
            flood(weak, generation, start, 0);
        });
    }

    // Every floodTick, the advertisements due since the flood started; a flood
    // that fell behind by over a second skips ahead rather than bursting.
    void flood(std::weak_ptr<scanState> weak, std::uint64_t generation, clock::time_point start, std::uint64_t sent) {
        std::vector<advertisement> heard;
        advertisementCallback cb;
        {
            std::lock_guard lock(mu);
            auto s = weak.lock();
            if (!s || scanning != s || generation != floodGeneration) return;
            // Counting from the start rather than per tick keeps the rate right when ticks run
            // late. At 250 a second, 2 are due after 10 ms and 5 after 20 ms, so the second tick
            // sends 3.
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(clock::now() - start).count() * floodRate);
            // With a rate of 100, sent 50 and due 200, the gap of 150 is more than a second's
            // worth, so sent jumps to 200 and this tick sends nothing.
            if (!radioOn || due - sent > static_cast<std::uint64_t>(floodRate)) sent = due;
            for (; sent < due; ++sent) {
                // Goes round the devices in turn: with 3 devices, sent values 3, 4 and 5 give
                // devices 0, 1 and 2 again.
                const auto n = static_cast<int>(sent % static_cast<std::uint64_t>(floodDevices));
                heard.push_back(advertisement{floodBase + static_cast<Address>(n), -60 - n % 30,
                                              "Flood " + std::to_string(n), {}});
            }
            cb = s->callback;
        }
        for (const auto& adv : heard)
            if (cb) cb(adv);
        post([this, weak, generation, start, sent] { flood(weak, generation, start, sent); }, floodTick);
    }

    // Blocks its caller until stopScan(), the radio going off or the adapter closing, while the
    // worker delivers the advertisements. Only one scan can run at a time.
    result<void> scan(advertisementCallback callback) {
        auto s = std::make_shared<scanState>();
        s->callback = std::move(callback);
        {
            std::unique_lock lock(mu);
            if (!enabled) return err("failed to start scanning: the adapter is not enabled");
            if (scanning) return err(errorKind::inProgress, "bluetooth: a scan is already in progress");
            if (!radioOn) return err(errorKind::notReady, "failed to start scanning: the radio is off (error code 1)", 1);
            scanning = s;
            post([this, weak = std::weak_ptr(s)] { advertise(weak); });
            startFlood(s);
            changed.wait(lock, [&] { return s->stopRequested || s->endError || closing; });
            // Cleared under the lock before settle(): from here a queued round finds its scan
            // gone, and settle() waits out one already calling back. The state can then be read
            // without mu.
            scanning.reset();
        }
        settle();
        // A requested stop wins when the radio went off as well.
        if (s->stopRequested) return {};
        if (s->endError) return std::unexpected(*s->endError);
        return err("scanning stopped: the adapter was closed");
    }

    // Only asks for the end and does not wait for it. Until the blocked scan() has woken and
    // cleared `scanning`, a new scan() still gets inProgress.
    result<void> stopScan() {
        {
            std::lock_guard lock(mu);
            if (!scanning) return err(errorKind::noScan, "bluetooth: there is no scan in progress");
            scanning->stopRequested = true;
        }
        changed.notify_all();
        return {};
    }

    result<device> connect(Address address, std::chrono::milliseconds timeout) {
        // Fixed once, so both waits below share the caller's time limit. A gimbal in range
        // connects even when the limit is shorter than connectDelay.
        const auto deadline = clock::now() + timeout;
        std::unique_lock lock(mu);
        if (!enabled) return err("error connecting to device: the adapter is not enabled");
        gimbal* g = find(address);
        if (!g || !radioOn) return err(errorKind::notFound, "device with the given address was not found");
        // A connection takes a moment; one out of range waits until it is back
        // or the time is up.
        changed.wait_until(lock, std::min(deadline, clock::now() + connectDelay), [&] { return closing; });
        // Returns at once when the gimbal is in range. The condition is also checked after the
        // time is up, so the lines below read the final state to choose the error.
        changed.wait_until(lock, deadline, [&] { return closing || !radioOn || g->inRange; });
        if (closing) return err("error connecting to device: the adapter was closed");
        if (!radioOn) return err("error connecting to device: the radio is off");
        if (!g->inRange) return err(errorKind::timedOut, "timeout on Connect");
        // The running number keeps handles unique across reconnections, for example
        // "sim/C0:FF:EE:00:00:01#1" and later "#2", so an old handle cannot pass for a new link.
        const std::string handle = prefixOf(address) + "#" + std::to_string(++nextHandle);
        links[handle] = address;
        return device{address, handle};
    }

    result<void> disconnect(const device& dev) {
        std::shared_ptr<connectHandler> h;
        {
            std::lock_guard lock(mu);
            auto it = links.find(dev.handle);
            // An unknown or already dropped link counts as success, and the handler does not hear
            // of it again.
            if (it == links.end()) return {};
            const Address address = it->second;
            links.erase(it);
            // Another link to the same gimbal keeps the shared subscriptions alive.
            if (!isLive(address))
                std::erase_if(subscriptions, [&](const auto& s) { return s.first.first == address; });
            h = handler;
        }
        // Unlike a lost link, this is reported on the caller's own thread, before disconnect()
        // returns, with mu released so that the handler may use the adapter.
        if (h && *h) (*h)(dev, false);
        return {};
    }

    result<bool> connected(const device& dev) {
        std::lock_guard lock(mu);
        return links.contains(dev.handle);
    }

    result<std::vector<service>> services(const device& dev) {
        std::lock_guard lock(mu);
        if (!links.contains(dev.handle)) return err("could not retrieve device services: the device is not connected");
        return std::vector<service>{service{gimbalService, prefixOf(dev.address) + "/service"}};
    }

    result<std::vector<characteristic>> characteristics(const service& svc) {
        auto address = addressOf(svc.handle);
        // Service handles name the gimbal, not the link, so one obtained earlier works again after
        // a reconnection.
        std::lock_guard lock(mu);
        if (!address || svc.handle != prefixOf(*address) + "/service" || !find(*address))
            return err("bluetooth: not a service of this adapter");
        if (!isLive(*address)) return err("bluetooth: the device is not connected");
        const auto prefix = prefixOf(*address) + "/";
        return std::vector<characteristic>{
            {commandCharacteristic, bitsOf(property::write), prefix + commandCharacteristic},
            {quickCommandCharacteristic, bitsOf(property::writeWithoutResponse), prefix + quickCommandCharacteristic},
            {notifyCharacteristic, bitsOf(property::notify), prefix + notifyCharacteristic},
            {indicateCharacteristic, bitsOf(property::indicate), prefix + indicateCharacteristic},
            {statusCharacteristic, bitsOf(property::read), prefix + statusCharacteristic},
        };
    }

    // The characteristic a handle names: its gimbal and UUID.
    std::optional<std::pair<Address, std::string>> target(const characteristic& chr) {
        // Splits "sim/ID/UUID": position 21 must hold the slash, and the UUID starts at 22. A link
        // handle has '#' there and is refused.
        auto address = addressOf(chr.handle);
        if (!address || chr.handle.size() < 22 || chr.handle[21] != '/') return std::nullopt;
        return std::pair{*address, chr.handle.substr(22)};
    }

    result<void> write(const characteristic& chr, std::span<const std::uint8_t> data, bool withResponse) {
        // Checked against the properties in the caller's characteristic, before looking at the
        // link, so an unsuitable one gets notSupported even when disconnected.
        if (withResponse && !hasProperty(chr.properties, property::write)) return err(errorKind::notSupported, "bluetooth: write not supported");
        if (!withResponse && !hasProperty(chr.properties, property::writeWithoutResponse))
            return err(errorKind::notSupported, "bluetooth: write without response not supported");
        auto t = target(chr);
        std::lock_guard lock(mu);
        if (!t || !radioOn || !isLive(t->first)) return err("bluetooth: write failed");
        if (t->second == commandCharacteristic || t->second == quickCommandCharacteristic) {
            // A live link implies a known gimbal, as connect() makes links only for those, so
            // find() cannot return null here.
            find(t->first)->lastCommand.assign(data.begin(), data.end());
            // The echo goes to whoever is subscribed when it is delivered.
            post([this, address = t->first, value = std::vector<std::uint8_t>(data.begin(), data.end())] {
                std::vector<std::shared_ptr<valueCallback>> targets;
                {
                    // Copies the shared callbacks under mu and calls them after, so one stays
                    // valid even if it is unsubscribed during delivery.
                    std::lock_guard lock(mu);
                    for (const char* uuid : {notifyCharacteristic, indicateCharacteristic}) {
                        auto it = subscriptions.find({address, uuid});
                        if (it != subscriptions.end()) targets.push_back(it->second);
                    }
                }
                for (const auto& cb : targets)
                    if (*cb) (*cb)(value);
            });
        }
        return {};
    }

    result<void> enableNotifications(const characteristic& chr, valueCallback callback) {
        auto t = target(chr);
        // An empty callback unsubscribes. It succeeds without a link or subscription, and settle()
        // makes sure an echo under way is finished; it runs outside mu because the tasks it waits
        // for take mu.
        if (!callback) {
            {
                std::lock_guard lock(mu);
                if (t) subscriptions.erase(*t);
            }
            settle();
            return {};
        }
        if (!hasProperty(chr.properties, property::notify) && !hasProperty(chr.properties, property::indicate)) return err(errorKind::notSupported, "bluetooth: notify or indicate not supported");
        std::lock_guard lock(mu);
        if (!t || !radioOn || !isLive(t->first)) return err("bluetooth: enable notifications failed");
        subscriptions[*t] = std::make_shared<valueCallback>(std::move(callback));
        return {};
    }

    result<std::vector<std::uint8_t>> read(const characteristic& chr) {
        if (!hasProperty(chr.properties, property::read)) return err(errorKind::notSupported, "bluetooth: read not supported");
        auto t = target(chr);
        std::lock_guard lock(mu);
        // Reads give the bytes last written to either command characteristic, or an empty value
        // before the first write.
        if (!t || t->second != statusCharacteristic || !radioOn || !isLive(t->first)) return err("bluetooth: read failed");
        return find(t->first)->lastCommand;
    }

    result<std::vector<descriptor>> descriptors(const characteristic& chr) {
        auto t = target(chr);
        std::lock_guard lock(mu);
        if (!t || !find(t->first)) return err("bluetooth: not a characteristic of this adapter");
        if (!isLive(t->first)) return err("bluetooth: the device is not connected");
        const std::string prefix = chr.handle + "/";
        if (t->second == notifyCharacteristic)
            return std::vector<descriptor>{{clientConfigurationDescriptor, prefix + clientConfigurationDescriptor}};
        if (t->second == statusCharacteristic)
            return std::vector<descriptor>{{userDescriptionDescriptor, prefix + userDescriptionDescriptor}};
        // The other characteristics, the indicating one included, list no descriptors.
        return std::vector<descriptor>{};
    }

    // The descriptor a handle names: its gimbal, characteristic and UUID.
    struct descriptorTarget {
        Address address = 0;
        std::string chr, uuid;
    };
    std::optional<descriptorTarget> target(const descriptor& desc) {
        // Reuses the characteristic split with a descriptor handle, "sim/ID/CHR/DESC": the
        // remainder is then "CHR/DESC", cut at its first slash below.
        auto t = target(characteristic{{}, 0, desc.handle});
        if (!t) return std::nullopt;
        const auto slash = t->second.find('/');
        if (slash == std::string::npos) return std::nullopt;
        return descriptorTarget{t->first, t->second.substr(0, slash), t->second.substr(slash + 1)};
    }

    result<std::vector<std::uint8_t>> readDescriptor(const descriptor& desc) {
        auto t = target(desc);
        std::lock_guard lock(mu);
        if (!t || !radioOn || !isLive(t->address)) return err("bluetooth: read failed");
        if (t->chr == notifyCharacteristic && t->uuid == clientConfigurationDescriptor) {
            // Derived from the subscriptions rather than stored: {1, 0}, the little-endian value
            // 1, while notifications are on, and {0, 0} otherwise.
            const bool on = subscriptions.contains({t->address, notifyCharacteristic});
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(on ? 1 : 0), 0};
        }
        if (t->chr == statusCharacteristic && t->uuid == userDescriptionDescriptor) {
            const std::string& text = find(t->address)->description;
            return std::vector<std::uint8_t>(text.begin(), text.end());
        }
        return err("bluetooth: read failed");
    }

    result<void> writeDescriptor(const descriptor& desc, std::span<const std::uint8_t> data) {
        auto t = target(desc);
        std::lock_guard lock(mu);
        if (!t || !radioOn || !isLive(t->address)) return err("bluetooth: write failed");
        // The configuration is the stack's own business: starting and stopping
        // notifications changes it.
        if (t->chr == notifyCharacteristic && t->uuid == clientConfigurationDescriptor)
            return err(errorKind::notPermitted, "bluetooth: write not permitted");
        if (t->chr == statusCharacteristic && t->uuid == userDescriptionDescriptor) {
            // 512 bytes are accepted and 513 refused, with the old description kept. The new text
            // lasts as long as the adapter, across reconnections.
            if (data.size() > 512) return err("bluetooth: write failed");
            find(t->address)->description.assign(data.begin(), data.end());
            return {};
        }
        return err("bluetooth: write failed");
    }
};

SimulatedAdapter::SimulatedAdapter() : SimulatedAdapter(options{}) {}
SimulatedAdapter::SimulatedAdapter(options opts) : d(std::make_unique<impl>(std::move(opts))) {}
// Defined here because unique_ptr needs the complete impl to destroy it, and that type exists only
// in this file.
SimulatedAdapter::~SimulatedAdapter() = default;

// Takes the same lines as the FIFO, on the caller's thread, and works without a control path.
bool SimulatedAdapter::control(std::string_view line) { return d->control(line); }

result<void> SimulatedAdapter::enable() {
    if (!d->opts.hasAdapter) return err(errorKind::notSupported, "bluetooth: no Bluetooth adapter found");
    std::lock_guard lock(d->mu);
    d->enabled = true;
    return {};
}

// Does not wait: losses already queued still go to the earlier handler, perhaps after this
// returns.
void SimulatedAdapter::setConnectHandler(connectHandler handler) {
    std::lock_guard lock(d->mu);
    d->handler = std::make_shared<connectHandler>(std::move(handler));
}

void SimulatedAdapter::setRadioHandler(radioHandler handler) {
    {
        std::lock_guard lock(d->mu);
        d->radio = std::make_shared<radioHandler>(std::move(handler));
        // The new handler hears the current state at once, without waiting for a change. Setting
        // it and posting under one lock keeps a radio change from slipping in between.
        d->tellRadio();
    }
    // Reports made for the earlier handler have been made when this returns.
    d->settle();
}

result<void> SimulatedAdapter::scan(advertisementCallback callback) { return d->scan(std::move(callback)); }
result<void> SimulatedAdapter::stopScan() { return d->stopScan(); }
result<device> SimulatedAdapter::connect(Address address, std::chrono::milliseconds timeout) {
    return d->connect(address, timeout);
}
result<void> SimulatedAdapter::disconnect(const device& dev) { return d->disconnect(dev); }
result<bool> SimulatedAdapter::connected(const device& dev) { return d->connected(dev); }
result<std::vector<service>> SimulatedAdapter::services(const device& dev) { return d->services(dev); }
result<std::vector<characteristic>> SimulatedAdapter::characteristics(const service& svc) {
    return d->characteristics(svc);
}
result<void> SimulatedAdapter::write(const characteristic& chr, std::span<const std::uint8_t> data,
                                     bool withResponse) {
    return d->write(chr, data, withResponse);
}
result<void> SimulatedAdapter::enableNotifications(const characteristic& chr, valueCallback callback) {
    return d->enableNotifications(chr, std::move(callback));
}

result<std::vector<std::uint8_t>> SimulatedAdapter::read(const characteristic& chr) { return d->read(chr); }
result<std::vector<descriptor>> SimulatedAdapter::descriptors(const characteristic& chr) {
    return d->descriptors(chr);
}
result<std::vector<std::uint8_t>> SimulatedAdapter::readDescriptor(const descriptor& desc) {
    return d->readDescriptor(desc);
}
result<void> SimulatedAdapter::writeDescriptor(const descriptor& desc, std::span<const std::uint8_t> data) {
    return d->writeDescriptor(desc, data);
}

std::unique_ptr<Adapter> newSimulatedAdapter() {
    SimulatedAdapter::options opts;
    const char* mode = std::getenv("VANTREL_SIMULATED_BLUETOOTH");
    // Only the exact value "no-adapter" makes enable() fail with notSupported; unset or any other
    // text gives a working adapter.
    opts.hasAdapter = !(mode && std::string_view(mode) == "no-adapter");
    if (const char* path = std::getenv("VANTREL_SIMULATED_BLUETOOTH_CONTROL")) opts.controlPath = path;
    return std::make_unique<SimulatedAdapter>(std::move(opts));
}

}  // namespace vantrel::ble
