// The BlueZ backend: the adapter's life (enable, teardown, BlueZ coming and
// going), the D-Bus calls every operation makes, and the signals that keep
// the device objects, links and scan up to date. enable and teardown run on
// the caller's thread; the signal handlers run on the backend's loop thread.
#include "ble/bluez_adapter_internal.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace vantrel::ble {
namespace {

// Bounds how long start waits for the bus to say whether BlueZ has an owner. Running out of time
// is no failure: enable still succeeds and a later onAppeared fills in the adapters.
constexpr auto ownerWait = std::chrono::seconds(5);

}  // namespace

// ---- calls ----

std::expected<variantPtr, dbusError> BluezAdapter::impl::call(const std::string& path, const char* iface,
                                                              const char* method, GVariant* params,
                                                              const char* replyType, int timeoutMs) {
    GError* raw = nullptr;
    // The call blocks, so callers must not hold mu. It consumes params when they are floating, as
    // a fresh g_variant_new is. The timeout is raised to at least 1 ms because GDBus reads -1 as
    // "use the default", so a deadline already spent must not turn into a long wait.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), bluezName, path.c_str(), iface, method, params,
        replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
        std::max(timeoutMs, 1), nullptr, &raw);
    if (!reply) {
        // Takes ownership of the GError, so it is freed once its content has been turned into a
        // dbusError.
        errorPtr e(raw);
        return std::unexpected(toDbusError(e.get()));
    }
    return variantPtr(reply);
}

// Get answers with a tuple holding a boxed variant, so two layers come off: child 0 of the tuple,
// then the value in the box. Each step returns its own reference, which lets the result outlive
// the reply.
std::expected<variantPtr, dbusError> BluezAdapter::impl::property(const std::string& path, const char* iface,
                                                                  const char* name) {
    auto r = call(path, propertiesInterface, "Get", g_variant_new("(ss)", iface, name), "(v)",
                  shortCallTimeoutMs);
    if (!r) return std::unexpected(r.error());
    variantPtr boxed(g_variant_get_child_value(r->get(), 0));
    return variantPtr(g_variant_get_variant(boxed.get()));
}

std::expected<bool, dbusError> BluezAdapter::impl::boolPropertyOf(const std::string& path, const char* iface,
                                                                  const char* name) {
    auto v = property(path, iface, name);
    if (!v) return std::unexpected(v.error());
    // The "(v)" reply type says nothing about what is inside the box, and g_variant_get_boolean
    // must only be given a boolean. Another type becomes an error here instead of reading as
    // false.
    if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_BOOLEAN))
        return std::unexpected(localDbusError(std::string("bad value of ") + name));
    return g_variant_get_boolean(v->get()) != FALSE;
}

// The object tree as a{oa{sa{sv}}}.
std::expected<variantPtr, dbusError> BluezAdapter::impl::managedObjects() {
    auto r = call("/", objectManagerInterface, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    if (!r) return std::unexpected(r.error());
    return variantPtr(g_variant_get_child_value(r->get(), 0));
}

// ---- enable and teardown ----

result<void> BluezAdapter::impl::enable() {
    // enableMu is held for the whole start, so two callers cannot both build a connection. mu is
    // taken only briefly, because start waits for onAppeared or onVanished, which need mu
    // themselves.
    std::lock_guard guard(enableMu);
    {
        std::lock_guard lock(mu);
        if (enabled) return {};
    }
    // Clears whatever an earlier run left, so start begins with no bus, no subscriptions and no
    // watch. The same teardown runs below when start fails.
    stop();
    auto r = start();
    if (!r) stop();
    return r;
}

result<void> BluezAdapter::impl::start() {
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
    // With exit-on-close set, GDBus would end the process when the bus drops the connection.
    // Losing the bus must cost only Bluetooth.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    {
        std::lock_guard lock(mu);
        // stop leaves closing set, which would make onSignal and tellRadio ignore everything.
        // ownerKnown must go back to false, or the wait below would pass at once on the answer
        // from an earlier connection.
        closing = false;
        ownerKnown = false;
        bluezOwner.clear();
    }

    loop.open();
    // Subscriptions deliver to the thread-default context at the time they
    // are made: the backend's.
    loop.withContext([this] {
        // No object path is given here, since adapters, devices and characteristics each report
        // changes on their own path. The handlers get this as a bare pointer, so stop must
        // unsubscribe before the record goes.
        subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus.get(), bluezName, propertiesInterface, "PropertiesChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &impl::onSignal, this, nullptr));
        subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus.get(), bluezName, objectManagerInterface, "InterfacesAdded", "/", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &impl::onSignal, this, nullptr));
        subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus.get(), bluezName, objectManagerInterface, "InterfacesRemoved", "/", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &impl::onSignal, this, nullptr));
        // The watch calls back once with the present state, onAppeared or onVanished, and again at
        // each change. That first call is what sets ownerKnown and ends the wait in start, even
        // when BlueZ is not running.
        watch = g_bus_watch_name_on_connection(bus.get(), bluezName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &impl::onAppeared, &impl::onVanished, this, nullptr);
    });
    // Started after the subscriptions and the watch are in place, so callbacks begin with the
    // setup complete.
    loop.start();

    // BlueZ and its adapters may come and go: neither is needed now. Each
    // scan and connect looks for the adapter it uses.
    {
        std::unique_lock lock(mu);
        // The result is ignored, since both an absent owner and a timeout count as "no BlueZ yet".
        // enabled is set under the same lock: an onAppeared before it leaves the reading to the
        // call below, and one after it reads the adapters itself.
        changed.wait_for(lock, ownerWait, [this] { return ownerKnown; });
        enabled = true;
    }
    // On the loop, in order with the signals: those handled before were not
    // acted on, and the list read now includes what they said.
    onLoop([this] { readAdapters(); });
    return {};
}

