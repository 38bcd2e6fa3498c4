// The bridge core: the record, start-up, dispatch of page messages, answers,
// the Bluetooth state, page reloads and shutdown.
#include "bluetooth_bridge/bluetooth.h"

#include <condition_variable>
#include <utility>

#include "base/ids.h"
#include "base/log.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr auto shutdownWait = 1s;

}  // namespace

void Bluetooth::link::close(ble::Adapter& adapter) {
    std::lock_guard hold(op);
    if (!up) return;
    up = false;
    (void)adapter.disconnect(dev);
}

// ---- core --------------------------------------------------------------------

Bluetooth::Bluetooth(sendFunction send, std::unique_ptr<ble::Adapter> adapter, bluetoothEnv env)
    : send(std::move(send)), adapter(std::move(adapter)), env(std::move(env)) {}

std::unique_ptr<Bluetooth> newBluetooth(sendFunction send, std::unique_ptr<ble::Adapter> adapter,
                                        bluetoothEnv env) {
    std::unique_ptr<Bluetooth> bt(new Bluetooth(std::move(send), std::move(adapter), std::move(env)));
    Bluetooth* self = bt.get();
    if (!bt->tasks.start("bt-start-up", [self] { self->startUp(); })) {
        // No thread for the start-up task: the bridge works as if enable had failed.
        bt->enableErr = failure{"no thread for the Bluetooth start-up"};
        bt->enableFailed.store(true, std::memory_order_release);
        bt->logLine("Bluetooth: " + bt->enableErr->text);
        bt->ready.open();
    }
    return bt;
}

Bluetooth::~Bluetooth() {
    drain();
    // The component's threads may still call in until it is gone: with no links
    // left and no handler, a late report finds nothing to act on, and the
    // component is destroyed while the rest of the bridge still lives.
    adapter->setConnectHandler({});
    adapter->setRadioHandler({});
    std::map<std::string, std::shared_ptr<link>> left;
    {
        std::lock_guard lock(mu);
        left.swap(links);
    }
    for (auto& [id, l] : left) l->close(*adapter);
    adapter.reset();
}

void Bluetooth::startUp() {
    if (auto enabled = adapter->enable(); !enabled) {
        enableErr = failure{enabled.error().text};
        enableFailed.store(true, std::memory_order_release);
        logLine("Bluetooth: " + enabled.error().text);
    }
    adapter->setConnectHandler(
        [this](const ble::device& dev, bool connected) { linkChanged(dev, connected); });
    // The page hears of the radio as it changes, not only from scans: a page
    // that reconnects a lost gimbal can wait while the radio is off.
    if (!enableErr) adapter->setRadioHandler([this](ble::radioState s) { radioChanged(s); });
    ready.open();
    // This thread stays for the life of the bridge: the component was enabled on it.
    tasks.waitForStop();
}

void Bluetooth::drain() {
    tasks.stop();
    // A scan blocks in the component until stopped; the scan task then sees the
    // stop and ends.
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (!scanning) break;
        }
        if (ready.isOpen()) (void)adapter->stopScan();
        std::this_thread::sleep_for(5ms);
    }
    tasks.join();
}

bool Bluetooth::startTask(std::string_view name, std::function<void()> fn) {
    if (tasks.start(name, std::move(fn))) return true;
    logLine("Bluetooth: no thread for a task");
    return false;
}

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
        g = gen;
    }
    const std::string t = json::text(message, "t");
    if (t == "hello") {
        reset();
    } else if (t == "scan") {
        setScan(json::boolean(message, "on"));
    } else if (t == "connect") {
        startTask("bt-connect", [this, id, req, g] { connect(id, req, g); });
    } else if (t == "disconnect") {
        disconnect(id);
    } else if (t == "services") {
        startTask("bt-services", [this, id, req, g] { services(id, req, g); });
    } else if (t == "write") {
        write(message, req, g);
    } else if (t == "notify") {
        startTask("bt-notify", [this, message, req, g] { notify(message, req, g); });
    } else if (t == "grant" || t == "devices" || t == "forget") {
        granted(t, message, req, g);
    } else if (t == "read") {
        startTask("bt-read", [this, message, req, g] { read(message, req, g); });
    } else if (t == "descriptors") {
        startTask("bt-descriptors", [this, message, req, g] { descriptors(message, req, g); });
    } else if (t == "readDescriptor") {
        startTask("bt-read", [this, message, req, g] { readDescriptor(message, req, g); });
    } else if (t == "writeDescriptor") {
        startTask("bt-write", [this, message, req, g] { writeDescriptor(message, req, g); });
    } else if (t == "included") {
        startTask("bt-services", [this, message, req, g] { included(message, req, g); });
    }
}

