// The BlueZ backend's GATT: a connected device's primary services and their
// characteristics (in handle order), descriptors, included services, reads,
// writes, and notifications. The
// operations run on the caller's thread; valueChanged, which hands a
// characteristic's new value to its subscriber, runs on the loop thread.
#include "ble/bluez_adapter_internal.h"

#include <map>

#include "base/ids.h"

namespace vantrel::ble {
namespace {

// Builds the "ay" with its type given up front, so empty data still makes a valid empty array. The
// result is a floating reference, which the "@ay" in writeDescriptor's g_variant_new takes over.
GVariant* bytesOf(std::span<const std::uint8_t> data) {
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    for (const auto b : data) g_variant_builder_add(&bytes, "y", b);
    return g_variant_builder_end(&bytes);
}

// With no children there is nothing to infer the type from, so the entry type is spelled out.
GVariant* noOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// The object paths of an "ao" property.
std::vector<std::string> pathsProperty(GVariant* dict, const char* key) {
    std::vector<std::string> out;
    auto v = lookup(dict, key, "ao");
    if (!v) return out;
    const gsize n = g_variant_n_children(v.get());
    for (gsize i = 0; i < n; ++i) {
        variantPtr item(g_variant_get_child_value(v.get(), i));
        out.emplace_back(g_variant_get_string(item.get(), nullptr));
    }
    return out;
}

}  // namespace

// Finds the services by filtering the whole list of BlueZ objects: direct children of the device's
// path that have the service interface, are primary and have a readable UUID. The order comes from
// the handles in their paths, not from the order in which D-Bus lists them.
result<std::vector<service>> BluezAdapter::impl::services(const device& dev) {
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
        // boolProperty gives an optional, so a service without a Primary property is dropped here
        // just like a secondary one.
        if (!props || boolProperty(props.get(), "Primary") != true) return;
        auto uuid = textProperty(props.get(), "UUID");
        auto text = uuid ? uuidText(*uuid) : std::nullopt;
        if (!text) return;
        // The path serves as the service's handle: characteristics looks for children of it,
        // includedServices for its siblings. The number beside it, 10 for "service000a", is for
        // sorting alone.
        found.emplace_back(handleOf(p, "service"), service{*text, p});
    });
    sortByHandle(found, &service::handle);
    std::vector<service> out;
    for (auto& [h, s] : found) out.push_back(std::move(s));
    return out;
}