// The order matters. The flags go first so that handlers still running turn back, then the waiters
// are woken, the sources of callbacks removed and the loop ended, and only then is the connection
// closed and the state cleared. Links dropped here are not reported to the connect handler.
void BluezAdapter::impl::stop() {
    {
        std::lock_guard lock(mu);
        closing = true;
        enabled = false;
    }
    changed.notify_all();
    // Zeroed after use, so that a second stop, such as the one at the top of the next enable, does
    // not release the same watch twice.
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
    adapters.clear();
    // Forgets the last reported state, so the next enable reports the radio again even if it is
    // unchanged.
    radioTold.reset();
}

// Runs on the loop thread, so no signal handler can change adapters between the listing and the
// swap; a signal arriving meanwhile is handled afterwards. If BlueZ has no owner or the listing
// fails, the empty map replaces the old one and the radio counts as absent.
void BluezAdapter::impl::readAdapters() {
    std::map<std::string, bool> now;
    bool listed = false;
    {
        std::lock_guard lock(mu);
        listed = !bluezOwner.empty() && enabled && !closing;
    }
    if (listed) {
        if (auto objects = managedObjects()) {
            forEachObject(objects->get(), [&](const std::string& path, GVariant* ifaces) {
                if (auto props = lookup(ifaces, adapterInterface, "a{sv}"))
                    now[path] = boolProperty(props.get(), "Powered").value_or(false);
            });
        }
    }
    {
        std::lock_guard lock(mu);
        adapters = std::move(now);
    }
    tellRadio();
}

// Reports the radio state only when it differs from the last one told. Takes mu itself, so it must
// be called without it.
void BluezAdapter::impl::tellRadio() {
    std::shared_ptr<radioHandler> h;
    radioState state;
    {
        std::lock_guard lock(mu);
        if (closing || !enabled) return;
        if (bluezOwner.empty() || adapters.empty())
            state = radioState::absent;
        else
            state = adapters.begin()->second ? radioState::on : radioState::off;
        if (radioTold == state) return;
        // Recorded even when no handler is set; setRadioHandler resets it so that a later handler
        // still hears the state.
        radioTold = state;
        h = radio;
    }
    // Called without mu, so the handler may call back into the adapter. The shared pointer keeps
    // it alive if setRadioHandler replaces it meanwhile.
    if (h && *h) (*h)(state);
}

// ---- signals, all on the backend thread ----

void BluezAdapter::impl::onAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    auto* d = static_cast<impl*>(self);
    bool enabled;
    {
        std::lock_guard lock(d->mu);
        // This is the unique bus name, such as ":1.42", which onSignal compares with the sender of
        // each signal.
        d->bluezOwner = owner ? owner : "";
        d->ownerKnown = true;
        enabled = d->enabled;
    }
    d->changed.notify_all();
    // BlueZ came (back): its adapters as it lists them. At the start, enable
    // reads them once it is done.
    if (enabled) d->readAdapters();
}

