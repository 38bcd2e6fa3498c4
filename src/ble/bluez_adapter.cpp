#include "ble/bluez_adapter.h"
#include "ble/bluez_errors.h"
#include "ble/bluez_loop.h"
#include "ble/bluez_properties.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "base/glib_ptr.h"
#include "base/ids.h"

namespace vantrel::ble {
namespace {

// Bounds for calls that have no deadline of their own.
constexpr int callTimeoutMs = 10000;
constexpr int shortCallTimeoutMs = 5000;
constexpr auto ownerWait = std::chrono::seconds(5);

using connectionPtr = objectPtr<GDBusConnection>;

bool noService(const dbusError& e) { return e.kind == errorKind::noService; }

std::unexpected<error> notFound() {
    return err(errorKind::notFound, "device with the given address was not found");
}
std::unexpected<error> connectTimedOut() { return err(errorKind::timedOut, "timeout on Connect"); }
error poweredOff() { return withCode(errorKind::notReady, "scanning stopped: the adapter is powered off"); }

}  // namespace

struct BluezAdapter::impl {
    struct scanRecord {
        std::string name;
        std::vector<std::string> uuids;
        std::optional<int> rssi;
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

    ~impl() { stop(); }

    // ---- calls ----

    std::expected<variantPtr, dbusError> call(const std::string& path, const char* iface,
                                              const char* method, GVariant* params,
                                              const char* replyType, int timeoutMs = callTimeoutMs) {
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), bluezName, path.c_str(), iface, method, params,
            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
            std::max(timeoutMs, 1), nullptr, &raw);
        if (!reply) {
            errorPtr e(raw);
            return std::unexpected(toDbusError(e.get()));
        }
        return variantPtr(reply);
    }

    std::expected<variantPtr, dbusError> property(const std::string& path, const char* iface,
                                                  const char* name) {
        auto r = call(path, propertiesInterface, "Get", g_variant_new("(ss)", iface, name), "(v)",
                      shortCallTimeoutMs);
        if (!r) return std::unexpected(r.error());
        variantPtr boxed(g_variant_get_child_value(r->get(), 0));
        return variantPtr(g_variant_get_variant(boxed.get()));
    }

