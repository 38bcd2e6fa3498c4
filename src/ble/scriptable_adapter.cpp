/*
 * Plays a Bluetooth adapter whose answers come from a script. An operation such as connect or read
 * registers a waiter under a text key, sends an event to the sink and blocks until an answer with
 * that key, a disconnect, the time limit or the simulation's end releases it. The owner and its
 * adapters share one state guarded by mu; a worker thread with its own queue runs reports that
 * must not be made under mu. Sending an event releases mu for the duration of the call, so
 * whatever was looked up before it has to be looked up again.
 */
#include "ble/scriptable_adapter.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "base/ids.h"
#include "base/json.h"
#include "base/thread_name.h"
#include "ble/scriptable_state.h"

namespace vantrel::ble {
namespace {

using clock = std::chrono::steady_clock;

// Bytes become a JSON array of numbers, so 01 ff is sent as [1,255].
nlohmann::ordered_json bytesJson(std::span<const std::uint8_t> data) {
    auto out = nlohmann::ordered_json::array();
    for (auto b : data) out.push_back(b);
    return out;
}

// A Bluetooth error code written as Bluetooth's own tables have it: "0x3e".
std::string hexCode(int code) {
    // The mask keeps one byte, so the text is four characters and a terminator: 62 gives "0x3e",
    // and 0x13e would give the same.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(code) & 0xFFu);
    return text;
}

}  // namespace

// Unused parts stay as empty fields, so a connect key is the device id followed by "||||connect".
// The id and its "|" come first because endPending and dropLinks end a device's operations by that
// prefix.
std::string operationKey(Address address, const std::string& service, const std::string& characteristic,
                         const std::string& descriptor, const std::string& type) {
    return deviceId(address) + "|" + service + "|" + characteristic + "|" + descriptor + "|" + type;
}

// ---- the simulation's state ----

BluetoothAutomation::state::state(options o) : opts(o) {
    // The loop leaves only when stopping is set and the queue is empty, so tasks posted before the
    // destructor still run.
    worker = std::thread([this] {
        threads::nameThisThread("ble-script");
        std::unique_lock lock(taskMu);
        while (!stopping || !tasks.empty()) {
            if (tasks.empty()) {
                taskReady.wait(lock);
                continue;
            }
            // The task is taken off the queue and run without taskMu, which lets it post further
            // tasks itself.
            auto fn = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    });
    workerId = worker.get_id();
}

// Setting stopping under taskMu keeps the worker from missing it between its check and its wait.
// The last owner must let go on another thread, since a thread cannot join itself.
BluetoothAutomation::state::~state() {
    {
        std::lock_guard lock(taskMu);
        stopping = true;
    }
    taskReady.notify_all();
    worker.join();
}

// Takes only taskMu, so it may be called with mu held; the order is mu first, then taskMu.
void BluetoothAutomation::state::post(std::function<void()> fn) {
    {
        std::lock_guard lock(taskMu);
        tasks.push_back(std::move(fn));
    }
    taskReady.notify_all();
}

// Waits until the tasks queued so far have run, by queueing a marker behind them. On the worker
// itself it returns at once, as waiting there would block the thread that has to reach the marker.
// Call it without mu, because a queued callback may need that lock.
void BluetoothAutomation::state::settle() {
    if (std::this_thread::get_id() == workerId) return;
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    post([done] { done->set_value(); });
    f.wait();
}

// Sends one event to the script. The caller holds mu through lock and holds it again afterwards,
// but other threads may have changed the state in between, so pointers into peripherals must not
// be used after the call.
void BluetoothAutomation::state::emit(std::unique_lock<std::mutex>& lock, const char* method,
                                      nlohmann::ordered_json params) {
    // This copy keeps the sink alive during the call even if setEventSink replaces it meanwhile.
    auto to = sink;
    if (!to || !*to) return;
    nlohmann::ordered_json event;
    event["type"] = "event";
    event["method"] = method;
    nlohmann::ordered_json withContext;
    withContext["context"] = "page";
    // The parameters follow "context" in the order given, since ordered_json keeps insertion
    // order.
    for (auto& [k, v] : params.items()) withContext[k] = std::move(v);
    event["params"] = std::move(withContext);
    auto line = json::encode(event);
    if (!line) return;
    // With mu free, the sink may call back into the simulation, for example to answer the
    // operation it is just being told of.
    lock.unlock();
    (*to)(*line);
    lock.lock();
}

radioState BluetoothAutomation::state::radioNow() const {
    switch (adapterState) {
        case radio::on:
            return radioState::on;
        case radio::off:
            return radioState::off;
        // Both none and absent are reported as absent.
        default:
            return radioState::absent;
    }
}

// The handler and the radio state are captured when the report is queued, with mu held, so a later
// change makes a report of its own instead of altering this one.
void BluetoothAutomation::state::tellRadio() {
    post([h = radioReport, now = radioNow()] {
        if (h && *h) (*h)(now);
    });
}

// Links are keyed by handle, so one address can have several; the device is live while at least
// one remains.
bool BluetoothAutomation::state::isLive(Address address) const {
    for (const auto& [h, a] : links)
        if (a == address) return true;
    return false;
}

// Releases the waiters whose key starts with prefix; an empty prefix matches them all. The reason
// must not be empty, because the waiting operations recognise an ended wait by a non-empty ended
// text.
void BluetoothAutomation::state::endPending(const std::string& prefix, const std::string& why) {
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->first.starts_with(prefix)) {
            it->second->done = true;
            it->second->ended = why;
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    changed.notify_all();
}

// Cuts the links of one address, or of every device when none is given. Subscriptions are cleared
// and waiting operations ended even if no link was open, which also covers a connect still in
// progress.
void BluetoothAutomation::state::dropLinks(std::optional<Address> address, const std::string& why) {
    std::vector<device> lost;
    for (auto it = links.begin(); it != links.end();) {
        if (!address || it->second == *address) {
            lost.push_back(device{it->second, it->first});
            it = links.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [a, p] : peripherals)
        if (!address || a == *address)
            for (auto& svc : p.services)
                for (auto& chr : svc.characteristics) chr.subscriber.reset();
    endPending(address ? deviceId(*address) + "|" : std::string(), why);
    if (lost.empty()) return;
    // Callers hold mu here, so the disconnect reports go through the worker, with the handler that
    // was set at this moment.
    post([h = linkHandler, lost] {
        if (h && *h)
            for (const auto& dev : lost) (*h)(dev, false);
    });
}

void BluetoothAutomation::state::endScan(error why) {
    // The first reason stands: a later error does not replace it, and a scan already asked to stop
    // is not turned into a failure.
    if (scanning && !scanning->endError && !scanning->stopRequested) scanning->endError = std::move(why);
    changed.notify_all();
}

// Sends the event and blocks until the operation is answered, ended or out of time. In the
// returned waiter, a non-empty ended means no answer came; otherwise code holds the script's
// result, with 0 for success.
std::shared_ptr<BluetoothAutomation::state::waiter> BluetoothAutomation::state::await(
    std::unique_lock<std::mutex>& lock, const std::string& key, const char* method, nlohmann::ordered_json params) {
    auto w = std::make_shared<waiter>();
    // Registered before the event goes out, since the script may answer from inside the sink, and
    // answer would otherwise find nobody waiting.
    pending.emplace(key, w);
    emit(lock, method, std::move(params));
    // The limit runs from the sink's return, so time spent inside it does not count. If the answer
    // came during that call, the wait below ends at once.
    const auto deadline = clock::now() + opts.answerLimit;
    changed.wait_until(lock, deadline, [&] { return w->done || closing; });
    if (!w->done) {
        // The search compares the waiter and not the key, so it removes this call's own entry.
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->second == w) {
                pending.erase(it);
                break;
            }
        w->done = true;
        // connect compares the text "no answer in time" to report a timeout, so the two places
        // have to change together.
        w->ended = closing ? "the simulation ended" : "no answer in time";
    }
    return w;
}

// Returns false when nobody waits under the key. The entry is erased with the answer, so a
// repeated answer cannot reach the same operation twice.
bool BluetoothAutomation::state::answer(const std::string& key, int code, std::vector<std::uint8_t> data) {
    auto it = pending.find(key);
    if (it == pending.end()) return false;
    it->second->done = true;
    it->second->code = code;
    it->second->data = std::move(data);
    pending.erase(it);
    changed.notify_all();
    return true;
}

// The serial number makes each handle new: two links to one device might end in "link#4" and
// "link#5", so an old handle does not match a newer link.
std::string BluetoothAutomation::state::newHandle(Address address, const std::string& what) {
    return "script/" + deviceId(address) + "/" + what + "#" + std::to_string(++serial);
}

// The pointers lead into peripherals and hold only while mu is kept and the tree is unchanged.
// When nothing matches, owner is left untouched.
BluetoothAutomation::state::serviceSim* BluetoothAutomation::state::serviceByHandle(const std::string& handle,
                                                                                    peripheral** owner) {
    for (auto& [a, p] : peripherals)
        for (auto& svc : p.services)
            if (svc.handle == handle) {
                if (owner) *owner = &p;
                return &svc;
            }
    return nullptr;
}

// An unknown handle gives an empty reference; callers test chr before they use p or svc.
BluetoothAutomation::state::charRef BluetoothAutomation::state::characteristicByHandle(const std::string& handle) {
    for (auto& [a, p] : peripherals)
        for (auto& svc : p.services)
            for (auto& chr : svc.characteristics)
                if (chr.handle == handle) return charRef{&p, &svc, &chr};
    return {};
}

BluetoothAutomation::state::descRef BluetoothAutomation::state::descriptorByHandle(const std::string& handle) {
    for (auto& [a, p] : peripherals)
        for (auto& svc : p.services)
            for (auto& chr : svc.characteristics)
                for (auto& desc : chr.descriptors)
                    if (desc.handle == handle) return descRef{charRef{&p, &svc, &chr}, &desc};
    return {};
}

// ---- the adapter ----

namespace {

// One client's view of the shared simulation. It keeps no state but the pointer, so adapters from
// the same owner see the same links, scan and handlers.
class ScriptableAdapter : public Adapter {
public:
    explicit ScriptableAdapter(std::shared_ptr<BluetoothAutomation::state> st) : s(std::move(st)) {}

    result<void> enable() override { return {}; }

    void setConnectHandler(connectHandler handler) override {
        std::lock_guard lock(s->mu);
        // Held by shared pointer so that a report already queued keeps the handler it captured
        // when a new one is set.
        s->linkHandler = std::make_shared<connectHandler>(std::move(handler));
    }

    void setRadioHandler(radioHandler handler) override {
        {
            std::lock_guard lock(s->mu);
            s->radioReport = std::make_shared<radioHandler>(std::move(handler));
            // A new handler is told the present radio state; settling after mu is released means
            // that it has heard it before this call returns, unless the call comes from the
            // worker.
            s->tellRadio();
        }
        s->settle();
    }

    // Blocks the calling thread until stopScan, an error from endScan or the end of the
    // simulation. Only one scan can run at a time across all adapters of the same state.
    result<void> scan(advertisementCallback callback) override {
        using R = BluetoothAutomation::state::radio;
        // Shared with the queued tasks, which may still need the callback while this function is
        // on its way out.
        auto sc = std::make_shared<BluetoothAutomation::state::scanState>();
        sc->callback = std::move(callback);
        {
            std::unique_lock lock(s->mu);
            if (s->closing || s->adapterState == R::none || s->adapterState == R::absent || !s->leSupported)
                return err(errorKind::notSupported, "failed to start scanning: no Bluetooth adapter (error code 6)", 6);
            if (s->adapterState == R::off)
                return err(errorKind::notReady, "failed to start scanning: the radio is off (error code 1)", 1);
            if (s->scanning) return err(errorKind::inProgress, "bluetooth: a scan is already in progress");
            s->scanning = sc;
            // Peripherals the system already knows are found at once, as they
            // are in a browser's chooser; they report no signal strength.
            std::vector<advertisement> known;
            for (const auto& [a, p] : s->peripherals)
                if (p.preconnected) known.push_back(advertisement{a, 0, p.name, p.uuids});
            // Exchanging with an empty list hands each held advertisement to one scan only. They
            // follow the preconnected peripherals.
            for (auto& adv : std::exchange(s->heldForPrompt, {})) known.push_back(std::move(adv));
            // The callback runs on the worker, so it may call back into the adapter without
            // meeting mu held by this thread.
            if (!known.empty())
                s->post([sc, known] {
                    for (const auto& adv : known) sc->callback(adv);
                });
            s->changed.wait(lock, [&] { return sc->stopRequested || sc->endError || s->closing; });
            s->scanning.reset();
        }
        // Lets advertisements queued before the scan ended reach the callback before the caller
        // gets the result. mu is already free, as settle needs.
        s->settle();
        // A requested stop counts as success even if an error was recorded as well; with neither,
        // the simulation is closing.
        if (sc->stopRequested) return {};
        if (sc->endError) return std::unexpected(*sc->endError);
        return err("scanning stopped: the adapter was closed");
    }

    result<void> stopScan() override {
        {
            std::lock_guard lock(s->mu);
            if (!s->scanning) return err(errorKind::noScan, "bluetooth: there is no scan in progress");
            // Only marks the scan; scan itself clears scanning once it wakes, so a new scan
            // started before then still gets inProgress.
            s->scanning->stopRequested = true;
        }
        s->changed.notify_all();
        return {};
    }

    // Asks the script whether the connection succeeds. The peripheral is looked up before and
    // after the wait, because the script can remove it while mu is free.
    result<device> connect(Address address, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(s->mu);
        if (s->adapterState != BluetoothAutomation::state::radio::on)
            return err("error connecting to device: the radio is off");
        if (!s->peripherals.contains(address))
            return err(errorKind::notFound, "device with the given address was not found");
        auto w = s->await(lock, operationKey(address, {}, {}, {}, "connect"), "bluetooth.gattConnectionAttempted",
                          {{"address", deviceId(address)}});
        (void)timeout;  // the script's answer limit stands in for the radio's
        if (!w->ended.empty()) {
            if (w->ended == "no answer in time") return err(errorKind::timedOut, "timeout on Connect");
            return err("error connecting to device: " + w->ended);
        }
        // The script's code goes into the message in hexadecimal, so 62 ends in "(code 0x3e)".
        if (w->code != 0)
            return err("error connecting to device: the connection failed (code " + hexCode(w->code) + ")");
        if (!s->peripherals.contains(address)) return err("error connecting to device: the device is gone");
        const auto handle = s->newHandle(address, "link");
        s->links[handle] = address;
        return device{address, handle};
    }

    // An unknown or already closed handle is a success, so disconnecting twice does no harm and
    // reports nothing the second time.
    result<void> disconnect(const device& dev) override {
        std::shared_ptr<connectHandler> h;
        {
            std::lock_guard lock(s->mu);
            auto it = s->links.find(dev.handle);
            if (it == s->links.end()) return {};
            s->links.erase(it);
            // Subscriptions and waiting operations belong to the device, not to one link, so they
            // end only with its last link.
            if (!s->isLive(dev.address)) {
                if (auto p = s->peripherals.find(dev.address); p != s->peripherals.end())
                    for (auto& svc : p->second.services)
                        for (auto& chr : svc.characteristics) chr.subscriber.reset();
                s->endPending(deviceId(dev.address) + "|", "the device disconnected");
            }
            h = s->linkHandler;
        }
        // Called on the caller's own thread after mu is released, unlike the reports of dropLinks.
        if (h && *h) (*h)(dev, false);
        return {};
    }

    result<bool> connected(const device& dev) override {
        std::lock_guard lock(s->mu);
        // Asked by handle: after a reconnect the old device value still reads as disconnected.
        return s->links.contains(dev.handle);
    }

    result<std::vector<service>> services(const device& dev) override {
        std::lock_guard lock(s->mu);
        auto p = s->peripherals.find(dev.address);
        if (!s->links.contains(dev.handle) || p == s->peripherals.end())
            return err("could not retrieve device services: the device is not connected");
        std::vector<service> out;
        for (const auto& svc : p->second.services) out.push_back(service{svc.uuid, svc.handle});
        return out;
    }

    result<std::vector<characteristic>> characteristics(const service& svc) override {
        std::lock_guard lock(s->mu);
        BluetoothAutomation::state::peripheral* owner = nullptr;
        auto* found = s->serviceByHandle(svc.handle, &owner);
        if (!found) return err("bluetooth: the service is gone");
        // Any link to the device will do here, since a service handle does not say which link it
        // was obtained through.
        if (!s->isLive(owner->address)) return err("bluetooth: the device is not connected");
        std::vector<characteristic> out;
        for (const auto& c : found->characteristics) out.push_back(characteristic{c.uuid, c.properties, c.handle});
        return out;
    }

    result<std::vector<descriptor>> descriptors(const characteristic& chr) override {
        std::lock_guard lock(s->mu);
        auto ref = s->characteristicByHandle(chr.handle);
        if (!ref.chr) return err("bluetooth: the characteristic is gone");
        if (!s->isLive(ref.p->address)) return err("bluetooth: the device is not connected");
        std::vector<descriptor> out;
        for (const auto& d : ref.chr->descriptors) out.push_back(descriptor{d.uuid, d.handle});
        return out;
    }

    result<void> write(const characteristic& chr, std::span<const std::uint8_t> data, bool withResponse) override {
        // Checked against the properties in the caller's copy, before any lock or event, so the
        // script does not hear of an unsupported write.
        if (withResponse && !hasProperty(chr.properties, property::write))
            return err(errorKind::notSupported, "bluetooth: write not supported");
        if (!withResponse && !hasProperty(chr.properties, property::writeWithoutResponse))
            return err(errorKind::notSupported, "bluetooth: write without response not supported");
        std::unique_lock lock(s->mu);
        auto ref = s->characteristicByHandle(chr.handle);
        if (!ref.chr || !s->isLive(ref.p->address)) return err("bluetooth: write failed");
        // The values are copied out of ref now, because emit and await release mu and the
        // reference may not outlast that.
        nlohmann::ordered_json params{{"address", deviceId(ref.p->address)},
                                      {"serviceUuid", ref.svc->uuid},
                                      {"characteristicUuid", ref.chr->uuid},
                                      {"type", withResponse ? "write-with-response" : "write-without-response"},
                                      {"data", bytesJson(data)}};
        // A write without response is reported and succeeds at once; there is no waiter, so the
        // script has nothing to answer.
        if (!withResponse) {
            s->emit(lock, "bluetooth.characteristicEventGenerated", std::move(params));
            return {};
        }
        auto w = s->await(lock, operationKey(ref.p->address, ref.svc->uuid, ref.chr->uuid, {}, "write"),
                          "bluetooth.characteristicEventGenerated", std::move(params));
        if (!w->ended.empty() || w->code != 0) return err("bluetooth: write failed");
        return {};
    }

    // The key and parameters are built from ref before await starts and ref is not used
    // afterwards, so it need not be looked up again.
    result<std::vector<std::uint8_t>> read(const characteristic& chr) override {
        if (!hasProperty(chr.properties, property::read))
            return err(errorKind::notSupported, "bluetooth: read not supported");
        std::unique_lock lock(s->mu);
        auto ref = s->characteristicByHandle(chr.handle);
        if (!ref.chr || !s->isLive(ref.p->address)) return err("bluetooth: read failed");
        auto w = s->await(lock, operationKey(ref.p->address, ref.svc->uuid, ref.chr->uuid, {}, "read"),
                          "bluetooth.characteristicEventGenerated",
                          {{"address", deviceId(ref.p->address)},
                           {"serviceUuid", ref.svc->uuid},
                           {"characteristicUuid", ref.chr->uuid},
                           {"type", "read"}});
        if (!w->ended.empty() || w->code != 0) return err("bluetooth: read failed");
        // The waiter left pending when it was answered, so its data can be moved out.
        return std::move(w->data);
    }

    // A non-empty callback subscribes once the script agrees; an empty one unsubscribes without
    // waiting for an answer.
    result<void> enableNotifications(const characteristic& chr, valueCallback callback) override {
        const bool on = static_cast<bool>(callback);
        if (on && !hasProperty(chr.properties, property::notify) && !hasProperty(chr.properties, property::indicate))
            return err(errorKind::notSupported, "bluetooth: notify or indicate not supported");
        std::unique_lock lock(s->mu);
        auto ref = s->characteristicByHandle(chr.handle);
        if (!ref.chr || !s->isLive(ref.p->address)) {
            if (on) return err("bluetooth: enable notifications failed");
            // Unsubscribing from something gone or disconnected succeeds, as there is nothing left
            // to stop.
            return {};
        }
        if (!on) {
            // The page stops listening at once; the script hears of it.
            ref.chr->subscriber.reset();
            s->emit(lock, "bluetooth.characteristicEventGenerated",
                    {{"address", deviceId(ref.p->address)},
                     {"serviceUuid", ref.svc->uuid},
                     {"characteristicUuid", ref.chr->uuid},
                     {"type", "unsubscribe-from-notifications"}});
            // settle must not be entered with mu held. It lets values already queued for the old
            // callback finish before the caller goes on.
            lock.unlock();
            s->settle();
            return {};
        }
        // Copies, because they are still needed after the wait, when ref may no longer point at
        // anything.
        const Address address = ref.p->address;
        const std::string service = ref.svc->uuid, uuid = ref.chr->uuid;
        auto w = s->await(lock, operationKey(address, service, uuid, {}, "subscribe-to-notifications"),
                          "bluetooth.characteristicEventGenerated",
                          {{"address", deviceId(address)},
                           {"serviceUuid", service},
                           {"characteristicUuid", uuid},
                           {"type", "subscribe-to-notifications"}});
        if (!w->ended.empty() || w->code != 0) return err("bluetooth: enable notifications failed");
        // Looked up again by handle, since the characteristic or the link may have gone during the
        // wait. Only then is the callback stored, replacing an earlier one.
        ref = s->characteristicByHandle(chr.handle);
        if (!ref.chr || !s->isLive(address)) return err("bluetooth: enable notifications failed");
        ref.chr->subscriber = std::make_shared<valueCallback>(std::move(callback));
        return {};
    }

    // The key includes the descriptor's UUID, which keeps this read apart from a read of the
    // characteristic that owns it.
    result<std::vector<std::uint8_t>> readDescriptor(const descriptor& desc) override {
        std::unique_lock lock(s->mu);
        auto ref = s->descriptorByHandle(desc.handle);
        if (!ref.desc || !s->isLive(ref.c.p->address)) return err("bluetooth: read failed");
        auto w =
            s->await(lock, operationKey(ref.c.p->address, ref.c.svc->uuid, ref.c.chr->uuid, ref.desc->uuid, "read"),
                     "bluetooth.descriptorEventGenerated",
                     {{"address", deviceId(ref.c.p->address)},
                      {"serviceUuid", ref.c.svc->uuid},
                      {"characteristicUuid", ref.c.chr->uuid},
                      {"descriptorUuid", ref.desc->uuid},
                      {"type", "read"}});
        if (!w->ended.empty() || w->code != 0) return err("bluetooth: read failed");
        return std::move(w->data);
    }

    // There is no property check as in write, and the script's answer is awaited in every case.
    result<void> writeDescriptor(const descriptor& desc, std::span<const std::uint8_t> data) override {
        std::unique_lock lock(s->mu);
        auto ref = s->descriptorByHandle(desc.handle);
        if (!ref.desc || !s->isLive(ref.c.p->address)) return err("bluetooth: write failed");
        auto w =
            s->await(lock, operationKey(ref.c.p->address, ref.c.svc->uuid, ref.c.chr->uuid, ref.desc->uuid, "write"),
                     "bluetooth.descriptorEventGenerated",
                     {{"address", deviceId(ref.c.p->address)},
                      {"serviceUuid", ref.c.svc->uuid},
                      {"characteristicUuid", ref.c.chr->uuid},
                      {"descriptorUuid", ref.desc->uuid},
                      {"type", "write"},
                      {"data", bytesJson(data)}});
        if (!w->ended.empty() || w->code != 0) return err("bluetooth: write failed");
        return {};
    }

private:
    // Shared ownership lets an adapter outlive its BluetoothAutomation; closing then makes scans
    // fail and waits end at once.
    std::shared_ptr<BluetoothAutomation::state> s;
};

}  // namespace

// ---- the owner ----

BluetoothAutomation::BluetoothAutomation() : BluetoothAutomation(options{}) {}
BluetoothAutomation::BluetoothAutomation(options opts) : s(std::make_shared<state>(opts)) {}

// Closing is set and the sink removed before the links drop, so no new event starts and blocked
// operations return with the reason given. Settling afterwards delivers the queued disconnect
// reports before the owner is gone.
BluetoothAutomation::~BluetoothAutomation() {
    {
        std::lock_guard lock(s->mu);
        s->closing = true;
        s->sink.reset();
        s->promptCallback.reset();
        s->dropLinks(std::nullopt, "the simulation ended");
    }
    s->changed.notify_all();
    s->settle();
}

void BluetoothAutomation::setEventSink(eventSink sink) {
    std::lock_guard lock(s->mu);
    s->sink = std::make_shared<eventSink>(std::move(sink));
}

std::unique_ptr<Adapter> BluetoothAutomation::newAdapter() { return std::make_unique<ScriptableAdapter>(s); }

namespace {

nlohmann::ordered_json promptParams(const std::string& id,
                                    const std::vector<BluetoothAutomation::promptDevice>& devices) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : devices) {
        nlohmann::ordered_json entry;
        entry["id"] = d.id;
        // A device without a name is sent as null, not as an empty string.
        entry["name"] = d.name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(d.name);
        list.push_back(std::move(entry));
    }
    return {{"prompt", id}, {"devices", std::move(list)}};
}

}  // namespace

