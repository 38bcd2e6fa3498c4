// Connections: connects in progress, links, their loss and their closing.
#include "bluetooth_bridge/bluetooth.h"

#include "base/ids.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// 16000 units of 0.625 ms: 10 seconds.
constexpr auto connectTimeout =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(16000 * 625));

}  // namespace

void Bluetooth::connect(const std::string& id, std::int64_t req, std::int64_t g) {
    const auto address = parseDeviceId(id);
    if (!address) {
        fail(g, req, "Unknown device.");
        return;
    }
    ready.wait();
    if (enableFailed.load(std::memory_order_acquire)) {
        fail(g, req, "This computer has no Bluetooth the app can use.");
        return;
    }
    auto mine = std::make_shared<attempt>(attempt{req, g, false});
    std::shared_ptr<attempt> replaced;
    std::optional<std::string> connectedName;
    {
        std::lock_guard lock(mu);
        // Handled for a page that has gone since: its answer would be dropped, and
        // a device it got would sit in the next page's links.
        if (gen != g) return;
        if (auto it = links.find(id); it != links.end() && it->second->up) {
            auto n = names.find(id);
            connectedName = n == names.end() ? std::string() : n->second;
        } else {
            // Replacing and registering in one step, so that no other connect for
            // this id can slip in between and be left neither current nor done.
            if (auto it = connecting.find(id); it != connecting.end() && !it->second->done) {
                it->second->done = true;
                replaced = it->second;
            }
            connecting[id] = mine;
        }
    }
    if (connectedName) {
        reply(g, req, Message{{"name", *connectedName}});
        return;
    }
    if (replaced) fail(replaced->gen, replaced->req, "Connection replaced.");

    auto dev = adapter->connect(*address, connectTimeout);

    bool wasDone;
    bool again = false;
    std::string name;
    {
        std::lock_guard lock(mu);
        if (auto it = connecting.find(id); it != connecting.end() && it->second == mine)
            connecting.erase(it);
        wasDone = mine->done;
        mine->done = true;
        if (dev && !wasDone) {
            links[id] = std::make_shared<link>(*dev);
            again = lost.erase(id) > 0;
        }
        if (auto n = names.find(id); n != names.end()) name = n->second;
    }
    if (dev && wasDone) {
        (void)adapter->disconnect(*dev);
    } else if (dev) {
        logLine((again ? "Bluetooth: reconnected to " : "Bluetooth: connected to ") + id);
        reply(g, req, Message{{"name", name}});
        // A loss reported before the link was stored found nothing to drop:
        // look once more now that it is stored, after the answer, so that a
        // lost link reaches the page as "disconnected".
        if (auto still = adapter->connected(*dev); !still || !*still) dropLost(id, *dev);
    } else if (!wasDone) {
        fail(g, req, connectError(dev.error()));
    }
}

std::string Bluetooth::connectError(const ble::error& error) {
    switch (error.kind) {
        case ble::errorKind::notFound: return "The gimbal isn’t in range or is off.";
        case ble::errorKind::timedOut: return "The gimbal didn’t answer (is it on, and its phone app closed?).";
        default: return error.text;
    }
}

void Bluetooth::disconnect(const std::string& id) {
    std::shared_ptr<attempt> cancelled;
    std::shared_ptr<link> taken;
    {
        std::lock_guard lock(mu);
        if (auto it = connecting.find(id); it != connecting.end()) {
            if (!it->second->done) {
                it->second->done = true;
                cancelled = it->second;
            }
            connecting.erase(it);
        }
        if (auto it = links.find(id); it != links.end()) {
            taken = it->second;
            links.erase(it);
        }
        lost.erase(id);  // the page gave the device up
    }
    if (cancelled) fail(cancelled->gen, cancelled->req, "Connection cancelled.");
    if (taken) {
        logLine("Bluetooth: disconnected from " + id);
        startTask("bt-link-close", [this, taken] { taken->close(*adapter); });
    }
}

void Bluetooth::linkChanged(const ble::device& dev, bool connected) {
    if (connected) return;
    const std::string id = deviceId(dev.address);
    std::shared_ptr<link> current;
    {
        std::lock_guard lock(mu);
        auto it = links.find(id);
        if (it == links.end()) return;
        current = it->second;
    }
    // The report may concern another handle of the same address (a replaced
    // or abandoned connect being closed); only the link's own device counts.
    // Asked without mu: the component may wait on the device or the bus.
    if (auto still = adapter->connected(current->dev); still && *still) return;
    dropLost(id, current->dev);
}

void Bluetooth::dropLost(const std::string& id, const ble::device& dev) {
    std::shared_ptr<link> gone;
    {
        std::lock_guard lock(mu);
        auto it = links.find(id);
        // Only the link of that device, if it is still stored: a "disconnect",
        // a "hello" or another report may have taken it meanwhile.
        if (it == links.end() || it->second->dev.handle != dev.handle) return;
        gone = it->second;
        links.erase(it);
        lost.insert(id);
    }
    logLine("Bluetooth: lost the link to " + id);
    send(Message{{"t", "disconnected"}, {"id", id}});
    startTask("bt-link-close", [this, gone] { gone->close(*adapter); });
}

std::shared_ptr<Bluetooth::link> Bluetooth::linkFor(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = links.find(id);
    return it == links.end() ? nullptr : it->second;
}

}  // namespace vantrel
