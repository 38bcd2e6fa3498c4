/*
 * Serves a page's Bluetooth LE requests by driving a ble::Adapter: handle dispatches a message,
 * work that can block runs as a task, and results go back through send. The mutex mu guards the
 * link and connect tables, the scan flags and the page generation, while a link's own op lets one
 * GATT operation at a time use that link. A request carries the generation it arrived in, and its
 * answer is dropped once reset has begun a new one. Scans and connects first wait for start-up to
 * open ready. Services must be listed before a write or notify, because the listing fills the
 * table those look in.
 */
#include "bluetooth/bluetooth.h"

#include <charconv>
#include <regex>
#include <utility>

#include "base/ids.h"
#include "base/log.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The digit run has no length limit, so stateForScanError has to cope with numbers too large for
// its integer.
const std::regex errorCodePattern(R"(error code (\d+))");

// 16000 units of 0.625 ms: 10 seconds.
constexpr auto connectTimeout =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(16000 * 625));
// Shortest gap between two advertisements of one device that are passed to the page.
constexpr auto advInterval = 300ms;
// A scan failing sooner than this shows its error as the Bluetooth state; a later failure is
// logged and retried.
constexpr auto quickFailure = 1s;
// A scan still running after this long counts as proof that the radio is on. It is longer than
// quickFailure, so a scan that fails quickly is over before "on" would be reported.
constexpr auto scanOnAfter = 1500ms;
constexpr auto scanRetryPause = 3s;
constexpr auto stopRetryPause = 100ms;
// With stopRetryPause between attempts, 30 attempts span 29 pauses, about 2.9 seconds.
constexpr int stopAttempts = 30;
constexpr auto shutdownWait = 1s;

// Also the answer when a link is up but the service and characteristic asked for are not in its
// table.
const std::string notConnected = "GATT Server is disconnected.";

// The Bluetooth state a failed scan shows, from the system's BluetoothError code
// in its text.
std::string stateForScanError(const std::string& text) {
    // The match points into text, which must therefore outlive it; the digits are copied out
    // below.
    std::smatch match;
    if (!std::regex_search(text, match, errorCodePattern)) return "unknown";
    const std::string digits = match[1].str();
    unsigned long long code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // A number too large for the integer sets ec and gives "unknown" instead of a wrapped value
    // that might hit a case below.
    if (ec != std::errc() || end != digits.data() + digits.size()) return "unknown";
    // For example, a text with "error code 1" gives "off" and one with "error code 7" gives
    // "unauthorized".
    switch (code) {
        case 1: return "off";
        case 5: case 7: case 8: return "unauthorized";
        case 6: case 9: return "unsupported";
        default: return "unknown";
    }
}

// Tests the mask bit by bit, so a characteristic with just read and notify set gives true for
// those two names and false for the other five.
Message propsOf(std::uint8_t p) {
    return Message{
        {"broadcast", (p & ble::broadcast) != 0},
        {"read", (p & ble::read) != 0},
        {"writeWithoutResponse", (p & ble::writeWithoutResponse) != 0},
        {"write", (p & ble::write) != 0},
        {"notify", (p & ble::notify) != 0},
        {"indicate", (p & ble::indicate) != 0},
        {"authenticatedSignedWrites", (p & ble::authenticatedSignedWrites) != 0},
    };
}

// Falls back to the text as it came when uuidText can't convert it, so a service or characteristic
// still has a key to be found by. Advertised UUIDs are treated differently: advert leaves out
// those that don't convert.
std::string uuidOf(const std::string& uuid) { return uuidText(uuid).value_or(uuid); }

}  // namespace

// ---- link --------------------------------------------------------------------

void link::close(ble::Adapter& adapter) {
    // Waits for an operation in progress on this link to finish. Clearing up under the same lock
    // makes operations queued behind it fail, and makes a second close do nothing.
    std::lock_guard hold(op);
    if (!up) return;
    up = false;
    (void)adapter.disconnect(dev);
}

// ---- core --------------------------------------------------------------------

