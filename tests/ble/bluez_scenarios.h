#pragma once
// The BlueZ backend's scenarios that behave the same against the BlueZ stand-in
// and against the real bluetoothd: one test code, run by both suites. Each suite
// instantiates BluezScenario with its environment, which provides the system bus
// with BlueZ on it, the central's adapter hci0 and the peer: the demo gimbal
// (its advertisement, GATT layout and controls).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/glib_ptr.h"
#include "ble/bluez_adapter.h"
#include "test_support.h"

namespace vantrel::ble::scenarios {

// The gimbal, as both peers serve it.
inline constexpr const char* gimbalName = "Gimbal B";
inline constexpr const char* gimbalService = "5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40";
inline constexpr const char* commandUuid = "5c6e0002-7a3b-4d2e-9f10-8b6c1d2e3f40";  // write
inline constexpr const char* quickUuid = "5c6e0003-7a3b-4d2e-9f10-8b6c1d2e3f40";    // write without response
inline constexpr const char* notifyUuid = "5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40";   // notify
inline constexpr const char* indicateUuid = "5c6e0005-7a3b-4d2e-9f10-8b6c1d2e3f40"; // indicate
inline constexpr const char* statusUuid = "5c6e0006-7a3b-4d2e-9f10-8b6c1d2e3f40";   // read: the last command
inline constexpr const char* userDescriptionUuid = "00002901-0000-1000-8000-00805f9b34fb";
inline constexpr const char* clientConfigurationUuid = "00002902-0000-1000-8000-00805f9b34fb";
inline constexpr const char* centralAdapter = "/org/bluez/hci0";

// Where the scenarios run.
class environment {
public:
    virtual ~environment() = default;
    // Why this environment cannot run here; "" when it can.
    virtual std::string unavailable() = 0;
    // Brings up the bus (DBUS_SYSTEM_BUS_ADDRESS), BlueZ with hci0 powered and the
    // gimbal in range; fails the test (fatally) when it cannot.
    virtual void start() = 0;
    // One control line to the gimbal, done once it returns true: drop (it ends its
    // links), name NAME (advertised and as its GAP device name), gap-name NAME
    // (only the name a central reads once connected), refuse-writes, accept-writes.
    virtual bool control(const std::string& line) = 0;
    // What the gimbal saw, one event a line: "WRITE <uuid> <hex> <request|command>",
    // "REFUSED <uuid> <hex>", ...
    virtual std::string peerLog() = 0;
    // How the central's adapter is switched: through BlueZ, as a user does, or
    // the controller itself below BlueZ (the kernel's switch, as rfkill or a
    // suspend does).
    enum class powerSwitch { bluez, controller };
    // Powers the central's adapter on or off; true once done.
    virtual bool power(bool on, powerSwitch how) = 0;
    // Ends BlueZ and starts it again, with hci0 powered and the gimbal served
    // again; true once it is back.
    virtual bool restartBluez() = 0;
    // After a test, with the backend gone: BlueZ's pending disconnects run out,
    // so that the next test does not connect on a dying link. Logs on failure.
    virtual void finish(bool failed) = 0;
};

using environmentFactory = std::unique_ptr<environment> (*)();

// The fixture of the shared scenarios: the environment, a plain client of the
// bus for reading BlueZ's view, and the backend under test.
class BluezScenario : public ::testing::TestWithParam<environmentFactory> {
protected:
    void SetUp() override;
    void TearDown() override;

    // The gimbal's advertisement from a scan (at most 60 s); none when it was not heard.
    std::optional<advertisement> findGimbal(const std::string& name = gimbalName);
    // The gimbal service's characteristics by UUID.
    std::map<std::string, characteristic> characteristicsOf(const device& dev);
    // A property of a BlueZ object, read directly from BlueZ.
    variantPtr bluezValue(const std::string& path, const char* iface, const char* name);
    bool boolProperty(const std::string& path, const char* iface, const char* name);
    std::string stringProperty(const std::string& path, const char* iface, const char* name);
    static std::string devicePath(Address address);
    // Disconnects dev and waits (at most 10 s) until BlueZ shows it down.
    bool disconnectAndSeeItDown(const device& dev);

    std::unique_ptr<environment> env;
    objectPtr<GDBusConnection> client;
    testsupport::recorder<std::pair<device, bool>> links;  // before the adapter, which goes first
    std::unique_ptr<BluezAdapter> adapter;
};

// A scan on its own thread, stopped and joined on every way out.
struct runningScan {
    Adapter& adapter;
    testsupport::recorder<advertisement> adverts;
    std::future<result<void>> done;

    explicit runningScan(Adapter& a) : adapter(a) {
        done = std::async(std::launch::async,
                          [this] { return adapter.scan([this](const advertisement& adv) { adverts.add(adv); }); });
    }
    ~runningScan() {
        if (!done.valid()) return;
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) (void)adapter.stopScan();
    }
    runningScan(const runningScan&) = delete;
    runningScan& operator=(const runningScan&) = delete;
    // The scan's end, once it came (none when it did not end in time).
    std::optional<result<void>> end(std::chrono::seconds limit = std::chrono::seconds(10)) {
        if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return done.get();
    }
};

}  // namespace vantrel::ble::scenarios
