#pragma once
// The Bluetooth LE component: one interface the Bluetooth bridge talks to, with a
// backend per system (BlueZ over D-Bus here), a simulated adapter for demos and
// end-to-end tests, and scripted fakes in the unit tests.
//
// Failures are values carrying the component's own text, which the bridge passes
// to the page unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/failure.h"

namespace vantrel::ble {

// A 48-bit device address, most significant byte first in the low 48 bits.
using Address = std::uint64_t;

// GATT characteristic property bits.
enum property : std::uint8_t {
    broadcast = 0x01,
    read = 0x02,
    writeWithoutResponse = 0x04,
    write = 0x08,
    notify = 0x10,
    indicate = 0x20,
    authenticatedSignedWrites = 0x40,
};

struct advertisement {
    Address address = 0;
    int rssi = 0;                     // signed dBm
    std::string name;                 // latest non-empty name seen during this scan, or ""
    std::vector<std::string> uuids;   // UUID texts, merged during this scan
};

// A connected device. `handle` tells apart the connections a backend has made,
// so that two handles of one address are not the same device.
struct device {
    Address address = 0;
    std::string handle;
};

struct service {
    std::string uuid;    // UUID text
    std::string handle;  // backend's own reference (an object path, a token)
};

struct characteristic {
    std::string uuid;
    std::uint8_t properties = 0;
    std::string handle;
};

using advertisementCallback = std::function<void(const advertisement&)>;
using connectHandler = std::function<void(const device&, bool connected)>;
using valueCallback = std::function<void(std::vector<std::uint8_t> value)>;

class Adapter {
public:
    virtual ~Adapter() = default;

    // Gets the default adapter ready; failure when the system has none. A
    // backend that follows adapters coming and going (BlueZ) fails only when
    // it cannot reach the system's Bluetooth service at all; while there is no
    // adapter its scans fail at once with error code 6.
    virtual result<void> enable() = 0;
    // Called on a component thread for every link change of a connected device,
    // also from within disconnect. Set before the first connect.
    virtual void setConnectHandler(connectHandler handler) = 0;
    // Active scan; blocks until it ends. Advertisements arrive on component threads.
    // No error when stopScan ended it. When the system ends it, or it cannot start,
    // the text carries "error code N" where a code applies (1 off or not ready,
    // 6 not supported, 7 blocked or not permitted).
    virtual result<void> scan(advertisementCallback callback) = 0;
    // Ends the running scan; "bluetooth: there is no scan in progress" when none runs.
    virtual result<void> stopScan() = 0;
    // Connects and resolves services; "device with the given address was not found",
    // "timeout on Connect" after the time-out (the attempt is then abandoned).
    virtual result<device> connect(Address address, std::chrono::milliseconds timeout) = 0;
    virtual result<void> disconnect(const device& dev) = 0;
    virtual result<bool> connected(const device& dev) = 0;
    // Primary services in handle order.
    virtual result<std::vector<service>> services(const device& dev) = 0;
    // A service's characteristics in handle order, with their property bits.
    virtual result<std::vector<characteristic>> characteristics(const service& svc) = 0;
    // With response needs property write ("bluetooth: write not supported"), without
    // needs writeWithoutResponse ("bluetooth: write without response not supported");
    // an unsuccessful write: "bluetooth: write failed".
    virtual result<void> write(const characteristic& chr, std::span<const std::uint8_t> data,
                               bool withResponse) = 0;
    // With a callback: notifications when the characteristic can, else indications,
    // else "bluetooth: notify or indicate not supported"; the callback replaces any
    // earlier one. Without (an empty function): unsubscribes. Refused:
    // "bluetooth: enable notifications failed".
    virtual result<void> enableNotifications(const characteristic& chr, valueCallback callback) = 0;
};

// The backend the application uses: the simulated adapter when the environment
// asks for it (VANTREL_SIMULATED_BLUETOOTH), else BlueZ.
std::unique_ptr<Adapter> newDefaultAdapter();

}  // namespace vantrel::ble
