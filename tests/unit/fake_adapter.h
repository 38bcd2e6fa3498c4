#pragma once
// A scripted Bluetooth LE component for the bridge's tests: the radio's edge
// replaced by a table of devices, with blocking points the test opens, recorded
// calls, and callbacks made on threads of its own as a real stack makes them.
//
// Callbacks (advertisements, link changes, values) run on a fresh thread that the
// fake joins before the call that caused them returns, so no thread of the fake
// outlives its calls.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ble/adapter.h"

namespace vantrel::testing {

class FakeAdapter : public ble::Adapter {
public:
    struct gattDesc {
        std::string uuid;
        std::vector<std::uint8_t> value;
        std::optional<ble::error> error;  // reads and writes fail with this
    };
    struct gattChar {
        std::string uuid;
        std::uint8_t properties = 0;
        std::vector<std::uint8_t> value{};    // what a read gives
        std::optional<ble::error> readError{};  // a read fails with this
        std::vector<gattDesc> descs{};
        std::optional<ble::error> descsError{};  // listing its descriptors fails
    };
    struct gattService {
        std::string uuid;
        std::vector<gattChar> chars;
        std::optional<std::string> charsError;  // discovering its characteristics fails
        std::vector<std::string> includes{};    // uuids of the device's services it includes
        bool secondary = false;                 // not among the primary services
    };
    struct peripheral {
        std::optional<ble::error> connectError;  // connect fails with this
        bool holdConnect = false;                 // connect waits for releaseConnects
        bool lostOnConnect = false;               // the link drops as connect returns
        std::vector<gattService> services;
        std::optional<std::string> servicesError;
    };
    struct writeCall {
        std::string chr;  // characteristic handle
        std::vector<std::uint8_t> data;
        bool withResponse = false;
    };
    struct subscription {
        ble::valueCallback callback;
        bool indications = false;
    };

    // ---- script (set under m, or before the bridge starts) ----
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> enableError;
    bool holdEnable = false;
    std::optional<ble::error> scanFailsAtOnce;   // every scan fails with this
    bool hangDisconnect = false;                 // disconnect waits for releaseAll
    bool holdConnected = false;                  // the connected query waits for releaseAll
    bool holdWrites = false;                     // each write, once recorded, waits for releaseWrites
    std::map<ble::Address, peripheral> devices;  // unknown addresses are "not found"
    std::function<void()> jitter;                // called at the start of each operation

    // ---- records (under m) ----
    int enables = 0, scans = 0, stopScans = 0, connects = 0, serviceDiscoveries = 0;
    int pendingConnects = 0, hangingDisconnects = 0, heldQueries = 0, connectedQueries = 0;
    int heldWrites = 0, mostHeldWrites = 0;  // writes waiting in the fake now, and at most at once
    std::vector<std::chrono::milliseconds> connectTimeouts;
    std::vector<ble::device> disconnects;
    std::map<std::string, ble::Address> open;  // connected handles
    std::vector<writeCall> writes;
    std::vector<std::string> reads;           // characteristic and descriptor handles read
    std::vector<writeCall> descriptorWrites;  // chr: the descriptor's handle
    std::map<std::string, subscription> subscribed;  // by characteristic handle
    bool scanActive = false;

    ~FakeAdapter() override = default;

