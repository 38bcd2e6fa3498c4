// The BlueZ backend's connections: connect (finding the device, waiting out
// a link of ours still going down, waiting for the services to resolve),
// disconnect, and the connection state. BlueZ answers Disconnect only once
// the link is down and keeps it up a while after, so those calls are sent
// from the loop thread and tracked in goingDown; everything else here runs
// on the caller's thread.
#include "ble/bluez_adapter_internal.h"

#include <algorithm>

namespace vantrel::ble {
namespace {

std::unexpected<error> notFound() {
    return err(errorKind::notFound, "device with the given address was not found");
}

std::unexpected<error> connectTimedOut() { return err(errorKind::timedOut, "timeout on Connect"); }

}  // namespace

// Sends Disconnect without waiting for BlueZ's answer, which comes only
// once the link is down (some 2 seconds later); the link counts as going
// down until then. Sent from the backend thread, so that the answer is
// handled there, and flushed, so that it leaves even if the process ends.
void BluezAdapter::impl::sendDisconnect(const std::string& path) {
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
void BluezAdapter::impl::abandon(const std::string& path) {
    {
        std::lock_guard lock(mu);
        if (othersLive(path) || closing) return;
        ++goingDown[path];
    }
    sendDisconnect(path);
}

result<device> BluezAdapter::impl::connect(Address address, std::chrono::milliseconds timeout) {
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

result<void> BluezAdapter::impl::disconnect(const device& dev) {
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

result<bool> BluezAdapter::impl::connected(const device& dev) {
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

void BluezAdapter::setConnectHandler(connectHandler handler) {
    std::lock_guard lock(d->mu);
    d->handler = std::make_shared<connectHandler>(std::move(handler));
}

result<device> BluezAdapter::connect(Address address, std::chrono::milliseconds timeout) {
    return d->connect(address, timeout);
}

result<void> BluezAdapter::disconnect(const device& dev) { return d->disconnect(dev); }
result<bool> BluezAdapter::connected(const device& dev) { return d->connected(dev); }

}  // namespace vantrel::ble
