#pragma once
// The Bluetooth LE component: one interface the Bluetooth bridge talks to, with a
// backend per system (BlueZ over D-Bus here), a simulated adapter for demos and
// end-to-end tests, and scripted fakes in the unit tests.
//
// Failures are values: a closed kind the bridge acts on, the system's error code
// where the failure has one, and the component's own text, which the bridge
// passes to the page unchanged.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::ble {

// What went wrong, as far as a caller can act on it; the text says the rest.
enum class errorKind : std::uint8_t {
    failed,            // anything else
    notFound,          // no device with the given address
    timedOut,          // no answer in time ("timeout on Connect")
    notReady,          // the radio is off or not ready (code 1)
    notPermitted,      // blocked or not permitted (code 7)
    notSupported,      // no adapter, or the operation or property is not supported (code 6 where scanning)
    noService,         // the system's Bluetooth service is not running
    unknownObject,     // the object or method asked for is not (or no longer) there
    inProgress,        // the same operation is already under way
    alreadyConnected,  // the device is connected already
    noScan,            // stopScan without a scan in progress
};

// A failure of the component. `code` is the system's BluetoothError value (1 off
// or not ready, 6 not supported, 7 blocked or not permitted), 0 when the failure
// has none; a text with a code ends in "(error code N)" with the same number.
struct error {
    errorKind kind = errorKind::failed;
    int code = 0;
    std::string text;
};

template <class T>
using result = std::expected<T, error>;

inline std::unexpected<error> err(errorKind kind, std::string text, int code = 0) {
    return std::unexpected<error>(error{kind, code, std::move(text)});
}
inline std::unexpected<error> err(std::string text) { return err(errorKind::failed, std::move(text)); }

// A 48-bit device address, most significant byte first in the low 48 bits.
using Address = std::uint64_t;

// GATT characteristic properties, each one bit of a characteristic's `properties`.
enum class property : std::uint8_t {
    broadcast = 0x01,
    read = 0x02,
    writeWithoutResponse = 0x04,
    write = 0x08,
    notify = 0x10,
    indicate = 0x20,
    authenticatedSignedWrites = 0x40,
};

// The bits of the properties given.
template <std::same_as<property>... P>
constexpr std::uint8_t bitsOf(P... p) {
    return static_cast<std::uint8_t>((0u | ... | std::to_underlying(p)));
}
constexpr bool hasProperty(std::uint8_t bits, property p) { return (bits & std::to_underlying(p)) != 0; }

struct advertisement {
    Address address = 0;
    int rssi = 0;                     // signed dBm
    std::string name;                 // latest non-empty name seen during this scan, or ""
    std::vector<std::string> uuids;   // UUID texts, merged during this scan
    // The latest manufacturer data by company identifier, and service data by
    // service UUID text, heard during this scan.
    std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturerData = {};
    std::map<std::string, std::vector<std::uint8_t>> serviceData = {};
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

struct descriptor {
    std::string uuid;
    std::string handle;
};

// The radio as the system shows it: the default adapter powered on or off, or
// no adapter at all (removed, or the system's Bluetooth service gone).
enum class radioState : std::uint8_t { on, off, absent };

using advertisementCallback = std::function<void(const advertisement&)>;
using radioHandler = std::function<void(radioState)>;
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
    // Called on a component thread with the radio's state once the component
    // knows it, and again whenever it changes; set after a successful enable.
    // The handler replaces any earlier one, which is not called once this has
    // returned; an empty one stops the reports. A component that cannot tell
    // never calls it.
    virtual void setRadioHandler(radioHandler handler) { (void)handler; }
    // Active scan; blocks until it ends. Advertisements arrive on component threads.
    // No error when stopScan ended it. When the system ends it, or it cannot start,
    // the failure carries the system's code where one applies (1 off or not
    // ready, 6 not supported, 7 blocked or not permitted), also as "error code N"
    // in its text.
    virtual result<void> scan(advertisementCallback callback) = 0;
    // Ends the running scan; "bluetooth: there is no scan in progress" (noScan)
    // when none runs.
    virtual result<void> stopScan() = 0;
    // Connects and resolves services; "device with the given address was not found"
    // (notFound), "timeout on Connect" (timedOut) after the time-out (the attempt
    // is then abandoned).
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

    // Reads the characteristic's value: needs property read ("bluetooth: read not
    // supported"); refused by the peripheral: "bluetooth: read failed".
    virtual result<std::vector<std::uint8_t>> read(const characteristic& chr) {
        (void)chr;
        return err(errorKind::notSupported, "bluetooth: read not supported");
    }
    // A characteristic's descriptors in handle order.
    virtual result<std::vector<descriptor>> descriptors(const characteristic& chr) {
        (void)chr;
        return std::vector<descriptor>{};
    }
    virtual result<std::vector<std::uint8_t>> readDescriptor(const descriptor& desc) {
        (void)desc;
        return err(errorKind::notSupported, "bluetooth: read not supported");
    }
    virtual result<void> writeDescriptor(const descriptor& desc, std::span<const std::uint8_t> data) {
        (void)desc, (void)data;
        return err(errorKind::notSupported, "bluetooth: write not supported");
    }
    // The services a service includes, in handle order.
    virtual result<std::vector<service>> includedServices(const service& svc) {
        (void)svc;
        return std::vector<service>{};
    }
};

// The backend the application uses: the simulated adapter when the environment
// asks for it (VANTREL_SIMULATED_BLUETOOTH), else BlueZ.
std::unique_ptr<Adapter> newDefaultAdapter();

}  // namespace vantrel::ble
