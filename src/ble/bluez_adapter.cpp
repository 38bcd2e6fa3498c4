#include "ble/bluez_adapter.h"
#include "ble/bluez_properties.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/ids.h"

namespace vantrel::ble {
namespace {

constexpr const char* bluezName = "org.bluez";
constexpr const char* adapterInterface = "org.bluez.Adapter1";
constexpr const char* deviceInterface = "org.bluez.Device1";
constexpr const char* serviceInterface = "org.bluez.GattService1";
constexpr const char* characteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";

// Bounds for calls that have no deadline of their own.
constexpr int callTimeoutMs = 10000;
constexpr int shortCallTimeoutMs = 5000;
constexpr auto ownerWait = std::chrono::seconds(5);

// ---- RAII for GLib and GIO objects ----

struct unrefVariant {
    void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using variantPtr = std::unique_ptr<GVariant, unrefVariant>;

struct freeError {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using errorPtr = std::unique_ptr<GError, freeError>;

struct freeText {
    void operator()(gchar* t) const noexcept { g_free(t); }
};
using textPtr = std::unique_ptr<gchar, freeText>;

struct unrefObject {
    void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
using connectionPtr = std::unique_ptr<GDBusConnection, unrefObject>;

struct unrefContext {
    void operator()(GMainContext* c) const noexcept { g_main_context_unref(c); }
};
using contextPtr = std::unique_ptr<GMainContext, unrefContext>;

struct unrefLoop {
    void operator()(GMainLoop* l) const noexcept { g_main_loop_unref(l); }
};
using loopPtr = std::unique_ptr<GMainLoop, unrefLoop>;

// ---- D-Bus errors ----

struct dbusError {
    std::string name;     // the remote error name, "" for local failures
    std::string message;  // without GDBus's "GDBus.Error:name: " prefix
    bool timedOut = false;
};

dbusError toDbusError(GError* e) {
    dbusError out;
    if (!e) {
        out.message = "unknown D-Bus failure";
        return out;
    }
    out.timedOut = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (g_dbus_error_is_remote_error(e)) {
        textPtr name(g_dbus_error_get_remote_error(e));
        if (name) out.name = name.get();
        g_dbus_error_strip_remote_error(e);
    }
    out.message = e->message ? e->message : "";
    return out;
}

// The codes the bridge reads out of a scan failure: 1 off or not ready,
// 6 not supported, 7 blocked or not permitted.
int scanErrorCode(const dbusError& e) {
    if (e.name == "org.bluez.Error.NotReady") return 1;
    if (e.name == "org.bluez.Error.NotPermitted" || e.name == "org.bluez.Error.Blocked" ||
        e.message.find("Blocked") != std::string::npos || e.message.find("rfkill") != std::string::npos)
        return 7;
    if (e.name == "org.bluez.Error.NotSupported") return 6;
    return 0;
}

std::string withCode(std::string text, int code) {
    if (code) text += " (error code " + std::to_string(code) + ")";
    return text;
}

// ---- property readers; a value of the wrong type counts as absent ----

variantPtr lookup(GVariant* dict, const char* key, const char* type) {
    if (!dict) return nullptr;
    return variantPtr(g_variant_lookup_value(dict, key, G_VARIANT_TYPE(type)));
}

}  // namespace

std::optional<std::string> textProperty(GVariant* dict, const char* key) {
    auto v = lookup(dict, key, "s");
    if (!v) v = lookup(dict, key, "o");
    if (!v) return std::nullopt;
    return std::string(g_variant_get_string(v.get(), nullptr));
}

std::optional<bool> boolProperty(GVariant* dict, const char* key) {
    auto v = lookup(dict, key, "b");
    if (!v) return std::nullopt;
    return g_variant_get_boolean(v.get()) != FALSE;
}

std::optional<int> rssiProperty(GVariant* dict) {
    auto v = lookup(dict, "RSSI", "n");
    if (!v) return std::nullopt;
    return g_variant_get_int16(v.get());
}

std::vector<std::string> textsProperty(GVariant* dict, const char* key) {
    std::vector<std::string> out;
    auto v = lookup(dict, key, "as");
    if (!v) return out;
    const gsize n = g_variant_n_children(v.get());
    for (gsize i = 0; i < n; ++i) {
        variantPtr item(g_variant_get_child_value(v.get(), i));
        out.emplace_back(g_variant_get_string(item.get(), nullptr));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> bytesProperty(GVariant* dict, const char* key) {
    auto v = lookup(dict, key, "ay");
    if (!v) return std::nullopt;
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v.get(), &n, 1));
    if (!data || n == 0) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(data, data + n);
}

// The UUID texts of a list, normalised; entries that are no UUID are dropped.
std::vector<std::string> uuidTexts(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    for (const auto& u : raw)
        if (auto t = uuidText(u)) out.push_back(std::move(*t));
    return out;
}

std::optional<Address> parseAddress(std::string text) {
    if (text.size() != 17) return std::nullopt;
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return parseDeviceId(text);
}

// BlueZ names device objects "dev_AA_BB_CC_DD_EE_FF".
std::optional<Address> addressFromPath(std::string_view path) {
    const auto slash = path.rfind('/');
    auto leaf = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!leaf.starts_with("dev_")) return std::nullopt;
    std::string text(leaf.substr(4));
    std::replace(text.begin(), text.end(), '_', ':');
    return parseAddress(text);
}

bool isChildOf(std::string_view path, std::string_view parent) {
    return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/' &&
           path.find('/', parent.size() + 1) == std::string_view::npos;
}

bool isUnder(std::string_view path, std::string_view parent) {
    return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

// The attribute handle in the last element of a GATT object's path
// ("service000a", "char000b"), which gives the device's order.
std::optional<unsigned long> handleOf(std::string_view path, std::string_view prefix) {
    const auto slash = path.rfind('/');
    auto leaf = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!leaf.starts_with(prefix) || leaf.size() == prefix.size() || leaf.size() > prefix.size() + 8)
        return std::nullopt;
    unsigned long value = 0;
    for (const char c : leaf.substr(prefix.size())) {
        const int digit = std::isxdigit(static_cast<unsigned char>(c))
                              ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                              : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return value;
}

std::uint8_t propertyBits(const std::vector<std::string>& flags) {
    static const std::pair<std::string_view, property> table[] = {
        {"broadcast", broadcast},
        {"read", read},
        {"write-without-response", writeWithoutResponse},
        {"write", write},
        {"notify", notify},
        {"indicate", indicate},
        {"authenticated-signed-writes", authenticatedSignedWrites},
    };
    std::uint8_t bits = 0;
    for (const auto& f : flags)
        for (const auto& [name, bit] : table)
            if (f == name) bits |= bit;
    return bits;
}

namespace {

// Orders GATT objects by their handles; ones without a readable handle go last,
// by path.
template <class T>
void sortByHandle(std::vector<std::pair<std::optional<unsigned long>, T>>& items,
                  std::string T::*path) {
    std::stable_sort(items.begin(), items.end(), [path](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        if (a.first && *a.first != *b.first) return *a.first < *b.first;
        return a.second.*path < b.second.*path;
    });
}

bool isObjectPath(const std::string& path) { return g_variant_is_object_path(path.c_str()) != FALSE; }

}  // namespace

struct BluezAdapter::impl {
    struct scanRecord {
        std::string name;
        std::vector<std::string> uuids;
        std::optional<int> rssi;
    };
    struct scanState {
        advertisementCallback callback;
        std::map<Address, scanRecord> seen;
        bool armed = false;  // the start has been confirmed; end signals count from now
        bool stopRequested = false;
        std::optional<std::string> endError;
    };
    struct connection {
        std::string path;
        Address address = 0;
    };

    std::mutex enableMu;  // serialises enable and teardown

    // Set by enable before the backend thread starts, read-only afterwards.
    connectionPtr bus;
    contextPtr context;
    loopPtr loop;
    std::thread thread;
    std::thread::id threadId;
    std::vector<guint> subscriptions;
    guint watch = 0;

    std::mutex mu;
    std::condition_variable changed;
    // Guarded by mu.
    std::string adapterPath;  // written under mu before enabled; read-only while enabled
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
            return std::unexpected(dbusError{"", std::string("bad value of ") + name, false});
        return g_variant_get_boolean(v->get()) != FALSE;
    }

    // The object tree as a{oa{sa{sv}}}.
    std::expected<variantPtr, dbusError> managedObjects() {
        auto r = call("/", objectManagerInterface, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
        if (!r) return std::unexpected(r.error());
        return variantPtr(g_variant_get_child_value(r->get(), 0));
    }

    // Calls fn(path, interfaces) for every object.
    template <class F>
    static void forEachObject(GVariant* objects, F&& fn) {
        GVariantIter iter;
        g_variant_iter_init(&iter, objects);
        const gchar* path = nullptr;
        GVariant* ifaces = nullptr;
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
            variantPtr owned(ifaces);
            fn(std::string(path), owned.get());
        }
    }

    // Runs fn on the backend thread after everything queued there so far, and
    // waits for it. Used as a barrier: signals that arrived before a call's
    // answer have been handled when it returns.
    void onLoop(std::function<void()> fn) {
        if (std::this_thread::get_id() == threadId) {
            fn();
            return;
        }
        struct job {
            std::function<void()> fn;
            std::promise<void> done;
        };
        auto* j = new job{std::move(fn), {}};
        auto finished = j->done.get_future();
        g_main_context_invoke_full(
            context.get(), G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* j = static_cast<job*>(p);
                j->fn();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            j, [](gpointer p) { delete static_cast<job*>(p); });
        finished.wait();
    }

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
        if (!address) return err(toDbusError(errorPtr(raw).get()).message);
        // A connection of our own: the shared one would outlive a bus that is
        // replaced, and its dispatch belongs to whoever made it first.
        auto* conn = g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        if (!conn) return err(toDbusError(errorPtr(raw).get()).message);
        bus.reset(conn);
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        {
            std::lock_guard lock(mu);
            closing = false;
            ownerKnown = false;
            bluezOwner.clear();
        }

        context.reset(g_main_context_new());
        loop.reset(g_main_loop_new(context.get(), FALSE));
        // Subscriptions deliver to the thread-default context at the time they
        // are made: the backend's.
        g_main_context_push_thread_default(context.get());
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
        g_main_context_pop_thread_default(context.get());

        std::promise<std::thread::id> started;
        auto id = started.get_future();
        thread = std::thread([this, &started] {
            started.set_value(std::this_thread::get_id());
            g_main_context_push_thread_default(context.get());
            g_main_loop_run(loop.get());
            g_main_context_pop_thread_default(context.get());
        });
        threadId = id.get();

        {
            std::unique_lock lock(mu);
            changed.wait_for(lock, ownerWait, [this] { return ownerKnown; });
        }

        auto objects = managedObjects();
        if (!objects) return err(objects.error().message);
        std::vector<std::string> adapters;
        forEachObject(objects->get(), [&](const std::string& path, GVariant* ifaces) {
            if (auto a = lookup(ifaces, adapterInterface, "a{sv}")) adapters.push_back(path);
        });
        if (adapters.empty()) return err("bluetooth: no Bluetooth adapter found");
        std::sort(adapters.begin(), adapters.end());
        // Signals are acted on from here on: the path is set before they read it.
        std::lock_guard lock(mu);
        adapterPath = adapters.front();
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
        if (thread.joinable()) {
            // Quit from within the loop: a quit before it runs would be lost.
            g_main_context_invoke(
                context.get(),
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop.get());
            thread.join();
        }
        threadId = {};
        if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        bus.reset();
        loop.reset();
        context.reset();
        std::lock_guard lock(mu);
        scanning.reset();
        handles.clear();
        notifications.clear();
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
                if (d->scanning && !d->scanning->endError)
                    d->scanning->endError = "scanning stopped: the Bluetooth service went away (error code 1)";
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
            if (auto props = lookup(owned.get(), deviceInterface, "a{sv}"))
                d->deviceChanged(objectPath, props.get());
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
        if (iface == adapterInterface && path == adapterPath) {
            adapterChanged(props);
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

    void adapterChanged(GVariant* props) {
        const auto powered = boolProperty(props, "Powered");
        const auto discovering = boolProperty(props, "Discovering");
        if (powered != false && discovering != false) return;
        std::shared_ptr<scanState> s;
        {
            std::lock_guard lock(mu);
            s = scanning;
            if (!s || !s->armed || s->endError || s->stopRequested) return;
        }
        std::string text;
        if (powered == false) {
            text = "scanning stopped: the adapter is powered off (error code 1)";
        } else {
            // Discovery ended by itself; power going off shows here first.
            auto on = boolPropertyOf(adapterPath, adapterInterface, "Powered");
            text = (on && !*on) ? "scanning stopped: the adapter is powered off (error code 1)"
                                : "scanning stopped by the system";
        }
        {
            std::lock_guard lock(mu);
            if (!s->endError) s->endError = std::move(text);
        }
        changed.notify_all();
    }

    void adapterGone(const std::string& path) {
        if (path != adapterPath) return;
        {
            std::lock_guard lock(mu);
            if (scanning && !scanning->endError)
                scanning->endError = "scanning stopped: the adapter was removed (error code 1)";
        }
        changed.notify_all();
    }

    // A device object appeared or changed: advertisement data while scanning,
    // link state for connections.
    void deviceChanged(const std::string& path, GVariant* props) {
        if (!isChildOf(path, adapterPath)) return;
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
            if (advert && scanning) {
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

    // ---- operations ----

    result<void> scan(advertisementCallback callback) {
        if (!isEnabled()) return err("failed to start scanning: the adapter is not enabled");
        auto s = std::make_shared<scanState>();
        s->callback = std::move(callback);
        {
            std::lock_guard lock(mu);
            if (scanning) return err("bluetooth: a scan is already in progress");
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

        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
        auto r = call(adapterPath, adapterInterface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter),
                      nullptr);
        if (!r) return err(withCode("failed to start scanning: " + r.error().message, scanErrorCode(r.error())));
        {
            std::lock_guard lock(mu);
            if (s->stopRequested) return {};
        }
        r = call(adapterPath, adapterInterface, "StartDiscovery", nullptr, nullptr);
        if (!r) return err(withCode("failed to start scanning: " + r.error().message, scanErrorCode(r.error())));
        // Signals of an earlier scan's end that are still queued must not end this one.
        onLoop([this, s] {
            std::lock_guard lock(mu);
            s->armed = true;
        });
        // A power-off handled before the arming above was not acted on: read
        // the power once now; later changes arrive as signals.
        if (auto state = call(adapterPath, propertiesInterface, "GetAll", g_variant_new("(s)", adapterInterface),
                              "(a{sv})", shortCallTimeoutMs)) {
            variantPtr props(g_variant_get_child_value(state->get(), 0));
            std::lock_guard lock(mu);
            if (!s->endError && boolProperty(props.get(), "Powered") == false)
                s->endError = "scanning stopped: the adapter is powered off (error code 1)";
        }

        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return s->stopRequested || s->endError || closing; });
        const bool stopped = s->stopRequested;
        const bool isClosing = closing;
        const auto endError = s->endError;
        lock.unlock();
        if (!isClosing) call(adapterPath, adapterInterface, "StopDiscovery", nullptr, nullptr, shortCallTimeoutMs);
        if (stopped) return {};
        if (isClosing) return err("scanning stopped: the adapter was closed");
        return err(*endError);
    }

    result<void> stopScan() {
        {
            std::lock_guard lock(mu);
            if (!scanning) return err("bluetooth: there is no scan in progress");
            scanning->stopRequested = true;
        }
        changed.notify_all();
        return {};
    }

    std::optional<std::string> findDevice(GVariant* objects, Address address) {
        std::optional<std::string> found;
        forEachObject(objects, [&](const std::string& path, GVariant* ifaces) {
            if (found || !isChildOf(path, adapterPath)) return;
            auto props = lookup(ifaces, deviceInterface, "a{sv}");
            if (!props) return;
            auto text = textProperty(props.get(), "Address");
            if (text && parseAddress(*text) == address) found = path;
        });
        return found;
    }

    // Gives up a connection attempt: BlueZ stops trying when told to disconnect.
    void abandon(const std::string& path) {
        {
            std::lock_guard lock(mu);
            if (othersLive(path)) return;
        }
        call(path, deviceInterface, "Disconnect", nullptr, nullptr, shortCallTimeoutMs);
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
        if (!objects) return err("error connecting to device: " + objects.error().message);
        auto path = findDevice(objects->get(), address);
        if (!path) {
            // Not heard of: ask BlueZ to connect by address (an experimental
            // call that a BlueZ may refuse).
            GVariantBuilder args;
            g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&args, "{sv}", "Address", g_variant_new_string(deviceId(address).c_str()));
            // Static random addresses have the two top bits set.
            const bool random = (address >> 46) == 3;
            g_variant_builder_add(&args, "{sv}", "AddressType", g_variant_new_string(random ? "random" : "public"));
            auto r = call(adapterPath, adapterInterface, "ConnectDevice", g_variant_new("(a{sv})", &args), "(o)",
                          remaining());
            if (!r) {
                if (r.error().timedOut) return err("timeout on Connect");
                return err("device with the given address was not found");
            }
            const gchar* made = nullptr;
            g_variant_get(r->get(), "(&o)", &made);
            if (!made || !isChildOf(made, adapterPath)) return err("device with the given address was not found");
            path = std::string(made);
        } else {
            auto r = call(*path, deviceInterface, "Connect", nullptr, nullptr, remaining());
            if (!r) {
                if (r.error().timedOut) {
                    abandon(*path);
                    return err("timeout on Connect");
                }
                // Already connected (for another handle), or being connected
                // by a concurrent attempt: wait for the state below.
                if (r.error().name != "org.bluez.Error.AlreadyConnected" &&
                    r.error().name != "org.bluez.Error.InProgress")
                    return err("error connecting to device: " + r.error().message);
            }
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
            auto r = call(*path, propertiesInterface, "GetAll", g_variant_new("(s)", deviceInterface), "(a{sv})",
                          remaining());
            if (!r) {
                if (r.error().timedOut || clock::now() >= deadline) {
                    abandon(*path);
                    return err("timeout on Connect");
                }
                return err("error connecting to device: " + r.error().message);
            }
            variantPtr props(g_variant_get_child_value(r->get(), 0));
            const bool isConnected = boolProperty(props.get(), "Connected").value_or(false);
            const bool resolved = boolProperty(props.get(), "ServicesResolved").value_or(false);
            if (isConnected && resolved) break;
            if (isConnected) sawConnected = true;
            if (!isConnected && sawConnected) return err("error connecting to device: the connection was lost");
            std::unique_lock lock(mu);
            if (!changed.wait_until(lock, deadline, [&] { return deviceChanges != seen || closing; })) {
                lock.unlock();
                abandon(*path);
                return err("timeout on Connect");
            }
        }

        std::string handle;
        bool changedSince = false;
        {
            std::lock_guard lock(mu);
            handle = *path + "#" + std::to_string(++nextHandle);
            handles[handle] = connection{*path, address};
            changedSince = deviceChanges != seen;
        }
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
            last = !othersLive(path);
            if (last) dropNotifications(path);
            h = handler;
        }
        result<void> out;
        if (last && isEnabled()) {
            auto r = call(path, deviceInterface, "Disconnect", nullptr, nullptr, shortCallTimeoutMs);
            if (!r && r.error().name != "org.bluez.Error.NotConnected") out = err(r.error().message);
        }
        if (h && *h) (*h)(dev, false);
        return out;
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
        if (!on) return err(on.error().message);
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
        if (!objects) return err("could not retrieve device services: " + objects.error().message);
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
        if (!objects) return err(objects.error().message);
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
        if (withResponse && !(chr.properties & ble::write)) return err("bluetooth: write not supported");
        if (!withResponse && !(chr.properties & writeWithoutResponse))
            return err("bluetooth: write without response not supported");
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
        if (!(chr.properties & (notify | indicate))) return err("bluetooth: notify or indicate not supported");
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
