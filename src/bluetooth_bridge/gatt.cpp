// Services, writes and notifications on a connected device.
#include "bluetooth_bridge/bluetooth.h"

#include "base/ids.h"
#include "bluetooth_bridge/gatt_blocklist.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// One text covers three cases: no link stored for the id, a link already closed, and a service,
// characteristic or descriptor the link's maps don't hold.
const std::string notConnected = "GATT Server is disconnected.";
const std::string staleWrite = "bluetooth: the write waited too long and was not sent";

// The page script gives up on a write after this long (WRITE_TIMEOUT_MS); its
// request carries no deadline, so the bridge counts from the request's arrival.
constexpr auto writeTimeLimit = 10s;
// Writes waiting on one link; more are refused at once.
constexpr std::size_t maxQueuedWrites = 1024;

// Every flag is present in the result, so the page reads an unsupported property as false rather
// than finding it missing.
Message propsOf(std::uint8_t p) {
    return Message{
        {"broadcast", ble::hasProperty(p, ble::property::broadcast)},
        {"read", ble::hasProperty(p, ble::property::read)},
        {"writeWithoutResponse", ble::hasProperty(p, ble::property::writeWithoutResponse)},
        {"write", ble::hasProperty(p, ble::property::write)},
        {"notify", ble::hasProperty(p, ble::property::notify)},
        {"indicate", ble::hasProperty(p, ble::property::indicate)},
        {"authenticatedSignedWrites", ble::hasProperty(p, ble::property::authenticatedSignedWrites)},
    };
}

// Text that uuidText can't convert is kept as it stands, so an odd UUID from the device still gets
// a key and an entry in the lists.
std::string uuidOf(const std::string& uuid) { return uuidText(uuid).value_or(uuid); }

// Refusals by the blocklist reach the page as the standard's SecurityError.
const std::string securityError = "SecurityError";
// `what` brings its own leading space: " for reads" gives "bluetooth: <uuid> is blocklisted for
// reads".
std::string blockedText(const std::string& uuid, const char* what) {
    return "bluetooth: " + uuid + " is blocklisted" + what;
}

}  // namespace

// Discovery runs once per link and its answer is kept for later requests. Because op is held
// throughout, a second request arriving meanwhile waits and then finds the stored list instead of
// discovering again.
void Bluetooth::services(const std::string& id, std::int64_t req, std::int64_t g) {
    auto l = linkFor(id);
    if (!l) {
        fail(g, req, notConnected);
        return;
    }
    std::lock_guard hold(l->op);
    // linkFor has released mu by now, and the wait for op may have been long, so the link can have
    // been closed in between.
    if (!l->up) {
        fail(g, req, notConnected);
        return;
    }
    if (!l->services) {
        auto found = adapter->services(l->dev);
        // Nothing is stored on failure, so the page's next request tries the discovery again.
        if (!found) {
            fail(g, req, found.error().text);
            return;
        }
        Message list = Message::array();
        for (const auto& svc : *found) {
            const std::string su = uuidOf(svc.uuid);
            // A service skipped here enters neither the answer nor the link's maps, so later
            // requests can't reach its characteristics through this discovery.
            if (blocklisted(su) == blocked::all) continue;
            list.push_back(describeService(*l, svc, su));
        }
        // Set only once the whole list is built. A device without usable services stores an empty
        // list, which still counts as discovered.
        l->services = std::move(list);
    }
    // Answered while op is held, as the discovery's result belongs to this link.
    // The UUIDs excluded entirely go along, so that the page refuses a
    // lookup by one of them as the standard does, found or not.
    reply(g, req, Message{{"services", *l->services}, {"blocked", excludedUuids()}});
}

