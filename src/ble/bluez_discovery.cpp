// The BlueZ backend's discovery: one discovery session with BlueZ shared by
// the scan and by connects that look for a device, the scan itself (the
// devices BlueZ already knows, advertisements, its end) and stopScan. The
// operations run on the caller's thread; adapterChanged, which ends a scan
// when the adapter stops discovering or powers off, runs on the loop thread.
#include "ble/bluez_adapter_internal.h"

#include <algorithm>

namespace vantrel::ble {
namespace {

error poweredOff() { return withCode(errorKind::notReady, "scanning stopped: the adapter is powered off"); }

// StartDiscovery is answered at once; a start with no answer by then is asked again.
constexpr int startTimeoutMs = 2000;

}  // namespace

// ---- the discovery session ----

// Joins our discovery session on the adapter, starting it when none runs.
auto BluezAdapter::impl::acquireDiscovery(const std::string& adapter) -> std::expected<discoveryToken, dbusError> {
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
    if (r) r = call(adapter, adapterInterface, "StartDiscovery", nullptr, nullptr, startTimeoutMs);
    // bluetoothd can leave a StartDiscovery unanswered when another client's
    // start overlaps it, while the discovery runs. Asked again, it answers:
    // InProgress when our session exists, or it starts one.
    if (!r && r.error().timedOut) r = call(adapter, adapterInterface, "StartDiscovery", nullptr, nullptr);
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
void BluezAdapter::impl::releaseDiscovery(const discoveryToken& token) {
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

// ---- the scan ----

void BluezAdapter::impl::scanRecord::take(GVariant* props, bool latestName) {
    if (auto n = textProperty(props, "Name"); n && !n->empty() && (latestName || name.empty())) name = *n;
    for (auto& u : uuidTexts(textsProperty(props, "UUIDs")))
        if (std::find(uuids.begin(), uuids.end(), u) == uuids.end()) uuids.push_back(std::move(u));
    // BlueZ hands over the whole table whenever an entry changes.
    if (auto m = manufacturerDataProperty(props)) manufacturerData = std::move(*m);
    if (auto d = serviceDataProperty(props)) serviceData = std::move(*d);
}

result<void> BluezAdapter::impl::scan(advertisementCallback callback) {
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
    // While another program keeps the adapter discovering, BlueZ holds the
    // signal strength of the devices it heard (a discovery's end clears it)
    // and signals it again only when it changes: those are heard already.
    bool othersDiscovering = false;
    std::vector<Address> held;
    forEachObject(objects->get(), [&](const std::string& path, GVariant* ifaces) {
        if (path != *adapter) return;
        if (auto props = lookup(ifaces, adapterInterface, "a{sv}"))
            othersDiscovering = boolProperty(props.get(), "Discovering").value_or(false);
    });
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
            rec.take(props.get(), false);
            if (othersDiscovering && !rec.rssi) {
                rec.rssi = rssiProperty(props.get());
                if (rec.rssi) held.push_back(*address);
            }
        });
        if (s->stopRequested) return {};
    }

    auto session = acquireDiscovery(*adapter);
    if (!session)
        return std::unexpected(withCode(session.error().kind, "failed to start scanning: " + session.error().message));
    // Signals of an earlier scan's end that are still queued must not end this one.
    // Devices heard before the start (see above) are passed on now, on the
    // loop thread like every advertisement.
    onLoop([this, s, &held] {
        std::vector<advertisement> heard;
        {
            std::lock_guard lock(mu);
            s->armed = true;
            if (s->stopRequested || s->endError || closing) return;
            for (Address address : held)
                if (const auto& rec = s->seen[address]; rec.rssi)
                    heard.push_back(rec.heard(address));
        }
        for (const auto& adv : heard) s->callback(adv);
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

result<void> BluezAdapter::impl::stopScan() {
    {
        std::lock_guard lock(mu);
        if (!scanning) return err(errorKind::noScan, "bluetooth: there is no scan in progress");
        scanning->stopRequested = true;
    }
    changed.notify_all();
    return {};
}

void BluezAdapter::impl::adapterChanged(const std::string& path, GVariant* props) {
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

// ---- looking for one device ----

// BlueZ forgets a device it has only heard some 30 seconds after it last
// heard it, and connecting by address is an experimental call that a
// stock bluetoothd refuses: a device it does not know is looked for with a
// discovery until it is heard or the deadline passes.
std::optional<std::string> BluezAdapter::impl::discover(const std::string& adapter, Address address,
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

result<void> BluezAdapter::scan(advertisementCallback callback) { return d->scan(std::move(callback)); }
result<void> BluezAdapter::stopScan() { return d->stopScan(); }

}  // namespace vantrel::ble