    std::expected<bool, dbusError> boolPropertyOf(const std::string& path, const char* iface,
                                                  const char* name) {
        auto v = property(path, iface, name);
        if (!v) return std::unexpected(v.error());
        if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_BOOLEAN))
            return std::unexpected(localDbusError(std::string("bad value of ") + name));
        return g_variant_get_boolean(v->get()) != FALSE;
    }

    // The object tree as a{oa{sa{sv}}}.
    std::expected<variantPtr, dbusError> managedObjects() {
        auto r = call("/", objectManagerInterface, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
        if (!r) return std::unexpected(r.error());
        return variantPtr(g_variant_get_child_value(r->get(), 0));
    }

    // Runs fn on the backend thread after everything queued there so far (see
    // loopThread::run).
    void onLoop(std::function<void()> fn) { loop.run(std::move(fn)); }

    bool isEnabled() {
        std::lock_guard lock(mu);
        return enabled && !closing;
    }

    // ---- enable and teardown ----

    result<void> enable() {
        std::lock_guard guard(enableMu);
        {
            std::lock_guard lock(mu);
            if (enabled) return {};
        }
        stop();
        auto r = start();
        if (!r) stop();
        return r;
    }

    result<void> start() {
        GError* raw = nullptr;
        textPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
        if (!address) {
            const auto e = toDbusError(errorPtr(raw).get());
            return err(e.kind, e.message);
        }
        // A connection of our own: the shared one would outlive a bus that is
        // replaced, and its dispatch belongs to whoever made it first.
        auto* conn = g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        if (!conn) {
            const auto e = toDbusError(errorPtr(raw).get());
            return err(e.kind, e.message);
        }
        bus.reset(conn);
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        {
            std::lock_guard lock(mu);
            closing = false;
            ownerKnown = false;
            bluezOwner.clear();
        }

        loop.open();
        // Subscriptions deliver to the thread-default context at the time they
        // are made: the backend's.
        loop.withContext([this] {
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus.get(), bluezName, propertiesInterface, "PropertiesChanged", nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &impl::onSignal, this, nullptr));
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus.get(), bluezName, objectManagerInterface, "InterfacesAdded", "/", nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &impl::onSignal, this, nullptr));
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus.get(), bluezName, objectManagerInterface, "InterfacesRemoved", "/", nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &impl::onSignal, this, nullptr));
            watch = g_bus_watch_name_on_connection(bus.get(), bluezName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &impl::onAppeared, &impl::onVanished, this, nullptr);
        });
        loop.start();

        // BlueZ and its adapters may come and go: neither is needed now. Each
        // scan and connect looks for the adapter it uses.
        std::unique_lock lock(mu);
        changed.wait_for(lock, ownerWait, [this] { return ownerKnown; });
        enabled = true;
        return {};
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            closing = true;
            enabled = false;
        }
        changed.notify_all();
        if (watch) g_bus_unwatch_name(watch);
        watch = 0;
        for (const auto id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
        subscriptions.clear();
        loop.quit();
        if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        // Calls still waiting for an answer end with the connection: their
        // callbacks run here, while this record still lives.
        loop.runPending();
        bus.reset();
        loop.close();
        std::lock_guard lock(mu);
        scanning.reset();
        handles.clear();
        notifications.clear();
        goingDown.clear();
        announced.clear();
        discoveryUsers = 0;
        discoveryBusy = false;
        ++discoveryEpoch;
    }

    // ---- signals, all on the backend thread ----

    static void onAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        auto* d = static_cast<impl*>(self);
        {
            std::lock_guard lock(d->mu);
            d->bluezOwner = owner ? owner : "";
            d->ownerKnown = true;
        }
        d->changed.notify_all();
    }

    static void onVanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* d = static_cast<impl*>(self);
        std::vector<device> lost;
        std::shared_ptr<connectHandler> h;
        {
            std::lock_guard lock(d->mu);
            const bool hadOwner = !d->bluezOwner.empty();
            d->bluezOwner.clear();
            d->ownerKnown = true;
            if (hadOwner) {
                // BlueZ went away: every link and the scan with it.
                for (const auto& [handle, c] : d->handles) lost.push_back(device{c.address, handle});
                d->handles.clear();
                d->notifications.clear();
                d->goingDown.clear();
                d->announced.clear();
                d->discoveryUsers = 0;
                ++d->discoveryEpoch;
                if (d->scanning && !d->scanning->endError)
                    d->scanning->endError = withCode(errorKind::notReady, "scanning stopped: the Bluetooth service went away");
                ++d->deviceChanges;
                h = d->handler;
            }
        }
        d->changed.notify_all();
        if (h && *h)
            for (const auto& dev : lost) (*h)(dev, false);
    }

    static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                         const gchar* member, GVariant* params, gpointer self) {
        auto* d = static_cast<impl*>(self);
        {
            // Only BlueZ itself is listened to, once the adapter is known.
            std::lock_guard lock(d->mu);
            if (!sender || d->bluezOwner.empty() || d->bluezOwner != sender || !d->enabled || d->closing) return;
        }
        const std::string_view name(member ? member : "");
        if (name == "PropertiesChanged") {
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
            const gchar* iface = nullptr;
            GVariant* changedProps = nullptr;
            g_variant_get(params, "(&s@a{sv}@as)", &iface, &changedProps, nullptr);
            variantPtr props(changedProps);
            d->propertiesChanged(path, iface, props.get());
        } else if (name == "InterfacesAdded") {
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) return;
            const gchar* objectPath = nullptr;
            GVariant* ifaces = nullptr;
            g_variant_get(params, "(&o@a{sa{sv}})", &objectPath, &ifaces);
            variantPtr owned(ifaces);
            if (auto props = lookup(owned.get(), deviceInterface, "a{sv}")) {
                {
                    std::lock_guard lock(d->mu);
                    d->announced.insert(objectPath);
                }
                d->deviceChanged(objectPath, props.get());
            }
        } else if (name == "InterfacesRemoved") {
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) return;
            const gchar* objectPath = nullptr;
            GVariant* ifaces = nullptr;
            g_variant_get(params, "(&o@as)", &objectPath, &ifaces);
            variantPtr owned(ifaces);
            const gsize n = g_variant_n_children(owned.get());
            for (gsize i = 0; i < n; ++i) {
                variantPtr item(g_variant_get_child_value(owned.get(), i));
                const std::string_view removed(g_variant_get_string(item.get(), nullptr));
                if (removed == deviceInterface) d->deviceRemoved(objectPath);
                if (removed == adapterInterface) d->adapterGone(objectPath);
            }
        }
    }

    void propertiesChanged(const std::string& path, std::string_view iface, GVariant* props) {
        if (iface == adapterInterface) {
            adapterChanged(path, props);
        } else if (iface == deviceInterface) {
            deviceChanged(path, props);
        } else if (iface == characteristicInterface) {
            auto value = bytesProperty(props, "Value");
            if (!value) return;
            std::shared_ptr<valueCallback> cb;
            {
                std::lock_guard lock(mu);
                auto it = notifications.find(path);
                if (it != notifications.end()) cb = it->second;
            }
            if (cb && *cb) (*cb)(std::move(*value));
        }
    }

    void adapterChanged(const std::string& path, GVariant* props) {
        const auto powered = boolProperty(props, "Powered");
        const auto discovering = boolProperty(props, "Discovering");
        if (powered != false && discovering != false) return;
        std::shared_ptr<scanState> s;
        {
            std::lock_guard lock(mu);
            s = scanning;
            if (!s || s->adapter != path || !s->armed || s->endError || s->stopRequested) return;
        }
        error text;
        if (powered == false) {
            text = poweredOff();
        } else {
            // Discovery ended by itself; power going off shows here first.
            auto on = boolPropertyOf(path, adapterInterface, "Powered");
            text = (on && !*on) ? poweredOff() : error{errorKind::failed, 0, "scanning stopped by the system"};
        }
        {
            std::lock_guard lock(mu);
            if (!s->endError) s->endError = std::move(text);
        }
        changed.notify_all();
    }

    void adapterGone(const std::string& path) {
        std::vector<device> lost;
        std::shared_ptr<connectHandler> h;
        {
            std::lock_guard lock(mu);
            // Its devices go with it, links included.
            for (auto it = handles.begin(); it != handles.end();) {
                if (isUnder(it->second.path, path)) {
                    lost.push_back(device{it->second.address, it->first});
                    dropNotifications(it->second.path);
                    it = handles.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = goingDown.begin(); it != goingDown.end();)
                it = isUnder(it->first, path) ? goingDown.erase(it) : std::next(it);
            h = handler;
            ++deviceChanges;
            if (discoveryAdapter == path) {
                discoveryUsers = 0;
                ++discoveryEpoch;
            }
            if (scanning && scanning->adapter == path && !scanning->endError)
                scanning->endError = withCode(errorKind::notReady, "scanning stopped: the adapter was removed");
        }
        changed.notify_all();
        if (h && *h)
            for (const auto& dev : lost) (*h)(dev, false);
    }

    // A device object appeared or changed: advertisement data while scanning,
    // link state for connections.
    void deviceChanged(const std::string& path, GVariant* props) {
        // What an advertisement updates; other changes are no advertisement.
        static const char* const advertKeys[] = {"RSSI",    "Name",           "UUIDs",           "ManufacturerData",
                                                 "ServiceData", "TxPower", "AdvertisingData", "AdvertisingFlags"};
        const bool advert = std::any_of(std::begin(advertKeys), std::end(advertKeys), [&](const char* key) {
            return variantPtr(g_variant_lookup_value(props, key, nullptr)) != nullptr;
        });
        std::vector<device> lost;
        std::shared_ptr<connectHandler> h;
        std::optional<advertisement> adv;
        advertisementCallback cb;
        {
            std::lock_guard lock(mu);
            ++deviceChanges;
            if (boolProperty(props, "Connected") == false) {
                lost = dropConnections(path);
                h = handler;
            }
            if (advert && scanning && isChildOf(path, scanning->adapter)) {
                auto address = addressFromPath(path);
                if (auto a = textProperty(props, "Address")) address = parseAddress(*a);
                if (address) {
                    auto& rec = scanning->seen[*address];
                    if (auto n = textProperty(props, "Name"); n && !n->empty()) rec.name = *n;
                    for (auto& u : uuidTexts(textsProperty(props, "UUIDs")))
                        if (std::find(rec.uuids.begin(), rec.uuids.end(), u) == rec.uuids.end())
                            rec.uuids.push_back(std::move(u));
                    if (auto r = rssiProperty(props)) rec.rssi = *r;
                    // A device heard before this scan has no signal strength yet:
                    // it is passed on once it is heard now.
                    if (rec.rssi) {
                        adv = advertisement{*address, *rec.rssi, rec.name, rec.uuids};
                        cb = scanning->callback;
                    }
                }
            }
        }
        changed.notify_all();
        if (h && *h)
            for (const auto& dev : lost) (*h)(dev, false);
        if (adv && cb) cb(*adv);
    }

    void deviceRemoved(const std::string& path) {
        std::vector<device> lost;
        std::shared_ptr<connectHandler> h;
        {
            std::lock_guard lock(mu);
            ++deviceChanges;
            lost = dropConnections(path);
            goingDown.erase(path);
            announced.erase(path);
            h = handler;
        }
        changed.notify_all();
        if (h && *h)
            for (const auto& dev : lost) (*h)(dev, false);
    }

    // Under mu: ends every connection to the device object, with its
    // subscriptions; returns them for the connect handler.
    std::vector<device> dropConnections(const std::string& path) {
        std::vector<device> lost;
        for (auto it = handles.begin(); it != handles.end();) {
            if (it->second.path == path) {
                lost.push_back(device{it->second.address, it->first});
                it = handles.erase(it);
            } else {
                ++it;
            }
        }
        if (!lost.empty()) dropNotifications(path);
        return lost;
    }

    void dropNotifications(const std::string& devicePath) {
        for (auto it = notifications.begin(); it != notifications.end();)
            it = isUnder(it->first, devicePath) ? notifications.erase(it) : std::next(it);
    }

    bool othersLive(const std::string& path) {
        for (const auto& [handle, c] : handles)
            if (c.path == path) return true;
        return false;
    }

    // ---- discovery, shared by the scan and by connects ----

    struct discoveryToken {
        std::string adapter;
        std::uint64_t epoch = 0;
    };

    // Joins our discovery session on the adapter, starting it when none runs.
    std::expected<discoveryToken, dbusError> acquireDiscovery(const std::string& adapter) {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return !discoveryBusy || closing; });
        if (closing) return std::unexpected(localDbusError("the adapter was closed"));
        if (discoveryUsers > 0 && discoveryAdapter == adapter) {
            ++discoveryUsers;
            return discoveryToken{adapter, discoveryEpoch};
        }
        discoveryBusy = true;
        lock.unlock();
        // An RSSI entry (the lowest threshold: every device) makes BlueZ report
        // every change of signal strength, not only changes of 8 dBm or more.
        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&filter, "{sv}", "RSSI", g_variant_new_int16(-127));
        auto r = call(adapter, adapterInterface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), nullptr);
        if (r) r = call(adapter, adapterInterface, "StartDiscovery", nullptr, nullptr);
        // Already discovering for us (a session that was not stopped) is fine.
        const bool ok = r || r.error().kind == errorKind::inProgress;
        lock.lock();
        discoveryBusy = false;
        std::expected<discoveryToken, dbusError> out = std::unexpected(ok ? dbusError{} : r.error());
        if (ok) {
            if (discoveryAdapter != adapter) discoveryUsers = 0;
            discoveryAdapter = adapter;
            ++discoveryUsers;
            out = discoveryToken{adapter, discoveryEpoch};
        }
        lock.unlock();
        changed.notify_all();
        return out;
    }

    // Leaves the session; the last one out stops the discovery.
    void releaseDiscovery(const discoveryToken& token) {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return !discoveryBusy || closing; });
        if (closing || token.epoch != discoveryEpoch || token.adapter != discoveryAdapter || discoveryUsers == 0)
            return;
        if (--discoveryUsers > 0) return;
        discoveryBusy = true;
        lock.unlock();
        call(token.adapter, adapterInterface, "StopDiscovery", nullptr, nullptr, shortCallTimeoutMs);
        lock.lock();
        discoveryBusy = false;
        lock.unlock();
        changed.notify_all();
    }

    // ---- operations ----

    result<void> scan(advertisementCallback callback) {
        if (!isEnabled()) return err("failed to start scanning: the adapter is not enabled");
        auto s = std::make_shared<scanState>();
        s->callback = std::move(callback);
        {
            std::lock_guard lock(mu);
            if (scanning) return err(errorKind::inProgress, "bluetooth: a scan is already in progress");
            scanning = s;
        }
        // Whatever way out: no callbacks once scan has returned.
        struct cleanup {
            impl* d;
            std::shared_ptr<scanState> s;
            ~cleanup() {
                {
                    std::lock_guard lock(d->mu);
                    if (d->scanning == s) d->scanning.reset();
                }
                d->onLoop([] {});
            }
        } done{this, s};

        // The adapter, and what BlueZ already knows of its devices: BlueZ
        // signals a name only when it changes and UUIDs only when new ones are
        // added, so a device it knows shows only its signal strength in a scan.
        auto objects = managedObjects();
        if (!objects) {
            if (noService(objects.error()))
                return std::unexpected(withCode(errorKind::notSupported,
                                                "failed to start scanning: the Bluetooth service is not running"));
            return std::unexpected(withCode(objects.error().kind, "failed to start scanning: " + objects.error().message));
        }
        const auto adapter = firstAdapter(objects->get());
        if (!adapter) return std::unexpected(withCode(errorKind::notSupported, "failed to start scanning: no Bluetooth adapter found"));
        {
            std::lock_guard lock(mu);
            s->adapter = *adapter;
            forEachObject(objects->get(), [&](const std::string& path, GVariant* ifaces) {
                if (!isChildOf(path, *adapter)) return;
                auto props = lookup(ifaces, deviceInterface, "a{sv}");
                if (!props) return;
                auto address = addressFromPath(path);
                if (auto a = textProperty(props.get(), "Address")) address = parseAddress(*a);
                if (!address) return;
                // Signals handled meanwhile are newer: they are kept.
                auto& rec = s->seen[*address];
                if (auto n = textProperty(props.get(), "Name"); n && !n->empty() && rec.name.empty()) rec.name = *n;
                for (auto& u : uuidTexts(textsProperty(props.get(), "UUIDs")))
                    if (std::find(rec.uuids.begin(), rec.uuids.end(), u) == rec.uuids.end())
                        rec.uuids.push_back(std::move(u));
            });
            if (s->stopRequested) return {};
        }

        auto session = acquireDiscovery(*adapter);
        if (!session)
            return std::unexpected(withCode(session.error().kind, "failed to start scanning: " + session.error().message));
        // Signals of an earlier scan's end that are still queued must not end this one.
        onLoop([this, s] {
            std::lock_guard lock(mu);
            s->armed = true;
        });
        // A power-off handled before the arming above was not acted on: read
        // the power once now; later changes arrive as signals.
        if (auto state = call(*adapter, propertiesInterface, "GetAll", g_variant_new("(s)", adapterInterface),
                              "(a{sv})", shortCallTimeoutMs)) {
            variantPtr props(g_variant_get_child_value(state->get(), 0));
            std::lock_guard lock(mu);
            if (!s->endError && boolProperty(props.get(), "Powered") == false)
                s->endError = poweredOff();
        }

        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return s->stopRequested || s->endError || closing; });
        const bool stopped = s->stopRequested;
        const bool isClosing = closing;
        const auto endError = s->endError;
        lock.unlock();
        if (!isClosing) releaseDiscovery(*session);
        if (stopped) return {};
        if (isClosing) return err("scanning stopped: the adapter was closed");
        return std::unexpected(*endError);
    }

    result<void> stopScan() {
        {
            std::lock_guard lock(mu);
            if (!scanning) return err(errorKind::noScan, "bluetooth: there is no scan in progress");
            scanning->stopRequested = true;
        }
        changed.notify_all();
        return {};
    }

    // BlueZ forgets a device it has only heard some 30 seconds after it last
    // heard it, and connecting by address is an experimental call that a
    // stock bluetoothd refuses: a device it does not know is looked for with a
    // discovery until it is heard or the deadline passes.
    std::optional<std::string> discover(const std::string& adapter, Address address,
                                        std::chrono::steady_clock::time_point deadline) {
        auto session = acquireDiscovery(adapter);
        if (!session) return std::nullopt;
        // Signals that came before the object list the caller read (BlueZ
        // forgetting the device just then) are handled first, so that a device
        // removed meanwhile does not count as announced.
        onLoop([] {});
        const auto wanted = devicePath(adapter, address);
        bool found = false;
        {
            std::unique_lock lock(mu);
            found = changed.wait_until(lock, deadline, [&] { return announced.count(wanted) > 0 || closing; }) &&
                    !closing;
        }
        releaseDiscovery(*session);
        if (found) return wanted;
        // Announced before the discovery began: BlueZ lists it now.
        if (auto objects = managedObjects()) return findDevice(objects->get(), adapter, address);
        return std::nullopt;
    }

    // Sends Disconnect without waiting for BlueZ's answer, which comes only
    // once the link is down (some 2 seconds later); the link counts as going
    // down until then. Sent from the backend thread, so that the answer is
    // handled there, and flushed, so that it leaves even if the process ends.
    void sendDisconnect(const std::string& path) {
        struct pending {
            impl* d;
            std::string path;
        };
        onLoop([this, path] {
            g_dbus_connection_call(
                bus.get(), bluezName, path.c_str(), deviceInterface, "Disconnect", nullptr, nullptr,
                G_DBUS_CALL_FLAGS_NONE, shortCallTimeoutMs, nullptr,
                [](GObject* source, GAsyncResult* res, gpointer data) {
                    std::unique_ptr<pending> p(static_cast<pending*>(data));
                    GError* raw = nullptr;
                    variantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw));
                    errorPtr e(raw);
                    {
                        std::lock_guard lock(p->d->mu);
                        auto it = p->d->goingDown.find(p->path);
                        if (it != p->d->goingDown.end() && --it->second <= 0) p->d->goingDown.erase(it);
                    }
                    p->d->changed.notify_all();
                },
                new pending{this, path});
        });
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    }

    // Gives up a connection attempt: BlueZ stops trying when told to disconnect.
    void abandon(const std::string& path) {
        {
            std::lock_guard lock(mu);
            if (othersLive(path) || closing) return;
            ++goingDown[path];
        }
        sendDisconnect(path);
    }

    result<device> connect(Address address, std::chrono::milliseconds timeout) {
        using clock = std::chrono::steady_clock;
        if (!isEnabled()) return err("error connecting to device: the adapter is not enabled");
        const auto deadline = clock::now() + timeout;
        auto remaining = [&] {
            return static_cast<int>(std::max<long long>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count()));
        };

        auto objects = managedObjects();
        if (!objects) {
            if (noService(objects.error())) return notFound();
            return std::unexpected(connectFailure(objects.error()));
        }
        const auto adapter = firstAdapter(objects->get());
        if (!adapter) return notFound();
        auto path = findDevice(objects->get(), *adapter, address);
        objects->reset();
        bool discovered = false;
        if (!path) {
            path = discover(*adapter, address, deadline);
            discovered = true;
            if (!path) return notFound();
        }

        for (;;) {
            // A link that a Disconnect of ours is taking down would answer a
            // Connect at once and drop moments later: wait until it is down.
            {
                std::unique_lock lock(mu);
                if (!changed.wait_until(lock, deadline, [&] { return !goingDown.count(*path) || closing; }))
                    return connectTimedOut();
                if (closing) return err("error connecting to device: the adapter was closed");
            }
            auto r = call(*path, deviceInterface, "Connect", nullptr, nullptr, remaining());
            if (!r) {
                if (r.error().timedOut) {
                    abandon(*path);
                    return connectTimedOut();
                }
                // Forgotten since it was listed: look for it once.
                if (!discovered && r.error().kind == errorKind::unknownObject) {
                    discovered = true;
                    path = discover(*adapter, address, deadline);
                    if (!path) return notFound();
                    continue;
                }
                // Already connected (for another handle), or being connected
                // by a concurrent attempt: wait for the state below.
                if (r.error().kind != errorKind::alreadyConnected && r.error().kind != errorKind::inProgress)
                    return std::unexpected(connectFailure(r.error()));
            }

            // Connected, and the services resolved: read the state, and read it
            // again after every device signal, until the deadline.
            bool sawConnected = false;
            std::uint64_t seen = 0;
            for (;;) {
                {
                    std::lock_guard lock(mu);
                    if (closing) return err("error connecting to device: the adapter was closed");
                    seen = deviceChanges;
                }
                auto props = call(*path, propertiesInterface, "GetAll", g_variant_new("(s)", deviceInterface),
                                  "(a{sv})", remaining());
                if (!props) {
                    if (props.error().timedOut || clock::now() >= deadline) {
                        abandon(*path);
                        return connectTimedOut();
                    }
                    return std::unexpected(connectFailure(props.error()));
                }
                variantPtr dict(g_variant_get_child_value(props->get(), 0));
                const bool isConnected = boolProperty(dict.get(), "Connected").value_or(false);
                const bool resolved = boolProperty(dict.get(), "ServicesResolved").value_or(false);
                if (isConnected && resolved) break;
                if (isConnected) sawConnected = true;
                if (!isConnected && sawConnected) return err("error connecting to device: the connection was lost");
                std::unique_lock lock(mu);
                if (!changed.wait_until(lock, deadline, [&] { return deviceChanges != seen || closing; })) {
                    lock.unlock();
                    abandon(*path);
                    return connectTimedOut();
                }
            }

            // The handle is made on the backend thread, after every signal
            // that came before the state just read: a late Connected=false of
            // an earlier link then cannot end this one.
            std::string handle;
            bool changedSince = false;
            bool raced = false;
            onLoop([&] {
                std::lock_guard lock(mu);
                // A Disconnect of ours went out meanwhile (another handle's
                // close): the link is going down; connect again once it is.
                if (goingDown.count(*path)) {
                    raced = true;
                    return;
                }
                handle = *path + "#" + std::to_string(++nextHandle);
                handles[handle] = connection{*path, address};
                changedSince = deviceChanges != seen;
            });
            if (raced) continue;
            if (changedSince) {
                // The link may have dropped between the last read and the handle.
                auto on = boolPropertyOf(*path, deviceInterface, "Connected");
                if (!on || !*on) {
                    std::lock_guard lock(mu);
                    handles.erase(handle);
                    return err("error connecting to device: the connection was lost");
                }
            }
            return device{address, handle};
        }
    }

    result<void> disconnect(const device& dev) {
        std::string path;
        bool last = false;
        std::shared_ptr<connectHandler> h;
        {
            std::lock_guard lock(mu);
            auto it = handles.find(dev.handle);
            if (it == handles.end()) return {};  // gone already, the handler has heard
            path = it->second.path;
            handles.erase(it);
            last = !othersLive(path) && enabled && !closing;
            if (last) {
                dropNotifications(path);
                ++goingDown[path];
            }
            h = handler;
        }
        if (last) sendDisconnect(path);
        if (h && *h) (*h)(dev, false);
        return {};
    }

    result<bool> connected(const device& dev) {
        std::string path;
        {
            std::lock_guard lock(mu);
            auto it = handles.find(dev.handle);
            if (it == handles.end()) return false;
            path = it->second.path;
        }
        if (!isEnabled()) return false;
        auto on = boolPropertyOf(path, deviceInterface, "Connected");
        if (!on) return err(on.error().kind, on.error().message);
        return *on;
    }

    result<std::vector<service>> services(const device& dev) {
        std::string path;
        {
            std::lock_guard lock(mu);
            auto it = handles.find(dev.handle);
            if (it == handles.end() || closing)
                return err("could not retrieve device services: the device is not connected");
            path = it->second.path;
        }
        auto objects = managedObjects();
        if (!objects) return err(objects.error().kind, "could not retrieve device services: " + objects.error().message);
        std::vector<std::pair<std::optional<unsigned long>, service>> found;
        forEachObject(objects->get(), [&](const std::string& p, GVariant* ifaces) {
            if (!isChildOf(p, path)) return;
            auto props = lookup(ifaces, serviceInterface, "a{sv}");
            if (!props || boolProperty(props.get(), "Primary") != true) return;
            auto uuid = textProperty(props.get(), "UUID");
            auto text = uuid ? uuidText(*uuid) : std::nullopt;
            if (!text) return;
            found.emplace_back(handleOf(p, "service"), service{*text, p});
        });
        sortByHandle(found, &service::handle);
        std::vector<service> out;
        for (auto& [h, s] : found) out.push_back(std::move(s));
        return out;
    }

    result<std::vector<characteristic>> characteristics(const service& svc) {
        if (!isEnabled()) return err("bluetooth: the adapter is not enabled");
        if (!isObjectPath(svc.handle)) return err("bluetooth: not a service of this adapter");
        auto objects = managedObjects();
        if (!objects) return err(objects.error().kind, objects.error().message);
        std::vector<std::pair<std::optional<unsigned long>, characteristic>> found;
        forEachObject(objects->get(), [&](const std::string& p, GVariant* ifaces) {
            if (!isChildOf(p, svc.handle)) return;
            auto props = lookup(ifaces, characteristicInterface, "a{sv}");
            if (!props) return;
            if (auto owner = textProperty(props.get(), "Service"); owner && *owner != svc.handle) return;
            auto uuid = textProperty(props.get(), "UUID");
            auto text = uuid ? uuidText(*uuid) : std::nullopt;
            if (!text) return;
            found.emplace_back(handleOf(p, "char"),
                               characteristic{*text, propertyBits(textsProperty(props.get(), "Flags")), p});
        });
        sortByHandle(found, &characteristic::handle);
        std::vector<characteristic> out;
        for (auto& [h, c] : found) out.push_back(std::move(c));
        return out;
    }

    result<void> write(const characteristic& chr, std::span<const std::uint8_t> data, bool withResponse) {
        if (withResponse && !hasProperty(chr.properties, property::write)) return err(errorKind::notSupported, "bluetooth: write not supported");
        if (!withResponse && !hasProperty(chr.properties, property::writeWithoutResponse))
            return err(errorKind::notSupported, "bluetooth: write without response not supported");
        if (!isEnabled() || !isObjectPath(chr.handle)) return err("bluetooth: write failed");
        GVariantBuilder bytes;
        g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
        for (const auto b : data) g_variant_builder_add(&bytes, "y", b);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string(withResponse ? "request" : "command"));
        auto r = call(chr.handle, characteristicInterface, "WriteValue",
                      g_variant_new("(aya{sv})", &bytes, &options), nullptr);
        if (!r) return err("bluetooth: write failed");
        return {};
    }

    result<void> enableNotifications(const characteristic& chr, valueCallback callback) {
        if (!callback) {
            bool subscribed = false;
            {
                std::lock_guard lock(mu);
                subscribed = notifications.erase(chr.handle) > 0;
            }
            if (!subscribed) return {};
            // No value reaches the old callback once this returns.
            onLoop([] {});
            if (!isEnabled()) return {};
            auto r = call(chr.handle, characteristicInterface, "StopNotify", nullptr, nullptr, shortCallTimeoutMs);
            if (!r) return err("bluetooth: enable notifications failed");
            return {};
        }
        if (!hasProperty(chr.properties, property::notify) && !hasProperty(chr.properties, property::indicate)) return err(errorKind::notSupported, "bluetooth: notify or indicate not supported");
        if (!isEnabled() || !isObjectPath(chr.handle)) return err("bluetooth: enable notifications failed");
        auto cb = std::make_shared<valueCallback>(std::move(callback));
        {
            std::lock_guard lock(mu);
            auto it = notifications.find(chr.handle);
            if (it != notifications.end()) {
                it->second = std::move(cb);
                return {};
            }
            // In place before StartNotify, so that the first value is not missed.
            notifications[chr.handle] = cb;
        }
        // BlueZ picks notifications when the characteristic has them, else indications.
        auto r = call(chr.handle, characteristicInterface, "StartNotify", nullptr, nullptr);
        if (!r) {
            std::lock_guard lock(mu);
            auto it = notifications.find(chr.handle);
            if (it != notifications.end() && it->second == cb) notifications.erase(it);
            return err("bluetooth: enable notifications failed");
        }
        return {};
    }
};