// Besides building the answer, this fills svcs and chars, which is where reads, writes,
// notifications and included services later look up their targets. The caller has already checked
// su against the blocklist. Meeting a UUID again overwrites its entries, so the maps hold the
// latest handles.
Message Bluetooth::describeService(link& l, const ble::service& svc, const std::string& su) {
    l.svcs[su] = svc;
    Message chars = Message::array();
    // A failure here costs only this service's characteristics: it is logged, the service is
    // listed with none, and the discovery goes on.
    if (auto cs = adapter->characteristics(svc); !cs) {
        logLine("Bluetooth: characteristics of " + su + ": " + cs.error().text);
    } else {
        for (const auto& c : *cs) {
            const std::string cu = uuidOf(c.uuid);
            if (blocklisted(cu) == blocked::all) continue;
            l.chars[su + "|" + cu] = c;
            chars.push_back(Message{{"uuid", cu}, {"props", propsOf(c.properties)}});
        }
    }
    return Message{{"uuid", su}, {"chars", std::move(chars)}};
}

// On success the link's op is still held and passes to the caller, who must release it before slow
// or unrelated work. The result also shares ownership of the link, so the mutex outlives the lock
// on it. It finds only characteristics that describeService has recorded, so a discovery must come
// first.
result<Bluetooth::heldCharacteristic> Bluetooth::characteristic(const Message& message) {
    auto l = linkFor(json::text(message, "id"));
    if (!l) return err(notConnected);
    std::unique_lock hold(l->op);
    const std::string key = json::text(message, "svc") + "|" + json::text(message, "chr");
    auto it = l->chars.find(key);
    if (!l->up || it == l->chars.end()) return err(notConnected);
    ble::characteristic chr = it->second;
    return heldCharacteristic{std::move(l), std::move(hold), std::move(chr)};
}

// Only checks and queues; op is not taken, so the UI thread doesn't wait behind work on the
// device. Whether the characteristic exists is found out in writeQueued, when the write's turn
// comes.
void Bluetooth::write(const Message& message, std::int64_t req, std::int64_t g) {
    if (const std::string chr = uuidOf(json::text(message, "chr")); writeBlocked(blocklisted(chr))) {
        fail(g, req, blockedText(chr, " for writes"), securityError);
        return;
    }
    auto bytes = hexDecode(json::text(message, "data"));
    if (!bytes) {
        fail(g, req, "Bad data.");
        return;
    }
    // The deadline is fixed here, so time spent in the queue and waiting for op counts against it.
    queuedWrite w{req,
                  g,
                  json::text(message, "svc") + "|" + json::text(message, "chr"),
                  std::move(*bytes),
                  json::isTrue(message, "response"),
                  now() + writeTimeLimit};
    std::shared_ptr<link> l;
    bool full = false, startWriter = false;
    {
        // Queueing and the look at `writing` are one step under mu. Either the running task still
        // sees this write, or it has already cleared the flag and this call starts a new one; no
        // write is left without a task.
        std::lock_guard lock(mu);
        if (auto it = links.find(json::text(message, "id")); it != links.end()) {
            l = it->second;
            // The write being carried out has already left the queue and doesn't count: with 1024
            // waiting, the next is refused.
            full = l->writes.size() >= maxQueuedWrites;
            if (!full) {
                l->writes.push_back(std::move(w));
                startWriter = !l->writing;
                l->writing = true;
            }
        }
    }
    if (!l) {
        fail(g, req, notConnected);
    } else if (full) {
        fail(g, req, "bluetooth: too many writes waiting");
    } else if (startWriter && !startTask("bt-write", [this, l] { writeQueued(l); })) {
        // `writing` was set before the task failed to start, so others may have queued behind this
        // write expecting it to run. All are taken out and the flag is cleared, so the next write
        // tries to start a task again. The answers go out after mu is released, since answerMu
        // must be taken before mu.
        std::deque<queuedWrite> left;
        {
            std::lock_guard lock(mu);
            left.swap(l->writes);
            l->writing = false;
        }
        for (const auto& each : left) fail(each.gen, each.req, "bluetooth: write failed");
    }
}