std::unique_ptr<Bluetooth> newBluetooth(sendFunction send, std::unique_ptr<ble::Adapter> adapter,
                                        bluetoothEnv env) {
    // The fields are filled before the start-up task begins, since that task reads them from
    // another thread.
    auto bt = std::make_unique<Bluetooth>();
    bt->send = std::move(send);
    bt->adapter = std::move(adapter);
    bt->env = std::move(env);
    Bluetooth* self = bt.get();
    if (!bt->tasks.start([self] { self->startUp(); })) {
        // No thread for the start-up task: the bridge works as if enable had failed.
        bt->enableErr = failure{"no thread for the Bluetooth start-up"};
        // Stored after enableErr and before ready opens: whoever sees the flag through an acquire
        // load also sees the error text.
        bt->enableFailed.store(true, std::memory_order_release);
        bt->logLine("Bluetooth: " + bt->enableErr->text);
        bt->ready.open();
    }
    // Enabling may still be under way here; work that needs its outcome waits on ready.
    return bt;
}

// Tasks hold a bare this, so they have to end before the members are destroyed.
Bluetooth::~Bluetooth() { drain(); }

void Bluetooth::startUp() {
    if (auto enabled = adapter->enable(); !enabled) {
        enableErr = enabled.error();
        enableFailed.store(true, std::memory_order_release);
        logLine("Bluetooth: " + enabled.error().text);
    }
    // Installed before ready opens, so that no connect can make a link whose loss would go
    // unheard.
    adapter->setConnectHandler(
        [this](const ble::device& dev, bool connected) { linkChanged(dev, connected); });
    // Opened after a failure too, as waiters would otherwise hang; they check enableFailed next.
    ready.open();
    // This thread stays for the life of the bridge: the component was enabled on it.
    tasks.waitForStop();
}

void Bluetooth::drain() {
    // Must come before the loop: scanLoop looks at tasks.stopping() before starting another scan,
    // and without it would go on while wantScan is set.
    tasks.stop();
    // A scan blocks in the component until stopped; the scan task then sees the
    // stop and ends.
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (!scanning) break;
        }
        // Repeated until scanning clears, because scanLoop may have passed its stop check without
        // having entered the component's scan yet. Before ready opens, the loop is still waiting
        // and there is no scan to stop. The lock is released by now, since scanLoop needs it to
        // clear the flag.
        if (ready.isOpen()) (void)adapter->stopScan();
        std::this_thread::sleep_for(5ms);
    }
    tasks.join();
}

// On false, fn will not run, so a caller that changed state in advance has to undo it, as setScan
// does with scanning.
bool Bluetooth::startTask(std::function<void()> fn) {
    if (tasks.start(std::move(fn))) return true;
    logLine("Bluetooth: no thread for a task");
    return false;
}

// The clock behind the advertisement gap and the quick-failure test; env.now can replace it.
std::chrono::steady_clock::time_point Bluetooth::now() {
    return env.now ? env.now() : std::chrono::steady_clock::now();
}

void Bluetooth::logLine(const std::string& text) {
    if (env.log)
        env.log(text);
    else
        log::line(text);
}

void Bluetooth::handle(const Message& message) {
    if (!message.is_object()) return;
    const std::int64_t req = json::integer(message, "req");
    const std::string id = json::text(message, "id");
    std::int64_t g;
    {
        std::lock_guard lock(mu);
        // Taken on arrival, not when the task gets to run: a reset in between must make the
        // request stale.
        g = gen;
    }
    const std::string t = json::text(message, "t");
    if (t == "hello") {
        reset();
    } else if (t == "scan") {
        setScan(json::boolean(message, "on"));
    } else if (t == "connect") {
        startTask([this, id, req, g] { connect(id, req, g); });
    } else if (t == "disconnect") {
        disconnect(id);
    } else if (t == "services") {
        startTask([this, id, req, g] { services(id, req, g); });
    } else if (t == "write") {
        // The lambda copies the message, as the reference passed to handle need not last until the
        // task runs.
        startTask([this, message, req, g] { write(message, req, g); });
    } else if (t == "notify") {
        startTask([this, message, req, g] { notify(message, req, g); });
    }
}