BluezAdapter::BluezAdapter() : d(std::make_unique<impl>()) {}
BluezAdapter::~BluezAdapter() = default;

result<void> BluezAdapter::enable() { return d->enable(); }

void BluezAdapter::setConnectHandler(connectHandler handler) {
    std::lock_guard lock(d->mu);
    d->handler = std::make_shared<connectHandler>(std::move(handler));
}

result<void> BluezAdapter::scan(advertisementCallback callback) { return d->scan(std::move(callback)); }
result<void> BluezAdapter::stopScan() { return d->stopScan(); }
result<device> BluezAdapter::connect(Address address, std::chrono::milliseconds timeout) {
    return d->connect(address, timeout);
}
result<void> BluezAdapter::disconnect(const device& dev) { return d->disconnect(dev); }
result<bool> BluezAdapter::connected(const device& dev) { return d->connected(dev); }
result<std::vector<service>> BluezAdapter::services(const device& dev) { return d->services(dev); }
result<std::vector<characteristic>> BluezAdapter::characteristics(const service& svc) {
    return d->characteristics(svc);
}
result<void> BluezAdapter::write(const characteristic& chr, std::span<const std::uint8_t> data, bool withResponse) {
    return d->write(chr, data, withResponse);
}
result<void> BluezAdapter::enableNotifications(const characteristic& chr, valueCallback callback) {
    return d->enableNotifications(chr, std::move(callback));
}

std::unique_ptr<Adapter> newBluezAdapter() { return std::make_unique<BluezAdapter>(); }

}  // namespace vantrel::ble