// The one task per link that sends its writes, which keeps them in the page's order. It takes mu
// for the queue and op for the device in turn, never both at once, so new writes can be queued
// while one is being sent.
void Bluetooth::writeQueued(const std::shared_ptr<link>& l) {
    for (;;) {
        queuedWrite w;
        bool pageGone;
        {
            std::lock_guard lock(mu);
            // Finding the queue empty and clearing the flag must stay under one lock; otherwise a
            // write queued in between would see a running task that is about to end.
            if (l->writes.empty()) {
                l->writing = false;
                return;
            }
            w = std::move(l->writes.front());
            l->writes.pop_front();
            pageGone = w.gen != gen;
        }
        // The page that asked has been replaced: its answer would be dropped,
        // and the device must not move for it.
        if (pageGone) continue;
        // op comes before the deadline check because the wait for it can be long: a write asked
        // for at 0 s that gets op at 12 s is past its 10 s and is not sent.
        std::unique_lock hold(l->op);
        // A write the page has given up on is stale: for a gimbal, a move the
        // user no longer expects. It is answered, not sent.
        if (now() >= w.deadline) {
            hold.unlock();
            fail(w.gen, w.req, staleWrite);
            continue;
        }
        // Looked up only now, under op, so a discovery that finished after the write was queued
        // still counts.
        auto it = l->chars.find(w.key);
        if (!l->up || it == l->chars.end()) {
            hold.unlock();
            fail(w.gen, w.req, notConnected);
            continue;
        }
        const ble::characteristic chr = it->second;
        auto written = adapter->write(chr, w.data, w.withResponse);
        hold.unlock();
        if (!written)
            fail(w.gen, w.req, written.error().text);
        else
            reply(w.gen, w.req, Message::object());
    }
}

// With "on" the component gets a callback; without it the callback stays empty, and the same call
// switches the values off. The callback copies the page's own id and UUID texts, so each value
// message names the characteristic just as the page did.
void Bluetooth::notify(const Message& message, std::int64_t req, std::int64_t g) {
    auto found = characteristic(message);
    if (!found) {
        fail(g, req, notConnected);
        return;
    }
    const std::string id = json::text(message, "id");
    const std::string svc = json::text(message, "svc");
    const std::string chr = json::text(message, "chr");
    ble::valueCallback onValue;
    if (json::isTrue(message, "on")) {
        // No lock and no generation check: values flow until switched off or closed.
        onValue = [this, id, svc, chr](std::vector<std::uint8_t> value) {
            send(Message{{"t", "value"}, {"id", id}, {"svc", svc}, {"chr", chr}, {"data", hexEncode(value)}});
        };
    }
    auto enabled = adapter->enableNotifications(found->chr, std::move(onValue));
    found->op.unlock();
    if (!enabled)
        fail(g, req, enabled.error().text);
    else
        reply(g, req, Message::object());
}

// Works like characteristic(), handing op over to the caller, but looks in descs, which
// descriptors() fills: the page must have listed a characteristic's descriptors before it can use
// one.
result<Bluetooth::heldDescriptor> Bluetooth::descriptor(const Message& message) {
    auto l = linkFor(json::text(message, "id"));
    if (!l) return err(notConnected);
    std::unique_lock hold(l->op);
    const std::string key =
        json::text(message, "svc") + "|" + json::text(message, "chr") + "|" + json::text(message, "dsc");
    auto it = l->descs.find(key);
    if (!l->up || it == l->descs.end()) return err(notConnected);
    ble::descriptor desc = it->second;
    return heldDescriptor{std::move(l), std::move(hold), std::move(desc)};
}

void Bluetooth::read(const Message& message, std::int64_t req, std::int64_t g) {
    auto found = characteristic(message);
    if (!found) {
        fail(g, req, notConnected);
        return;
    }
    const std::string cu = uuidOf(found->chr.uuid);
    // Characteristics excluded entirely never got into the map; this catches those barred from
    // reads only. The check uses the UUID the device reported, not the text in the message.
    if (readBlocked(blocklisted(cu))) {
        found->op.unlock();
        fail(g, req, blockedText(cu, " for reads"), securityError);
        return;
    }
    auto value = adapter->read(found->chr);
    found->op.unlock();
    if (!value)
        fail(g, req, value.error().text);
    else
        reply(g, req, Message{{"data", hexEncode(*value)}});
}