void Bluetooth::answer(std::int64_t g, const Message& message) {
    // Held across both the check and the send, while reset needs the same mutex to raise gen. An
    // answer therefore goes out before the generation changes or not at all. The lock order is
    // answerMu, then mu, so callers must not hold mu.
    std::lock_guard out(answerMu);
    {
        std::lock_guard lock(mu);
        if (gen != g) return;
    }
    send(message);
}

void Bluetooth::reply(std::int64_t g, std::int64_t req, const Message& extra) {
    Message m{{"t", "res"}, {"req", req}, {"ok", true}};
    // Fields of extra are merged into the answer and would replace t, req or ok if they had the
    // same names.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) m[key] = value;
    answer(g, m);
}

void Bluetooth::fail(std::int64_t g, std::int64_t req, const std::string& text) {
    answer(g, Message{{"t", "res"}, {"req", req}, {"ok", false}, {"error", text}});
}

void Bluetooth::setState(const std::string& s) {
    bool changed;
    {
        std::lock_guard lock(mu);
        changed = state != s;
        state = s;
    }
    // Sent after mu is released, and just on a change: two "on" reports in a row give the page one
    // message.
    if (changed) send(Message{{"t", "state"}, {"state", s}});
}

void Bluetooth::reset() {
    std::map<std::string, std::shared_ptr<link>> taken;
    bool wasScanning;
    std::string noted;
    {
        std::lock_guard out(answerMu);
        std::lock_guard lock(mu);
        // From here, answers to the former page's requests are dropped. The known device names are
        // kept, so the new page can still be given them.
        ++gen;
        wantScan = false;
        taken.swap(links);
        wasScanning = scanning;
        // The adapter's connect can't be called back from here. Its task finds done set when it
        // returns, and disconnects the device instead of adding a link.
        for (auto& [id, a] : connecting) a->done = true;
        connecting.clear();
        noted = state;
    }
    if (wasScanning) startTask([this] { stopScan(); });
    // One task per link, as close may wait for an operation in progress.
    for (auto& [id, l] : taken) startTask([this, l] { l->close(*adapter); });
    const bool failed = enableFailed.load(std::memory_order_acquire);
    // A newly loaded page knows no state yet, so it is sent even when unchanged.
    send(Message{{"t", "state"}, {"state", failed ? std::string("unsupported") : noted}});
}

void Bluetooth::shutdown() {
    std::map<std::string, std::shared_ptr<link>> taken;
    {
        std::lock_guard lock(mu);
        taken.swap(links);
    }
    // Shared with the task, which may still be closing links after the wait below has run out.
    auto done = std::make_shared<oneShot>();
    const bool started = startTask([this, taken, done] {
        for (auto& [id, l] : taken) l->close(*adapter);
        done->open();
    });
    // The limit covers all the links together, since one task closes them in turn. Without a task
    // nothing would open done, so there is no wait.
    if (started) done->waitFor(shutdownWait);
}

// ---- scanning ----------------------------------------------------------------

void Bluetooth::setScan(bool on) {
    bool start, stop;
    {
        std::lock_guard lock(mu);
        wantScan = on;
        start = on && !scanning;
        // Set under the lock, before the task exists, so that a second "on" can't start a second
        // loop. If the page switches off and on again while the loop still runs, just wantScan
        // changes and that loop carries on.
        if (start) scanning = true;
        stop = !on && scanning;
    }
    if (start && !startTask([this] { scanLoop(); })) {
        std::lock_guard lock(mu);
        scanning = false;
    }
    if (stop) startTask([this] { stopScan(); });
}