// The same walk as in services, one level down. Whether the device is still connected is not
// checked: a service whose objects are gone gives an empty list, not an error.
result<std::vector<characteristic>> BluezAdapter::impl::characteristics(const service& svc) {
    if (!isEnabled()) return err("bluetooth: the adapter is not enabled");
    if (!isObjectPath(svc.handle)) return err("bluetooth: not a service of this adapter");
    auto objects = managedObjects();
    if (!objects) return err(objects.error().kind, objects.error().message);
    std::vector<std::pair<std::optional<unsigned long>, characteristic>> found;
    forEachObject(objects->get(), [&](const std::string& p, GVariant* ifaces) {
        if (!isChildOf(p, svc.handle)) return;
        auto props = lookup(ifaces, characteristicInterface, "a{sv}");
        if (!props) return;
        // A second check besides the path: when the Service property is present it has to name
        // this service, when it is absent the place in the tree is enough.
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

result<void> BluezAdapter::impl::write(const characteristic& chr, std::span<const std::uint8_t> data,
                                       bool withResponse) {
    // Each mode needs its own flag: a characteristic with write-without-response alone refuses
    // withResponse = true here, before any D-Bus traffic.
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

// An empty callback ends the subscription, any other starts one or replaces the callback of a
// running one. The notifications map, keyed by characteristic path and guarded by mu, is shared
// with valueChanged on the loop thread.
result<void> BluezAdapter::impl::enableNotifications(const characteristic& chr, valueCallback callback) {
    if (!callback) {
        bool subscribed = false;
        {
            std::lock_guard lock(mu);
            // Erasing alone does not stop a value in flight: valueChanged may already hold its own
            // shared_ptr to the callback, which it calls without the lock. The empty onLoop job
            // further down waits for that, and has to run with mu released, since valueChanged
            // takes mu.
            subscribed = notifications.erase(chr.handle) > 0;
        }
        if (!subscribed) return {};
        // No value reaches the old callback once this returns.
        onLoop([] {});
        // With the adapter not enabled StopNotify is skipped; the entry is gone already, so this
        // counts as success.
        if (!isEnabled()) return {};
        auto r = call(chr.handle, characteristicInterface, "StopNotify", nullptr, nullptr, shortCallTimeoutMs);
        if (!r) return err("bluetooth: enable notifications failed");
        return {};
    }
    if (!hasProperty(chr.properties, property::notify) && !hasProperty(chr.properties, property::indicate)) return err(errorKind::notSupported, "bluetooth: notify or indicate not supported");
    if (!isEnabled() || !isObjectPath(chr.handle)) return err("bluetooth: enable notifications failed");
    // Shared so that valueChanged can keep the callback alive during a call, and so that the
    // failure path below can recognise its own entry by pointer.
    auto cb = std::make_shared<valueCallback>(std::move(callback));
    {
        std::lock_guard lock(mu);
        auto it = notifications.find(chr.handle);
        // Already subscribed: the new callback takes over and StartNotify is not sent again.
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
        // While StartNotify ran without the lock, another call may have removed the entry or put
        // its own callback there. Comparing pointers takes back just the entry this call made.
        if (it != notifications.end() && it->second == cb) notifications.erase(it);
        return err("bluetooth: enable notifications failed");
    }
    return {};
}

// Common to characteristics and descriptors, which differ here in the interface alone. read tests
// the access flag before it calls this, readDescriptor comes straight here.
result<std::vector<std::uint8_t>> BluezAdapter::impl::readValue(const std::string& path, const char* iface) {
    if (!isEnabled() || !isObjectPath(path)) return err("bluetooth: read failed");
    auto r = call(path, iface, "ReadValue", g_variant_new("(@a{sv})", noOptions()), "(ay)");
    if (!r) return err(r.error().kind, "bluetooth: read failed");
    // The reply is a tuple, so the bytes are child 0. data points into value, which therefore has
    // to outlive the copy; an empty value gives n = 0 and an empty vector.
    variantPtr value(g_variant_get_child_value(r->get(), 0));
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value.get(), &n, 1));
    return std::vector<std::uint8_t>(data, data + n);
}

result<std::vector<std::uint8_t>> BluezAdapter::impl::read(const characteristic& chr) {
    if (!hasProperty(chr.properties, property::read)) return err(errorKind::notSupported, "bluetooth: read not supported");
    return readValue(chr.handle, characteristicInterface);
}

// Works one level below characteristics: a child such as "desc000d" is sorted by the number 13.
result<std::vector<descriptor>> BluezAdapter::impl::descriptors(const characteristic& chr) {
    if (!isEnabled()) return err("bluetooth: the adapter is not enabled");
    if (!isObjectPath(chr.handle)) return err("bluetooth: not a characteristic of this adapter");
    auto objects = managedObjects();
    if (!objects) return err(objects.error().kind, objects.error().message);
    std::vector<std::pair<std::optional<unsigned long>, descriptor>> found;
    forEachObject(objects->get(), [&](const std::string& p, GVariant* ifaces) {
        if (!isChildOf(p, chr.handle)) return;
        auto props = lookup(ifaces, descriptorInterface, "a{sv}");
        if (!props) return;
        if (auto owner = textProperty(props.get(), "Characteristic"); owner && *owner != chr.handle) return;
        auto uuid = textProperty(props.get(), "UUID");
        auto text = uuid ? uuidText(*uuid) : std::nullopt;
        if (!text) return;
        found.emplace_back(handleOf(p, "desc"), descriptor{*text, p});
    });
    sortByHandle(found, &descriptor::handle);
    std::vector<descriptor> out;
    for (auto& [h, d] : found) out.push_back(std::move(d));
    return out;
}

result<std::vector<std::uint8_t>> BluezAdapter::impl::readDescriptor(const descriptor& desc) {
    return readValue(desc.handle, descriptorInterface);
}

result<void> BluezAdapter::impl::writeDescriptor(const descriptor& desc, std::span<const std::uint8_t> data) {
    if (!isEnabled() || !isObjectPath(desc.handle)) return err("bluetooth: write failed");
    auto r = call(desc.handle, descriptorInterface, "WriteValue",
                  g_variant_new("(@ay@a{sv})", bytesOf(data), noOptions()), nullptr);
    if (!r) return err(r.error().kind, "bluetooth: write failed");
    return {};
}

// Works in two passes: the walk gathers the UUIDs of the device's services and this service's
// Includes paths, then the paths are joined with the UUIDs. A single pass would not do, as an
// included service may be listed after the one that includes it.
result<std::vector<service>> BluezAdapter::impl::includedServices(const service& svc) {
    if (!isEnabled()) return err("bluetooth: the adapter is not enabled");
    if (!isObjectPath(svc.handle)) return err("bluetooth: not a service of this adapter");
    auto objects = managedObjects();
    if (!objects) return err(objects.error().kind, objects.error().message);
    // The UUIDs of the device's services by path; included ones may be secondary.
    std::map<std::string, std::string> uuids;
    std::vector<std::string> includes;
    // Drops the last path element: "/org/bluez/hci0/dev_X/service000a" gives
    // "/org/bluez/hci0/dev_X". isObjectPath has made sure that there is a '/' to find.
    const std::string devicePath = svc.handle.substr(0, svc.handle.rfind('/'));
    forEachObject(objects->get(), [&](const std::string& p, GVariant* ifaces) {
        if (!isChildOf(p, devicePath)) return;
        auto props = lookup(ifaces, serviceInterface, "a{sv}");
        if (!props) return;
        if (p == svc.handle) includes = pathsProperty(props.get(), "Includes");
        auto uuid = textProperty(props.get(), "UUID");
        if (auto text = uuid ? uuidText(*uuid) : std::nullopt) uuids[p] = *text;
    });
    std::vector<std::pair<std::optional<unsigned long>, service>> found;
    // A path with no known UUID is dropped, as is a service that lists itself.
    for (const auto& p : includes)
        if (auto it = uuids.find(p); it != uuids.end() && p != svc.handle)
            found.emplace_back(handleOf(p, "service"), service{it->second, p});
    sortByHandle(found, &service::handle);
    std::vector<service> out;
    for (auto& [h, s] : found) out.push_back(std::move(s));
    return out;
}

void BluezAdapter::impl::valueChanged(const std::string& path, GVariant* props) {
    // A change of other properties has no Value and ends here. An empty Value still counts and
    // reaches the callback as an empty vector.
    auto value = bytesProperty(props, "Value");
    if (!value) return;
    std::shared_ptr<valueCallback> cb;
    {
        std::lock_guard lock(mu);
        auto it = notifications.find(path);
        if (it != notifications.end()) cb = it->second;
    }
    // Called with mu released, as a callback may itself call enableNotifications, which takes mu;
    // the shared_ptr copy keeps it alive even if the entry is erased or replaced meanwhile.
    if (cb && *cb) (*cb)(std::move(*value));
}

// The public methods pass straight through to the impl, which does the checks and holds the state.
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

result<std::vector<std::uint8_t>> BluezAdapter::read(const characteristic& chr) { return d->read(chr); }
result<std::vector<descriptor>> BluezAdapter::descriptors(const characteristic& chr) {
    return d->descriptors(chr);
}
result<std::vector<std::uint8_t>> BluezAdapter::readDescriptor(const descriptor& desc) {
    return d->readDescriptor(desc);
}
result<void> BluezAdapter::writeDescriptor(const descriptor& desc, std::span<const std::uint8_t> data) {
    return d->writeDescriptor(desc, data);
}
result<std::vector<service>> BluezAdapter::includedServices(const service& svc) {
    return d->includedServices(svc);
}

}  // namespace vantrel::ble
