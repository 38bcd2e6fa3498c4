// Scanning: the page's scan wish, the one scan task with its retries and state
// rules, stopping, and advertisements.
#include "bluetooth_bridge/bluetooth.h"

#include "base/ids.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr auto advInterval = 300ms;
// A scan that fails within quickFailure sets the state from its error. scanOnAfter is longer, so
// such a scan has cancelled its timer before "on" could be reported. A failure after 1.2 s changes
// no state; one after 5 s leaves the "on" already set.
constexpr auto quickFailure = 1s;
constexpr auto scanOnAfter = 1500ms;
constexpr auto scanRetryPause = 3s;
constexpr auto stopRetryPause = 100ms;
constexpr int stopAttempts = 30;
constexpr std::size_t maxDataEntries = 16;
constexpr std::size_t maxDataBytes = 251;

// The Bluetooth state a failed scan shows, from the system's BluetoothError code
// the failure carries (0 when it has none).
std::string stateForScanError(const ble::error& error) {
    switch (error.code) {
        case 1: return "off";
        case 5: case 7: case 8: return "unauthorized";
        case 6: case 9: return "unsupported";
        default: return "unknown";
    }
}

}  // namespace

void Bluetooth::setScan(bool on) {
    bool start, stop;
    {
        std::lock_guard lock(mu);
        wantScan = on;
        start = on && !scanning;
        // Claimed under the lock before the task exists, so two calls cannot start two loops; it
        // is given back below when no thread could be had.
        if (start) scanning = true;
        stop = !on && scanning;
    }
    if (start && !startTask("bt-scan", [this] { scanLoop(); })) {
        std::lock_guard lock(mu);
        scanning = false;
    }
    if (stop) startTask("bt-scan-stop", [this] { stopScan(); });
}

void Bluetooth::scanLoop() {
    ready.wait();
    const bool failed = enableFailed.load(std::memory_order_acquire);
    for (;;) {
        {
            std::lock_guard lock(mu);
            // The wish is checked and scanning cleared under one lock. A setScan(true) therefore
            // either comes first and keeps this loop going, or finds scanning false and starts a
            // new one.
            if (!wantScan || failed || tasks.stopping()) {
                scanning = false;
                break;
            }
        }
        const auto started = now();
        // Shared, because the timer task may still hold it after this pass has ended.
        auto timer = std::make_shared<oneShot>();  // opened to cancel
        startTask("bt-scan-timer", [this, timer] {
            if (!timer->waitFor(scanOnAfter)) setState("on");
        });
        auto scanned = adapter->scan([this](const ble::advertisement& a) { advert(a); });
        timer->open();
        // A scan that ended without error goes straight back to the check, which ends the loop or
        // scans again if the page wants it.
        if (scanned) continue;
        logLine("Bluetooth scan: " + scanned.error().text);
        const std::string s = stateForScanError(scanned.error());
        if (now() - started < quickFailure) setState(s);
        tasks.pause(scanRetryPause);
    }
    if (failed) setState("unsupported");
}

void Bluetooth::stopScan() {
    for (int attempt = 1; attempt <= stopAttempts; ++attempt) {
        {
            std::lock_guard lock(mu);
            // Checked before each attempt: scanning may have been wanted again since, and stopping
            // would then end a scan the page needs.
            if (!scanning || wantScan) return;
        }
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
        // Done before the rate limit, so a name is remembered even when its advertisement is
        // dropped, and later nameless ones carry it.
        if (!name.empty()) {
            names[id] = name;
        } else if (auto it = names.find(id); it != names.end()) {
            name = it->second;
        }
        // Only advertisements let through set the time. With arrivals at 0, 200 and 400 ms, the
        // second is dropped and the third passes, being 400 ms after the first.
        if (auto it = lastAdv.find(id); it != lastAdv.end() && at - it->second < advInterval) return;
        lastAdv[id] = at;
    }
    Message uuids = Message::array();
    for (const auto& u : result.uuids)
        if (auto text = uuidText(u)) uuids.push_back(*text);
    Message m{{"t", "adv"}, {"id", id}, {"name", name}, {"rssi", result.rssi}, {"uuids", uuids}};
    // Advertised data as hexadecimal texts, by decimal company identifier and by
    // UUID text; a device cannot send more than a few short entries, so what
    // goes beyond that is dropped.
    Message manufacturer = Message::object();
    for (const auto& [company, data] : result.manufacturerData)
        if (manufacturer.size() < maxDataEntries && data.size() <= maxDataBytes)
            manufacturer[std::to_string(company)] = hexEncode(data);
    Message service = Message::object();
    for (const auto& [u, data] : result.serviceData)
        if (auto text = uuidText(u); text && service.size() < maxDataEntries && data.size() <= maxDataBytes)
            service[*text] = hexEncode(data);
    if (!manufacturer.empty()) m["manufacturerData"] = std::move(manufacturer);
    if (!service.empty()) m["serviceData"] = std::move(service);
    // A received advertisement shows that scanning works, so "on" need not wait for the timer.
    setState("on");
    send(m);
}

}  // namespace vantrel