void Bluetooth::scanLoop() {
    ready.wait();
    const bool failed = enableFailed.load(std::memory_order_acquire);
    for (;;) {
        {
            std::lock_guard lock(mu);
            // Checking wantScan and clearing scanning form one locked step. A concurrent
            // setScan(true) is thus either seen here or finds scanning false and starts a new
            // loop; it can't fall between the two.
            if (!wantScan || failed || tasks.stopping()) {
                scanning = false;
                break;
            }
        }
        const auto started = now();
        auto timer = std::make_shared<oneShot>();  // opened to cancel
        startTask([this, timer] {
            // A true result means the scan ended first and opened the timer; running out of time
            // means it is still going.
            if (!timer->waitFor(scanOnAfter)) setState("on");
        });
        // Blocks until the scan is stopped or fails, with advertisements arriving through advert
        // meanwhile.
        auto scanned = adapter->scan([this](const ble::advertisement& a) { advert(a); });
        timer->open();
        // Ended without an error; the check at the top decides whether to scan again.
        if (scanned) continue;
        const std::string& text = scanned.error().text;
        logLine("Bluetooth scan: " + text);
        const std::string s = stateForScanError(text);
        // For example, "error code 1" after 0.2 seconds shows "off", while the same error after 5
        // seconds leaves the state alone. Both are retried after scanRetryPause.
        if (now() - started < quickFailure) setState(s);
        tasks.pause(scanRetryPause);
    }
    if (failed) setState("unsupported");
}

void Bluetooth::stopScan() {
    for (int attempt = 1; attempt <= stopAttempts; ++attempt) {
        {
            std::lock_guard lock(mu);
            // Nothing is left to do if the loop has ended, or if the page wants the scan again.
            if (!scanning || wantScan) return;
        }
        // Can fail when the loop has set scanning but the component has not begun its scan, hence
        // the retries.
        if (adapter->stopScan()) return;
        if (attempt == stopAttempts || !tasks.pause(stopRetryPause)) return;
    }
}

void Bluetooth::advert(const ble::advertisement& result) {
    const std::string id = deviceId(result.address);
    std::string name = result.name;
    const auto at = now();
    {
        std::lock_guard lock(mu);
        if (!name.empty()) {
            // Noted before the interval check, so a name is kept even when its advertisement is
            // held back. Later advertisements without a name, and connect, use it.
            names[id] = name;
        } else if (auto it = names.find(id); it != names.end()) {
            name = it->second;
        }
        // With advertisements at 0, 100, 200 and 300 ms, those at 0 and 300 pass: the gap is
        // measured from the last one passed on, and exactly 300 ms is enough.
        if (auto it = lastAdv.find(id); it != lastAdv.end() && at - it->second < advInterval) return;
        lastAdv[id] = at;
    }
    Message uuids = Message::array();
    for (const auto& u : result.uuids)
        if (auto text = uuidText(u)) uuids.push_back(*text);
    // An advertisement proves the radio is on, often sooner than the timer in scanLoop.
    setState("on");
    send(Message{{"t", "adv"}, {"id", id}, {"name", name}, {"rssi", result.rssi}, {"uuids", uuids}});
}

// ---- connections -------------------------------------------------------------