void Bluetooth::granted(const std::string& t, const Message& message, std::int64_t req, std::int64_t g) {
    const auto& grants = env.grants;
    if (t == "devices") {
        Message list = Message::array();
        if (grants)
            for (const auto& d : grants->list())
                list.push_back(Message{{"id", d.id}, {"name", d.name}, {"services", d.services}});
        reply(g, req, Message{{"devices", list}});
        return;
    }
    if (!grants) return;
    result<void> saved;
    if (t == "grant") {
        deviceGrant d{json::text(message, "id"), json::text(message, "name"), {}};
        if (const auto it = message.find("services"); it != message.end() && it->is_array())
            for (const auto& s : *it)
                if (s.is_string()) d.services.push_back(s.get<std::string>());
        saved = grants->grant(std::move(d));
        // A page's id that is no device's is not kept, and not worth a line.
        if (!saved && !parseDeviceId(json::text(message, "id"))) return;
    } else {
        saved = grants->forget(json::text(message, "id"));
    }
    if (!saved) logLine("Bluetooth: the granted devices were not saved: " + saved.error().text);
}

void Bluetooth::answer(std::int64_t g, const Message& message) {
    std::lock_guard out(answerMu);
    {
        std::lock_guard lock(mu);
        if (gen != g) return;
    }
    send(message);
}

void Bluetooth::reply(std::int64_t g, std::int64_t req, const Message& extra) {
    Message m{{"t", "res"}, {"req", req}, {"ok", true}};
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) m[key] = value;
    answer(g, m);
}

void Bluetooth::fail(std::int64_t g, std::int64_t req, const std::string& text) {
    answer(g, Message{{"t", "res"}, {"req", req}, {"ok", false}, {"error", text}});
}

void Bluetooth::fail(std::int64_t g, std::int64_t req, const std::string& text, const std::string& errorName) {
    answer(g, Message{{"t", "res"}, {"req", req}, {"ok", false}, {"error", text}, {"errorName", errorName}});
}

void Bluetooth::setState(const std::string& s) {
    bool changed;
    {
        std::lock_guard lock(mu);
        changed = state != s;
        state = s;
    }
    if (changed) send(Message{{"t", "state"}, {"state", s}});
}

void Bluetooth::radioChanged(ble::radioState s) {
    switch (s) {
        case ble::radioState::on: setState("on"); break;
        case ble::radioState::off: setState("off"); break;
        // No adapter: as a scan without one shows it (error code 6).
        case ble::radioState::absent: setState("unsupported"); break;
    }
}

void Bluetooth::reset() {
    std::map<std::string, std::shared_ptr<link>> taken;
    bool wasScanning;
    std::string noted;
    {
        std::lock_guard out(answerMu);
        std::lock_guard lock(mu);
        ++gen;
        wantScan = false;
        taken.swap(links);
        wasScanning = scanning;
        for (auto& [id, a] : connecting) a->done = true;
        connecting.clear();
        lost.clear();
        noted = state;
    }
    if (wasScanning) startTask("bt-scan-stop", [this] { stopScan(); });
    for (auto& [id, l] : taken) {
        logLine("Bluetooth: disconnected from " + id + " (the page was loaded again)");
        startTask("bt-link-close", [this, l] { l->close(*adapter); });
    }
    const bool failed = enableFailed.load(std::memory_order_acquire);
    send(Message{{"t", "state"}, {"state", failed ? std::string("unsupported") : noted}});
}

void Bluetooth::waitReadyForTesting() { ready.wait(); }

Bluetooth::testView Bluetooth::viewForTesting() {
    std::lock_guard lock(mu);
    return testView{gen, state, scanning, links.size(), connecting.size()};
}

std::shared_ptr<Bluetooth::link> Bluetooth::linkForTesting(const std::string& id) { return linkFor(id); }

void Bluetooth::shutdown() {
    std::map<std::string, std::shared_ptr<link>> taken;
    {
        std::lock_guard lock(mu);
        taken.swap(links);
    }
    // Every link is closed at once, each by a task of its own: a close that
    // waits on its device must not keep the next links from being closed
    // before the process ends.
    struct closing {
        std::mutex m;
        std::condition_variable cv;
        std::size_t left = 0;
    };
    auto state = std::make_shared<closing>();
    for (auto& [id, l] : taken) {
        logLine("Bluetooth: disconnected from " + id + " (the app is closing)");
        {
            std::lock_guard lock(state->m);
            ++state->left;
        }
        const bool started = startTask("bt-link-close", [this, l, state] {
            l->close(*adapter);
            {
                std::lock_guard lock(state->m);
                --state->left;
            }
            state->cv.notify_all();
        });
        if (!started) {
            std::lock_guard lock(state->m);
            --state->left;
        }
    }
    std::unique_lock lock(state->m);
    state->cv.wait_for(lock, shutdownWait, [&] { return state->left == 0; });
}

}  // namespace vantrel