// Replaces any earlier prompt, whose id then no longer matches. The prompt is stored before the
// event is sent, and the sink sees the new id before the caller receives it.
std::string BluetoothAutomation::openPrompt(promptAnswer answer) {
    std::unique_lock lock(s->mu);
    const auto id = "prompt-" + std::to_string(++s->serial);
    s->promptId = id;
    s->promptCallback = std::make_shared<promptAnswer>(std::move(answer));
    s->promptDevices.clear();
    s->emit(lock, "bluetooth.requestDevicePromptUpdated", promptParams(id, {}));
    return id;
}

void BluetoothAutomation::updatePrompt(const std::string& prompt, std::vector<promptDevice> devices) {
    std::unique_lock lock(s->mu);
    // Updates for a closed or replaced prompt are ignored.
    if (prompt != s->promptId || !s->promptCallback) return;
    // The order counts too: the same devices in another order are reported again.
    const bool same = std::ranges::equal(devices, s->promptDevices,
                                         [](const auto& a, const auto& b) { return a.id == b.id && a.name == b.name; });
    if (same) return;  // reported already
    // Stored before emit releases mu, so that an update arriving meanwhile is compared with the
    // newest list.
    s->promptDevices = std::move(devices);
    s->emit(lock, "bluetooth.requestDevicePromptUpdated", promptParams(prompt, s->promptDevices));
}

// Drops the callback without calling it and sends no event. Held advertisements are discarded too,
// so they do not turn up in a later scan.
void BluetoothAutomation::closePrompt(const std::string& prompt) {
    std::lock_guard lock(s->mu);
    if (prompt != s->promptId) return;
    s->promptId.clear();
    s->promptCallback.reset();
    s->promptDevices.clear();
    s->heldForPrompt.clear();
}

}  // namespace vantrel::ble