void Bluetooth::connect(std::string id, std::int64_t req, std::int64_t g) {
    const auto address = parseDeviceId(id);
    if (!address) {
        fail(g, req, "Unknown device.");
        return;
    }
    ready.wait();
    if (enableFailed.load(std::memory_order_acquire)) {
        fail(g, req, "This computer has no Bluetooth the app can use.");
        return;
    }
    // Whoever sets done, under mu, settles the attempt: this task, a newer connect, disconnect or
    // reset. That keeps a request from being answered twice.
    auto mine = std::make_shared<attempt>(attempt{req, g, false});
    std::shared_ptr<attempt> replaced;
    std::optional<std::string> connectedName;
    {
        std::lock_guard lock(mu);
        // Handled for a page that has gone since: its answer would be dropped, and
        // a device it got would sit in the next page's links.
        if (gen != g) return;
        // An existing link is reused: the page gets its name without a call to the adapter.
        if (auto it = links.find(id); it != links.end() && it->second->up) {
            auto n = names.find(id);
            connectedName = n == names.end() ? std::string() : n->second;
        } else {
            // Replacing and registering in one step, so that no other connect for
            // this id can slip in between and be left neither current nor done.
            if (auto it = connecting.find(id); it != connecting.end() && !it->second->done) {
                it->second->done = true;
                replaced = it->second;
            }
            connecting[id] = mine;
        }
    }
    if (connectedName) {
        reply(g, req, Message{{"name", *connectedName}});
        return;
    }
    // Answered with the older attempt's own request and generation, and outside mu, which answer
    // takes itself.
    if (replaced) fail(replaced->gen, replaced->req, "Connection replaced.");

    // Runs without a lock for up to connectTimeout, so a disconnect, reset or newer connect can
    // mark this attempt done meanwhile.
    auto dev = adapter->connect(*address, connectTimeout);

    bool wasDone;
    std::string name;
    {
        std::lock_guard lock(mu);
        // A newer connect may own the entry by now, and its entry must stay.
        if (auto it = connecting.find(id); it != connecting.end() && it->second == mine)
            connecting.erase(it);
        wasDone = mine->done;
        mine->done = true;
        if (dev && !wasDone) links[id] = std::make_shared<link>(*dev);
        // Looked up after connecting, as an advertisement may have brought the name in the
        // meantime.
        if (auto n = names.find(id); n != names.end()) name = n->second;
    }
    // The device arrived too late for anyone to want it. It is released without an answer, since
    // whoever set done has dealt with the request.
    if (dev && wasDone) {
        (void)adapter->disconnect(*dev);
    } else if (dev) {
        reply(g, req, Message{{"name", name}});
    } else if (!wasDone) {
        fail(g, req, connectError(dev.error()));
    }
}

std::string Bluetooth::connectError(const failure& error) {
    // Matches the component's wording, case included; other errors reach the page unchanged.
    if (error.text.find("not found") != std::string::npos) return "The gimbal isn’t in range or is off.";
    if (error.text.find("timeout") != std::string::npos)
        return "The gimbal didn’t answer (is it on, and its phone app closed?).";
    return error.text;
}

void Bluetooth::disconnect(const std::string& id) {
    std::shared_ptr<attempt> cancelled;
    std::shared_ptr<link> taken;
    {
        std::lock_guard lock(mu);
        if (auto it = connecting.find(id); it != connecting.end()) {
            if (!it->second->done) {
                it->second->done = true;
                cancelled = it->second;
            }
            connecting.erase(it);
        }
        if (auto it = links.find(id); it != links.end()) {
            taken = it->second;
            // Removed before closing, so the loss report that the close causes finds no link and
            // the page isn't told of a disconnect it asked for.
            links.erase(it);
        }
    }
    if (cancelled) fail(cancelled->gen, cancelled->req, "Connection cancelled.");
    if (taken) startTask([this, taken] { taken->close(*adapter); });
}

void Bluetooth::linkChanged(const ble::device& dev, bool connected) {
    if (connected) return;
    const std::string id = deviceId(dev.address);
    std::shared_ptr<link> lost;
    {
        std::lock_guard lock(mu);
        auto it = links.find(id);
        // No entry means the link was already taken by disconnect, reset or shutdown, or never
        // registered.
        if (it == links.end()) return;
        // The report may concern another handle of the same address (a replaced
        // or abandoned connect being closed); only the link's own device counts.
        if (auto still = adapter->connected(it->second->dev); still && *still) return;
        // A failed connected() query also leads here: a link whose state can't be read counts as
        // lost.
        lost = it->second;
        links.erase(it);
    }
    send(Message{{"t", "disconnected"}, {"id", id}});
    // Clears up for operations that still hold the link. It runs as a task so that the component's
    // calling thread doesn't wait on op.
    startTask([this, lost] { lost->close(*adapter); });
}

std::shared_ptr<link> Bluetooth::linkFor(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = links.find(id);
    // The shared pointer keeps the link alive after it leaves the map, so callers must check up
    // again once they hold op.
    return it == links.end() ? nullptr : it->second;
}

// ---- services, writes and notifications --------------------------------------