void BluezAdapter::impl::onVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* d = static_cast<impl*>(self);
    std::vector<device> lost;
    std::shared_ptr<connectHandler> h;
    {
        std::lock_guard lock(d->mu);
        // The watch also calls this at the start when BlueZ is not running. Then there was no
        // owner before, nothing is lost, and only ownerKnown matters.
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
            // The first cause of a scan's end is kept; a later one does not overwrite it.
            if (d->scanning && !d->scanning->endError)
                d->scanning->endError = withCode(errorKind::notReady, "scanning stopped: the Bluetooth service went away");
            ++d->deviceChanges;
            h = d->handler;
        }
        d->adapters.clear();
    }
    d->changed.notify_all();
    if (h && *h)
        for (const auto& dev : lost) (*h)(dev, false);
    d->tellRadio();
}

void BluezAdapter::impl::onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                                  const gchar* member, GVariant* params, gpointer self) {
    auto* d = static_cast<impl*>(self);
    {
        // Only BlueZ itself is listened to, once the adapter is known.
        std::lock_guard lock(d->mu);
        // Signals carry the sender's unique name, hence the comparison with bluezOwner and not
        // with the well-known name. Those arriving before enabled is set are dropped, and the
        // readAdapters at the end of start makes up for them.
        if (!sender || d->bluezOwner.empty() || d->bluezOwner != sender || !d->enabled || d->closing) return;
    }
    const std::string_view name(member ? member : "");
    if (name == "PropertiesChanged") {
        // g_variant_get requires the value to match its format string, so the type is checked
        // before unpacking. The other two signals do the same.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* iface = nullptr;
        GVariant* changedProps = nullptr;
        // "&s" lends a pointer into params, valid only during this call, while "@a{sv}" hands over
        // a reference that variantPtr must release. The list of invalidated names is skipped.
        g_variant_get(params, "(&s@a{sv}@as)", &iface, &changedProps, nullptr);
        variantPtr props(changedProps);
        d->propertiesChanged(path, iface, props.get());
    } else if (name == "InterfacesAdded") {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) return;
        const gchar* objectPath = nullptr;
        GVariant* ifaces = nullptr;
        g_variant_get(params, "(&o@a{sa{sv}})", &objectPath, &ifaces);
        variantPtr owned(ifaces);
        if (auto props = lookup(owned.get(), adapterInterface, "a{sv}")) {
            {
                std::lock_guard lock(d->mu);
                d->adapters[objectPath] = boolProperty(props.get(), "Powered").value_or(false);
            }
            d->tellRadio();
        }
        if (auto props = lookup(owned.get(), deviceInterface, "a{sv}")) {
            {
                std::lock_guard lock(d->mu);
                // Inserted before deviceChanged, which wakes the waiters: a thread woken by it
                // already finds the path here.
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

void BluezAdapter::impl::propertiesChanged(const std::string& path, std::string_view iface, GVariant* props) {
    if (iface == adapterInterface) {
        // A change without Powered, for instance of Discovering alone, leaves the stored power
        // state as it was.
        if (const auto powered = boolProperty(props, "Powered")) {
            {
                std::lock_guard lock(mu);
                adapters[path] = *powered;
            }
            tellRadio();
        }
        adapterChanged(path, props);
    } else if (iface == deviceInterface) {
        deviceChanged(path, props);
    } else if (iface == characteristicInterface) {
        valueChanged(path, props);
    }
}

void BluezAdapter::impl::adapterGone(const std::string& path) {
    std::vector<device> lost;
    std::shared_ptr<connectHandler> h;
    {
        std::lock_guard lock(mu);
        // Its devices go with it, links included.
        for (auto it = handles.begin(); it != handles.end();) {
            if (isUnder(it->second.path, path)) {
                lost.push_back(device{it->second.address, it->first});
                // Must come before the erase, which destroys the path being passed.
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
        // Only the adapter that discovery runs on ends it; the removal of another one leaves its
        // users and epoch alone.
        if (discoveryAdapter == path) {
            discoveryUsers = 0;
            ++discoveryEpoch;
        }
        if (scanning && scanning->adapter == path && !scanning->endError)
            scanning->endError = withCode(errorKind::notReady, "scanning stopped: the adapter was removed");
        adapters.erase(path);
    }
    changed.notify_all();
    if (h && *h)
        for (const auto& dev : lost) (*h)(dev, false);
    // Once the last adapter is gone this reports absent; otherwise the first remaining one now
    // decides the state.
    tellRadio();
}

// A device object appeared or changed: advertisement data while scanning,
// link state for connections.
void BluezAdapter::impl::deviceChanged(const std::string& path, GVariant* props) {
    // What an advertisement updates; other changes are no advertisement.
    static const char* const advertKeys[] = {"RSSI",    "Name",           "UUIDs",           "ManufacturerData",
                                             "ServiceData", "TxPower", "AdvertisingData", "AdvertisingFlags"};
    // Each lookup returns a new reference, which the temporary variantPtr releases at once.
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
        // The property is optional, and a missing one does not equal false. A signal carrying only
        // RSSI therefore drops no link; an explicit Connected = false is needed.
        if (boolProperty(props, "Connected") == false) {
            lost = dropConnections(path);
            h = handler;
        }
        // Devices below another adapter are ignored, even if they are heard while the scan runs.
        if (advert && scanning && isChildOf(path, scanning->adapter)) {
            auto address = addressFromPath(path);
            // The Address property wins over the one read from the path. If it is present but
            // cannot be parsed, the device is skipped for this signal.
            if (auto a = textProperty(props, "Address")) address = parseAddress(*a);
            if (address) {
                // One record per address lasts for the whole scan and is created at the first
                // signal. It gathers data across signals, since PropertiesChanged carries only
                // what changed.
                auto& rec = scanning->seen[*address];
                rec.take(props, true);
                if (auto r = rssiProperty(props)) rec.rssi = *r;
                // A device heard before this scan has no signal strength yet:
                // it is passed on once it is heard now.
                if (rec.rssi) {
                    adv = rec.heard(*address);
                    cb = scanning->callback;
                }
            }
        }
    }
    changed.notify_all();
    if (h && *h)
        for (const auto& dev : lost) (*h)(dev, false);
    // adv and cb were copied under mu and are used after its release, so the callback may block or
    // call back in without holding up the other threads that need mu.
    if (adv && cb) cb(*adv);
}

void BluezAdapter::impl::deviceRemoved(const std::string& path) {
    std::vector<device> lost;
    std::shared_ptr<connectHandler> h;
    {
        std::lock_guard lock(mu);
        ++deviceChanges;
        // If no handle pointed at the device, lost stays empty and the connect handler is not
        // called.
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
std::vector<device> BluezAdapter::impl::dropConnections(const std::string& path) {
    // Several handles can share one device object, so the whole map is walked and each handle is
    // returned, to be reported on its own.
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

// Needs mu held by the caller. The keys are object paths, and those below the device's path are
// dropped.
void BluezAdapter::impl::dropNotifications(const std::string& devicePath) {
    for (auto it = notifications.begin(); it != notifications.end();)
        it = isUnder(it->first, devicePath) ? notifications.erase(it) : std::next(it);
}

// Tells whether a handle to the same device object remains. It reads handles without locking, so
// the caller must hold mu.
bool BluezAdapter::impl::othersLive(const std::string& path) {
    for (const auto& [handle, c] : handles)
        if (c.path == path) return true;
    return false;
}

BluezAdapter::BluezAdapter() : d(std::make_unique<impl>()) {}
BluezAdapter::~BluezAdapter() = default;

result<void> BluezAdapter::enable() { return d->enable(); }

void BluezAdapter::setRadioHandler(radioHandler handler) {
    {
        std::lock_guard lock(d->mu);
        d->radio = std::make_shared<radioHandler>(std::move(handler));
        // Without this, tellRadio would see an unchanged state and leave the new handler without a
        // first report. When the backend is not enabled, that report comes from the next enable.
        d->radioTold.reset();
    }
    // The new handler hears the state now known, on the loop like every report.
    if (d->isEnabled()) d->onLoop([this] { d->tellRadio(); });
}

std::unique_ptr<Adapter> newBluezAdapter() { return std::make_unique<BluezAdapter>(); }

}  // namespace vantrel::ble