    // Waits until pred holds (called under m); false after the bound.
    template <class P>
    bool waitFor(P pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] { return pred(); });
    }

    void releaseEnable() { change([&] { holdEnable = false; }); }
    void releaseConnects() { change([&] { connectGate++; }); }
    // Lets the writes held now go on.
    void releaseWrites() { change([&] { writeGate++; }); }
    // The same, under m (from a waitFor predicate).
    void releaseWritesLocked() {
        writeGate++;
        cv.notify_all();
    }
    // Opens every blocking point for good and ends a running scan.
    void releaseAll() {
        change([&] {
            released = true;
            if (scanActive && !scanEnd) scanEnd = ble::result<void>{};
        });
    }
    // Ends the running scan with a failure, or without one when there is none;
    // false when no scan runs.
    bool endScan(std::optional<ble::error> failure = std::nullopt) {
        std::lock_guard lock(m);
        if (!scanActive || scanEnd) return false;
        scanEnd = failure ? ble::result<void>(std::unexpected(*failure)) : ble::result<void>{};
        cv.notify_all();
        return true;
    }
    bool failScan(const ble::error& failure) { return endScan(failure); }
    // One advertisement heard by the running scan; false when none runs.
    bool advertise(ble::advertisement adv) {
        ble::advertisementCallback cb;
        {
            std::lock_guard lock(m);
            if (!scanActive) return false;
            cb = scanCallback;
        }
        onOwnThread([&] { cb(adv); });
        return true;
    }
    // The device goes out of range: every open handle of the address is lost.
    void dropLink(ble::Address address) {
        std::vector<ble::device> lost;
        {
            std::lock_guard lock(m);
            for (auto it = open.begin(); it != open.end();) {
                if (it->second == address) {
                    lost.push_back(ble::device{address, it->first});
                    dropSubscriptions(it->first);
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
            cv.notify_all();
        }
        for (const auto& d : lost) tellHandler(d);
    }
    // The radio changes as the system reports it; false when no handler is set.
    bool radio(ble::radioState state) {
        ble::radioHandler h;
        {
            std::lock_guard lock(m);
            h = radioReports;
        }
        if (!h) return false;
        onOwnThread([&] { h(state); });
        return true;
    }
    // A value notified on a subscribed characteristic; false when not subscribed.
    bool emitValue(const std::string& chrHandle, std::vector<std::uint8_t> value) {
        ble::valueCallback cb;
        {
            std::lock_guard lock(m);
            auto it = subscribed.find(chrHandle);
            if (it == subscribed.end()) return false;
            cb = it->second.callback;
        }
        onOwnThread([&] { cb(value); });
        return true;
    }
    int openCount() {
        std::lock_guard lock(m);
        return static_cast<int>(open.size());
    }

    // Handle of a device's characteristic as the fake names it.
    static std::string charHandle(ble::Address a, const std::string& svc, const std::string& chr) {
        return std::to_string(a) + "/" + svc + "/" + chr;
    }

    // ---- ble::Adapter ----
    ble::result<void> enable() override {
        wobble();
        std::unique_lock lock(m);
        ++enables;
        cv.notify_all();
        cv.wait(lock, [&] { return !holdEnable || released; });
        if (enableError) return ble::err(*enableError);
        return {};
    }
    void setConnectHandler(ble::connectHandler h) override {
        std::lock_guard lock(m);
        handler = std::move(h);
    }
    void setRadioHandler(ble::radioHandler h) override {
        std::lock_guard lock(m);
        radioReports = std::move(h);
        cv.notify_all();
    }
    ble::result<void> scan(ble::advertisementCallback callback) override {
        wobble();
        std::unique_lock lock(m);
        ++scans;
        cv.notify_all();
        if (scanFailsAtOnce) return std::unexpected(*scanFailsAtOnce);
        scanActive = true;
        scanCallback = std::move(callback);
        scanEnd.reset();
        cv.wait(lock, [&] { return scanEnd.has_value(); });
        auto outcome = *scanEnd;
        scanActive = false;
        scanEnd.reset();
        scanCallback = nullptr;
        cv.notify_all();
        return outcome;
    }
    ble::result<void> stopScan() override {
        wobble();
        std::lock_guard lock(m);
        ++stopScans;
        cv.notify_all();
        if (!scanActive || scanEnd) return ble::err(ble::errorKind::noScan, "bluetooth: there is no scan in progress");
        scanEnd = ble::result<void>{};
        return {};
    }
    ble::result<ble::device> connect(ble::Address address, std::chrono::milliseconds timeout) override {
        wobble();
        std::unique_lock lock(m);
        ++connects;
        connectTimeouts.push_back(timeout);
        auto it = devices.find(address);
        if (it == devices.end()) {
            cv.notify_all();
            return ble::err(ble::errorKind::notFound, "device with the given address was not found");
        }
        if (it->second.holdConnect) {
            const int gate = connectGate;
            ++pendingConnects;
            cv.notify_all();
            cv.wait(lock, [&] { return connectGate != gate || released; });
            --pendingConnects;
        }
        cv.notify_all();
        const auto& p = devices[address];
        if (p.connectError) return std::unexpected(*p.connectError);
        ble::device dev{address, "dev" + std::to_string(++handles)};
        open[dev.handle] = address;
        if (p.lostOnConnect) {
            // Lost before the caller has the handle: the stack reports it at once.
            open.erase(dev.handle);
            lock.unlock();
            tellHandler(dev);
        }
        return dev;
    }
    ble::result<void> disconnect(const ble::device& dev) override {
        wobble();
        bool wasOpen;
        {
            std::unique_lock lock(m);
            disconnects.push_back(dev);
            if (hangDisconnect && !released) {
                ++hangingDisconnects;
                cv.notify_all();
                cv.wait(lock, [&] { return released; });
                --hangingDisconnects;
            }
            wasOpen = open.count(dev.handle) > 0;
            if (wasOpen) {
                dropSubscriptions(dev.handle);
                open.erase(dev.handle);
            }
            cv.notify_all();
        }
        // The stack reports the loss from within disconnect.
        if (wasOpen) tellHandler(dev);
        return {};
    }
    ble::result<bool> connected(const ble::device& dev) override {
        std::unique_lock lock(m);
        ++connectedQueries;
        cv.notify_all();
        if (holdConnected && !released) {
            // A query that waits on the device or the bus.
            ++heldQueries;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            --heldQueries;
        }
        return open.count(dev.handle) > 0;
    }
    ble::result<std::vector<ble::service>> services(const ble::device& dev) override {
        wobble();
        std::lock_guard lock(m);
        ++serviceDiscoveries;
        cv.notify_all();
        if (!open.count(dev.handle)) return ble::err("could not retrieve device services: not connected");
        const auto& p = devices[dev.address];
        if (p.servicesError) return ble::err(*p.servicesError);
        std::vector<ble::service> out;
        for (const auto& s : p.services)
            if (!s.secondary) out.push_back(ble::service{s.uuid, dev.handle + "|" + std::to_string(dev.address) + "|" + s.uuid});
        return out;
    }
    ble::result<std::vector<ble::characteristic>> characteristics(const ble::service& svc) override {
        wobble();
        std::lock_guard lock(m);
        // The service handle: device handle | address | service uuid.
        const auto first = svc.handle.find('|');
        const auto second = svc.handle.find('|', first + 1);
        const ble::Address address = std::stoull(svc.handle.substr(first + 1, second - first - 1));
        for (const auto& s : devices[address].services) {
            if (s.uuid != svc.uuid) continue;
            if (s.charsError) return ble::err(*s.charsError);
            std::vector<ble::characteristic> out;
            for (const auto& c : s.chars)
                out.push_back(ble::characteristic{c.uuid, c.properties, charHandle(address, s.uuid, c.uuid)});
            return out;
        }
        return std::vector<ble::characteristic>{};
    }
    ble::result<std::vector<std::uint8_t>> read(const ble::characteristic& chr) override {
        wobble();
        std::lock_guard lock(m);
        if (!ble::hasProperty(chr.properties, ble::property::read))
            return ble::err(ble::errorKind::notSupported, "bluetooth: read not supported");
        const gattChar* c = find(chr.handle);
        if (!c) return ble::err(ble::errorKind::unknownObject, "bluetooth: read failed");
        reads.push_back(chr.handle);
        cv.notify_all();
        if (c->readError) return std::unexpected(*c->readError);
        return c->value;
    }
    ble::result<std::vector<ble::descriptor>> descriptors(const ble::characteristic& chr) override {
        wobble();
        std::lock_guard lock(m);
        const gattChar* c = find(chr.handle);
        if (!c) return ble::err(ble::errorKind::unknownObject, "bluetooth: descriptors not found");
        if (c->descsError) return std::unexpected(*c->descsError);
        std::vector<ble::descriptor> out;
        for (const auto& d : c->descs) out.push_back(ble::descriptor{d.uuid, chr.handle + "/" + d.uuid});
        return out;
    }
    ble::result<std::vector<std::uint8_t>> readDescriptor(const ble::descriptor& desc) override {
        wobble();
        std::lock_guard lock(m);
        const gattDesc* d = findDesc(desc.handle);
        if (!d) return ble::err(ble::errorKind::unknownObject, "bluetooth: read failed");
        reads.push_back(desc.handle);
        cv.notify_all();
        if (d->error) return std::unexpected(*d->error);
        return d->value;
    }
    ble::result<void> writeDescriptor(const ble::descriptor& desc, std::span<const std::uint8_t> data) override {
        wobble();
        std::lock_guard lock(m);
        const gattDesc* d = findDesc(desc.handle);
        if (!d) return ble::err(ble::errorKind::unknownObject, "bluetooth: write failed");
        if (d->error) return std::unexpected(*d->error);
        descriptorWrites.push_back(writeCall{desc.handle, {data.begin(), data.end()}, true});
        cv.notify_all();
        return {};
    }
    ble::result<std::vector<ble::service>> includedServices(const ble::service& svc) override {
        wobble();
        std::lock_guard lock(m);
        const auto first = svc.handle.find('|');
        const auto second = svc.handle.find('|', first + 1);
        const std::string prefix = svc.handle.substr(0, second + 1);
        const ble::Address address = std::stoull(svc.handle.substr(first + 1, second - first - 1));
        std::vector<ble::service> out;
        for (const auto& s : devices[address].services)
            if (s.uuid == svc.uuid)
                for (const auto& inc : s.includes) out.push_back(ble::service{inc, prefix + inc});
        return out;
    }
    ble::result<void> write(const ble::characteristic& chr, std::span<const std::uint8_t> data,
                       bool withResponse) override {
        wobble();
        std::unique_lock lock(m);
        if (withResponse && !ble::hasProperty(chr.properties, ble::property::write)) return ble::err(ble::errorKind::notSupported, "bluetooth: write not supported");
        if (!withResponse && !ble::hasProperty(chr.properties, ble::property::writeWithoutResponse))
            return ble::err(ble::errorKind::notSupported, "bluetooth: write without response not supported");
        writes.push_back(writeCall{chr.handle, {data.begin(), data.end()}, withResponse});
        cv.notify_all();
        if (holdWrites) {
            const int gate = writeGate;
            mostHeldWrites = std::max(mostHeldWrites, ++heldWrites);
            cv.notify_all();
            cv.wait(lock, [&] { return writeGate != gate || released; });
            --heldWrites;
        }
        return {};
    }
    ble::result<void> enableNotifications(const ble::characteristic& chr, ble::valueCallback callback) override {
        wobble();
        std::lock_guard lock(m);
        if (!callback) {
            subscribed.erase(chr.handle);
            cv.notify_all();
            return {};
        }
        bool indications;
        if (ble::hasProperty(chr.properties, ble::property::notify))
            indications = false;
        else if (ble::hasProperty(chr.properties, ble::property::indicate))
            indications = true;
        else
            return ble::err(ble::errorKind::notSupported, "bluetooth: notify or indicate not supported");
        subscribed[chr.handle] = subscription{std::move(callback), indications};
        cv.notify_all();
        return {};
    }

private:
    ble::connectHandler handler;
    ble::radioHandler radioReports;
    ble::advertisementCallback scanCallback;
    std::optional<ble::result<void>> scanEnd;
    bool released = false;
    int connectGate = 0;
    int writeGate = 0;
    int handles = 0;

    // The scripted characteristic or descriptor of a handle, under m.
    gattChar* find(const std::string& handle) {
        for (auto& [address, p] : devices)
            for (auto& s : p.services)
                for (auto& c : s.chars)
                    if (charHandle(address, s.uuid, c.uuid) == handle) return &c;
        return nullptr;
    }
    gattDesc* findDesc(const std::string& handle) {
        const auto slash = handle.rfind('/');
        if (slash == std::string::npos) return nullptr;
        gattChar* c = find(handle.substr(0, slash));
        if (!c) return nullptr;
        for (auto& d : c->descs)
            if (d.uuid == handle.substr(slash + 1)) return &d;
        return nullptr;
    }
    template <class F>
    void change(F f) {
        {
            std::lock_guard lock(m);
            f();
        }
        cv.notify_all();
    }
    void wobble() {
        if (jitter) jitter();
    }
    // Subscriptions live on characteristics of a connection; a lost connection
    // takes them along. The fake keys characteristics per address, so only the
    // last open handle of an address clears them.
    void dropSubscriptions(const std::string& handle) {
        const ble::Address address = open.count(handle) ? open[handle] : 0;
        const bool others = std::any_of(open.begin(), open.end(), [&](const auto& o) {
            return o.first != handle && o.second == address;
        });
        if (others) return;
        const std::string prefix = std::to_string(address) + "/";
        for (auto it = subscribed.begin(); it != subscribed.end();)
            it = it->first.rfind(prefix, 0) == 0 ? subscribed.erase(it) : std::next(it);
    }
    void tellHandler(const ble::device& dev) {
        ble::connectHandler h;
        {
            std::lock_guard lock(m);
            h = handler;
        }
        if (h) onOwnThread([&] { h(dev, false); });
    }
    template <class F>
    static void onOwnThread(F f) {
        std::thread t(f);
        t.join();
    }
};

// The failure a component gives when a connect runs out of time.
inline ble::error timeoutOnConnect() { return ble::error{ble::errorKind::timedOut, 0, "timeout on Connect"}; }
// A scan that the system ended with its BluetoothError code, as the text carries it.
inline ble::error scanStopped(ble::errorKind kind, int code) {
    return ble::error{kind, code, "failed to stop scanning (error code " + std::to_string(code) + ")"};
}

}  // namespace vantrel::testing