void Bluetooth::services(std::string id, std::int64_t req, std::int64_t g) {
    auto l = linkFor(id);
    if (!l) {
        fail(g, req, notConnected);
        return;
    }
    std::lock_guard hold(l->op);
    if (!l->up) {
        fail(g, req, notConnected);
        return;
    }
    // Discovered once per link and then answered from the stored list; a new connection makes a
    // new link and discovers again.
    if (!l->services) {
        auto found = adapter->services(l->dev);
        if (!found) {
            fail(g, req, found.error().text);
            return;
        }
        Message list = Message::array();
        for (const auto& svc : *found) {
            const std::string su = uuidOf(svc.uuid);
            Message chars = Message::array();
            if (auto cs = adapter->characteristics(svc); !cs) {
                // One unreadable service doesn't fail the request: it is listed with no
                // characteristics.
                logLine("Bluetooth: characteristics of " + su + ": " + cs.error().text);
            } else {
                for (const auto& c : *cs) {
                    const std::string cu = uuidOf(c.uuid);
                    // The key has to match the one characteristic() builds from the page's svc and
                    // chr, which are the UUID texts sent in this list.
                    l->chars[su + "|" + cu] = c;
                    chars.push_back(Message{{"uuid", cu}, {"props", propsOf(c.properties)}});
                }
            }
            list.push_back(Message{{"uuid", su}, {"chars", std::move(chars)}});
        }
        // Stored after the whole walk, so a failed discovery is tried afresh on the next request.
        l->services = std::move(list);
    }
    // Answered while op is held, as the discovery's result belongs to this link.
    reply(g, req, Message{{"services", *l->services}});
}

result<Bluetooth::heldCharacteristic> Bluetooth::characteristic(const Message& message) {
    auto l = linkFor(json::text(message, "id"));
    if (!l) return err(notConnected);
    // A unique_lock, because it moves out with the result: the caller goes on holding op through
    // its adapter call and unlocks it afterwards.
    std::unique_lock hold(l->op);
    const std::string key = json::text(message, "svc") + "|" + json::text(message, "chr");
    auto it = l->chars.find(key);
    // Checked under op, as the link may have closed while this waited.
    if (!l->up || it == l->chars.end()) return err(notConnected);
    ble::characteristic chr = it->second;
    return heldCharacteristic{std::move(l), std::move(hold), std::move(chr)};
}

void Bluetooth::write(Message message, std::int64_t req, std::int64_t g) {
    // Decoded first, so malformed hex is refused without taking the link's lock.
    const auto bytes = hexDecode(json::text(message, "data"));
    if (!bytes) {
        fail(g, req, "Bad data.");
        return;
    }
    auto found = characteristic(message);
    if (!found) {
        fail(g, req, notConnected);
        return;
    }
    auto written = adapter->write(found->chr, *bytes, json::isTrue(message, "response"));
    // Released before answering, so the link's next operation needn't wait for the send.
    found->op.unlock();
    if (!written)
        fail(g, req, written.error().text);
    else
        reply(g, req, Message::object());
}

void Bluetooth::notify(Message message, std::int64_t req, std::int64_t g) {
    auto found = characteristic(message);
    if (!found) {
        fail(g, req, notConnected);
        return;
    }
    const std::string id = json::text(message, "id");
    const std::string svc = json::text(message, "svc");
    const std::string chr = json::text(message, "chr");
    // Stays empty unless "on" is true; passing it empty is how notifications are switched off.
    ble::valueCallback onValue;
    if (json::isTrue(message, "on")) {
        // No lock and no generation check: values flow until switched off or closed.
        onValue = [this, id, svc, chr](std::vector<std::uint8_t> value) {
            send(Message{{"t", "value"}, {"id", id}, {"svc", svc}, {"chr", chr}, {"data", hexEncode(value)}});
        };
    }
    auto enabled = adapter->enableNotifications(found->chr, std::move(onValue));
    found->op.unlock();
    if (!enabled)
        fail(g, req, enabled.error().text);
    else
        reply(g, req, Message::object());
}

}  // namespace vantrel
