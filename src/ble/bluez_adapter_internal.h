#pragma once
// The BlueZ backend's one record, shared by its files and by nothing else:
//   bluez_adapter.cpp     its life (enable, teardown), the calls, the signals
//                         and the device objects BlueZ announced;
//   bluez_discovery.cpp   the discovery session, the scan, looking for a device;
//   bluez_connection.cpp  connect, disconnect and the waits on BlueZ's timers;
//   bluez_gatt.cpp        services, characteristics, descriptors, included
//                         services, reads, writes and notifications.
// The operations run on the caller's thread and block on D-Bus calls; signal
// handlers and the callbacks they make run on the backend's loop thread.
// The fields after `mu` are guarded by it, and `changed` wakes every wait on them.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/glib_ptr.h"
#include "ble/bluez_adapter.h"
#include "ble/bluez_errors.h"
#include "ble/bluez_loop.h"
#include "ble/bluez_properties.h"

namespace vantrel::ble {

struct BluezAdapter::impl {
    // Bounds for calls that have no deadline of their own.
    static constexpr int callTimeoutMs = 10000;
    static constexpr int shortCallTimeoutMs = 5000;

    using connectionPtr = objectPtr<GDBusConnection>;

    struct scanRecord {
        std::string name;
        std::vector<std::string> uuids;
        std::optional<int> rssi;
        std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturerData;
        std::map<std::string, std::vector<std::uint8_t>> serviceData;
        // Takes what props holds of name, UUIDs and advertised data; a name only
        // when rec has none yet unless latestName.
        void take(GVariant* props, bool latestName);
        advertisement heard(Address address) const {
            return advertisement{address, rssi.value_or(0), name, uuids, manufacturerData, serviceData};
        }
    };
    struct scanState {
        std::string adapter;  // the adapter object scanned with, under mu
        advertisementCallback callback;
        std::map<Address, scanRecord> seen;
        bool armed = false;  // the start has been confirmed; end signals count from now
        bool stopRequested = false;
        std::optional<error> endError;
    };
    struct connection {
        std::string path;
        Address address = 0;
    };
    struct discoveryToken {
        std::string adapter;
        std::uint64_t epoch = 0;
    };

    std::mutex enableMu;  // serialises enable and teardown

    // Set by enable before the backend thread starts, read-only afterwards.
    connectionPtr bus;
    loopThread loop;
    std::vector<guint> subscriptions;
    guint watch = 0;

    std::mutex mu;
    std::condition_variable changed;
    // Guarded by mu.
    bool enabled = false;
    bool closing = false;
    bool ownerKnown = false;
    std::string bluezOwner;  // unique name of org.bluez's owner, "" when none
    std::shared_ptr<scanState> scanning;
    std::map<std::string, connection> handles;  // live connections by handle
    std::uint64_t nextHandle = 0;
    std::map<std::string, std::shared_ptr<valueCallback>> notifications;  // by characteristic path
    std::uint64_t deviceChanges = 0;  // counts device signals, for connect's waits
    std::shared_ptr<connectHandler> handler;
    // Device objects whose link a Disconnect of ours is taking down, with the
    // number of those calls unanswered. BlueZ keeps the link up for a while
    // after Disconnect, and a Connect meanwhile succeeds on the dying link.
    std::map<std::string, int> goingDown;
    // Device objects BlueZ announced (InterfacesAdded) and has not removed.
    std::set<std::string> announced;
    // One discovery session with BlueZ per client: shared by the scan and by
    // connects that look for a device. `discoveryEpoch` changes when BlueZ or
    // the adapter goes, which ends the session without a StopDiscovery.
    std::string discoveryAdapter;
    int discoveryUsers = 0;
    bool discoveryBusy = false;  // a start or stop is under way
    std::uint64_t discoveryEpoch = 0;
    // The adapters BlueZ lists, with their power, kept from its signals; the
    // first by path is the radio the scan and connects use.
    std::map<std::string, bool> adapters;
    std::shared_ptr<radioHandler> radio;
    std::optional<radioState> radioTold;  // what the handler last heard

    ~impl() { stop(); }

    // ---- calls (bluez_adapter.cpp) ----

    std::expected<variantPtr, dbusError> call(const std::string& path, const char* iface,
                                              const char* method, GVariant* params,
                                              const char* replyType, int timeoutMs = callTimeoutMs);
    std::expected<variantPtr, dbusError> property(const std::string& path, const char* iface,
                                                  const char* name);
    std::expected<bool, dbusError> boolPropertyOf(const std::string& path, const char* iface,
                                                  const char* name);
    std::expected<variantPtr, dbusError> managedObjects();

    // Runs fn on the backend thread after everything queued there so far (see
    // loopThread::run).
    void onLoop(std::function<void()> fn) { loop.run(std::move(fn)); }

    bool isEnabled() {
        std::lock_guard lock(mu);
        return enabled && !closing;
    }

    static bool noService(const dbusError& e) { return e.kind == errorKind::noService; }

    // ---- life and signals (bluez_adapter.cpp) ----

    result<void> enable();
    result<void> start();
    void stop();

    static void onAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
    static void onVanished(GDBusConnection*, const gchar*, gpointer self);
    static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                         const gchar* member, GVariant* params, gpointer self);
    void propertiesChanged(const std::string& path, std::string_view iface, GVariant* props);
    void adapterGone(const std::string& path);
    // On the loop thread: the adapters as BlueZ lists them now, and the radio
    // handler told when its state changed.
    void readAdapters();
    void tellRadio();
    void deviceChanged(const std::string& path, GVariant* props);
    void deviceRemoved(const std::string& path);
    std::vector<device> dropConnections(const std::string& path);
    void dropNotifications(const std::string& devicePath);
    bool othersLive(const std::string& path);

    // ---- discovery (bluez_discovery.cpp) ----

    std::expected<discoveryToken, dbusError> acquireDiscovery(const std::string& adapter);
    void releaseDiscovery(const discoveryToken& token);
    result<void> scan(advertisementCallback callback);
    result<void> stopScan();
    std::optional<std::string> discover(const std::string& adapter, Address address,
                                        std::chrono::steady_clock::time_point deadline);
    void adapterChanged(const std::string& path, GVariant* props);

    // ---- connections (bluez_connection.cpp) ----

    void sendDisconnect(const std::string& path);
    void abandon(const std::string& path);
    result<device> connect(Address address, std::chrono::milliseconds timeout);
    result<void> disconnect(const device& dev);
    result<bool> connected(const device& dev);

    // ---- GATT (bluez_gatt.cpp) ----

    result<std::vector<service>> services(const device& dev);
    result<std::vector<characteristic>> characteristics(const service& svc);
    result<void> write(const characteristic& chr, std::span<const std::uint8_t> data, bool withResponse);
    result<void> enableNotifications(const characteristic& chr, valueCallback callback);
    result<std::vector<std::uint8_t>> read(const characteristic& chr);
    result<std::vector<descriptor>> descriptors(const characteristic& chr);
    result<std::vector<std::uint8_t>> readDescriptor(const descriptor& desc);
    result<void> writeDescriptor(const descriptor& desc, std::span<const std::uint8_t> data);
    result<std::vector<service>> includedServices(const service& svc);
    // ReadValue on a characteristic or descriptor object, without options.
    result<std::vector<std::uint8_t>> readValue(const std::string& path, const char* iface);
    void valueChanged(const std::string& path, GVariant* props);
};

}  // namespace vantrel::ble