// Not cached, unlike services(): each request asks the component again and refreshes the link's
// entries.
void Bluetooth::descriptors(const Message& message, std::int64_t req, std::int64_t g) {
    auto found = characteristic(message);
    if (!found) {
        fail(g, req, notConnected);
        return;
    }
    auto list = adapter->descriptors(found->chr);
    if (!list) {
        found->op.unlock();
        fail(g, req, list.error().text);
        return;
    }
    // Must match the key descriptor() builds, "service|characteristic|descriptor", from the page's
    // own text for the first two parts.
    const std::string prefix = json::text(message, "svc") + "|" + json::text(message, "chr") + "|";
    Message out = Message::array();
    for (const auto& d : *list) {
        const std::string du = uuidOf(d.uuid);
        if (blocklisted(du) == blocked::all) continue;
        // descs belongs to the link and is guarded by op, so op is released only after this loop.
        found->lnk->descs[prefix + du] = d;
        out.push_back(Message{{"uuid", du}});
    }
    found->op.unlock();
    reply(g, req, Message{{"descriptors", std::move(out)}});
}

void Bluetooth::readDescriptor(const Message& message, std::int64_t req, std::int64_t g) {
    auto found = descriptor(message);
    if (!found) {
        fail(g, req, notConnected);
        return;
    }
    const std::string du = uuidOf(found->desc.uuid);
    if (readBlocked(blocklisted(du))) {
        found->op.unlock();
        fail(g, req, blockedText(du, " for reads"), securityError);
        return;
    }
    auto value = adapter->readDescriptor(found->desc);
    found->op.unlock();
    if (!value)
        fail(g, req, value.error().text);
    else
        reply(g, req, Message{{"data", hexEncode(*value)}});
}

// Runs directly under op instead of joining the link's queue, so its order against queued writes
// is not fixed. The data is decoded first, so bad input is refused without waiting for the link.
void Bluetooth::writeDescriptor(const Message& message, std::int64_t req, std::int64_t g) {
    auto bytes = hexDecode(json::text(message, "data"));
    if (!bytes) {
        fail(g, req, "Bad data.");
        return;
    }
    auto found = descriptor(message);
    if (!found) {
        fail(g, req, notConnected);
        return;
    }
    const std::string du = uuidOf(found->desc.uuid);
    if (writeBlocked(blocklisted(du))) {
        found->op.unlock();
        fail(g, req, blockedText(du, " for writes"), securityError);
        return;
    }
    auto written = adapter->writeDescriptor(found->desc, *bytes);
    found->op.unlock();
    if (!written)
        fail(g, req, written.error().text);
    else
        reply(g, req, Message::object());
}

// The parent service must already be in svcs, from the discovery or from an earlier call here, so
// the page can follow nested services level by level.
void Bluetooth::included(const Message& message, std::int64_t req, std::int64_t g) {
    auto l = linkFor(json::text(message, "id"));
    if (!l) {
        fail(g, req, notConnected);
        return;
    }
    std::lock_guard hold(l->op);
    auto it = l->svcs.find(json::text(message, "svc"));
    if (!l->up || it == l->svcs.end()) {
        fail(g, req, notConnected);
        return;
    }
    const ble::service svc = it->second;
    auto found = adapter->includedServices(svc);
    if (!found) {
        fail(g, req, found.error().text);
        return;
    }
    Message list = Message::array();
    for (const auto& inc : *found) {
        const std::string su = uuidOf(inc.uuid);
        if (blocklisted(su) == blocked::all) continue;
        // Also records the included service and its characteristics on the link, which makes them
        // usable in later requests just like those from services().
        list.push_back(describeService(*l, inc, su));
    }
    reply(g, req, Message{{"services", std::move(list)}});
}

}  // namespace vantrel
