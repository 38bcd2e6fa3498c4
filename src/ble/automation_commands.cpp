// The scriptable simulation's commands: WebDriver BiDi's Bluetooth module, each
// command read strictly (a member of the wrong type is an error, not absent).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <expected>
#include <map>
#include <string_view>

#include "base/ids.h"
#include "base/json.h"
#include "ble/scriptable_adapter.h"
#include "ble/scriptable_state.h"

namespace vantrel::ble {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using state = BluetoothAutomation::state;
using radio = state::radio;

// Why a command was turned down, in the form the client gets it: answerText sends code as "error"
// and message as "message".
struct refusal {
    std::string code;
    std::string message;
};
// A value read from the params, or the refusal that ends the command. Callers hand a refusal on
// unchanged, so the first one met is the one answered.
template <class T>
using checked = std::expected<T, refusal>;

// Returns the bare unexpected, which converts to a checked of whatever type the calling function
// returns.
std::unexpected<refusal> invalid(std::string message) {
    return std::unexpected(refusal{"invalid argument", std::move(message)});
}

// Null only when the key is absent. A member whose value is JSON null is still returned, so the
// callers' type checks refuse it instead of taking it as left out. The pointer leads into `object`
// and lasts no longer than that.
const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &*it;
}

// An absent member and one of another type get the same refusal.
checked<std::string> needText(const json& params, std::string_view key) {
    const json* v = member(params, key);
    if (!v || !v->is_string()) return invalid(std::string(key) + " must be a string");
    return v->get<std::string>();
}

// Reads a whole number from low to high, both included. A number written with a fraction part
// counts when its value is whole, so 5.0 reads as 5 and 5.5 is refused. The callers here pass a
// high of at least 0, which the unsigned comparison below relies on.
checked<std::int64_t> needInteger(const json& params, std::string_view key, std::int64_t low, std::int64_t high) {
    const json* v = member(params, key);
    std::int64_t n = 0;
    if (v && v->is_number_integer()) {
        // Compared as unsigned before the conversion to a signed number: 18446744073709551615
        // would otherwise turn into -1 and pass as an rssi.
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(high))
            return invalid(std::string(key) + " is out of range");
        n = v->get<std::int64_t>();
    } else if (v && v->is_number_float() &&
               v->get<double>() == static_cast<double>(static_cast<std::int64_t>(v->get<double>())) &&
               v->get<double>() >= static_cast<double>(low) && v->get<double>() <= static_cast<double>(high)) {
        n = static_cast<std::int64_t>(v->get<double>());
    } else {
        return invalid(std::string(key) + " must be an integer");
    }
    // Catches what the unsigned test cannot, such as -129 for a range that starts at -128.
    if (n < low || n > high) return invalid(std::string(key) + " is out of range");
    return n;
}

// Hex digits may come in either case, since the text is put in upper case before it is parsed. The
// refusal quotes the text as it was sent.
checked<Address> needAddress(const json& params, std::string_view key) {
    auto text = needText(params, key);
    if (!text) return std::unexpected(text.error());
    std::string upper = *text;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Six pairs of digits and five separators make 17 characters; text of another length never
    // reaches parseDeviceId.
    auto address = upper.size() == 17 ? parseDeviceId(upper) : std::nullopt;
    if (!address) return invalid(std::string(key) + " is not a Bluetooth address: " + *text);
    return *address;
}

// Returns the text uuidText makes of the input, not the input itself. Stored UUIDs went through
// the same function, which is why the lookups below can compare plain strings.
checked<std::string> needUuid(const json& params, std::string_view key) {
    auto text = needText(params, key);
    if (!text) return std::unexpected(text.error());
    auto uuid = uuidText(*text);
    if (!uuid) return invalid(std::string(key) + " is not a UUID: " + *text);
    return *uuid;
}

// Keeps the order of the list and the first of any duplicates. One entry that is not a UUID
// refuses the whole list, so a caller never gets part of it.
checked<std::vector<std::string>> uuidList(const json& list, std::string_view key) {
    if (!list.is_array()) return invalid(std::string(key) + " must be a list of UUIDs");
    std::vector<std::string> out;
    for (const auto& item : list) {
        auto uuid = item.is_string() ? uuidText(item.get<std::string>()) : std::nullopt;
        if (!uuid) return invalid(std::string(key) + " holds something that is not a UUID");
        // Compared after uuidText, so two spellings that it turns into the same text count as one
        // UUID.
        if (std::ranges::find(out, *uuid) == out.end()) out.push_back(*uuid);
    }
    return out;
}

// A list of manufacturer data, {key: 0…65535, data: base64 text}; kept only as checked.
checked<void> checkManufacturerData(const json& list, std::string_view key) {
    if (!list.is_array()) return invalid(std::string(key) + " must be a list");
    for (const auto& item : list) {
        if (!item.is_object()) return invalid(std::string(key) + " entries must be objects");
        // Only a refusal matters here; the number and the text that were read are dropped.
        if (auto k = needInteger(item, "key", 0, 0xFFFF); !k) return std::unexpected(k.error());
        if (auto d = needText(item, "data"); !d) return std::unexpected(d.error());
    }
    return {};
}

// An optional "data": bytes 0…255.
checked<std::optional<std::vector<std::uint8_t>>> optionalBytes(const json& params) {
    const json* v = member(params, "data");
    // Absent is no error but an empty optional, which callers can tell from an empty list, a value
    // of no bytes.
    if (!v) return std::nullopt;
    if (!v->is_array()) return invalid("data must be a list of bytes");
    std::vector<std::uint8_t> out;
    for (const auto& b : *v) {
        // A number too large for a signed 64-bit integer turns negative in get and fails the same
        // test. Unlike in needInteger, 5.0 is refused here.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
            return invalid("data must be a list of bytes");
        out.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return out;
}

// The match is exact, case included. Callers may therefore treat the last allowed value as the
// only one left once they have tested for the others.
checked<std::string> needOneOf(const json& params, std::string_view key,
                               std::initializer_list<std::string_view> allowed) {
    auto text = needText(params, key);
    if (!text) return std::unexpected(text.error());
    for (auto a : allowed)
        if (*text == a) return *text;
    return invalid(std::string(key) + " has an unknown value: " + *text);
}

// Builds the property byte from named booleans: read and notify both true give 0x02 | 0x10 = 0x12.
// A name that is absent or false leaves its bit clear, and names outside the table are ignored.
// The bits are those of ble::property, plus 0x80, for which that enum has no name.
checked<std::uint8_t> propertiesOf(const json& object) {
    if (!object.is_object()) return invalid("characteristicProperties must be an object");
    static const std::pair<const char*, std::uint8_t> names[] = {
        {"broadcast", 0x01}, {"read", 0x02},     {"writeWithoutResponse", 0x04},      {"write", 0x08},
        {"notify", 0x10},    {"indicate", 0x20}, {"authenticatedSignedWrites", 0x40}, {"extendedProperties", 0x80},
    };
    std::uint8_t bits = 0;
    for (const auto& [name, bit] : names) {
        const json* v = member(object, name);
        if (!v) continue;
        if (!v->is_boolean()) return invalid(std::string("characteristicProperties.") + name + " must be a boolean");
        if (v->get<bool>()) bits |= bit;
    }
    return bits;
}

// Everything a command runs with: the state locked, the params read.
class commands {
public:
    // Holds a reference only. BluetoothAutomation::command makes one for each command, with the
    // state already locked, and the handlers rely on that lock for everything they read and change
    // in s.
    explicit commands(state& st) : s(st) {}

    // Looks the method up in a table built on the first call. The handlers share one signature so
    // that the table can hold them; a new command needs its handler and a row here.
    checked<void> run(const std::string& method, const json& params, std::unique_lock<std::mutex>& lock) {
        static const std::map<std::string_view, checked<void> (commands::*)(const json&, std::unique_lock<std::mutex>&)>
            table = {
                {"bluetooth.simulateAdapter", &commands::simulateAdapter},
                {"bluetooth.disableSimulation", &commands::disableSimulation},
                {"bluetooth.simulatePreconnectedPeripheral", &commands::simulatePreconnectedPeripheral},
                {"bluetooth.simulateAdvertisement", &commands::simulateAdvertisement},
                {"bluetooth.simulateGattConnectionResponse", &commands::simulateGattConnectionResponse},
                {"bluetooth.simulateGattDisconnection", &commands::simulateGattDisconnection},
                {"bluetooth.simulateService", &commands::simulateService},
                {"bluetooth.simulateCharacteristic", &commands::simulateCharacteristic},
                {"bluetooth.simulateCharacteristicResponse", &commands::simulateCharacteristicResponse},
                {"bluetooth.simulateDescriptor", &commands::simulateDescriptor},
                {"bluetooth.simulateDescriptorResponse", &commands::simulateDescriptorResponse},
                {"bluetooth.handleRequestDevicePrompt", &commands::handleRequestDevicePrompt},
                {"vantrel:bluetooth.simulateNotification", &commands::simulateNotification},
            };
        auto it = table.find(method);
        // Has a code of its own, so a client can tell a method that does not exist from bad params
        // to one that does.
        if (it == table.end()) return std::unexpected(refusal{"unknown command", "unknown command: " + method});
        return (this->*(it->second))(params, lock);
    }

private:
    state& s;

    // Only radio::none, no simulation at all, is refused. An adapter simulated as absent or
    // powered off passes, so devices can be set up before the radio is turned on.
    checked<void> needAdapter() {
        if (s.adapterState == radio::none)
            return invalid("there is no simulated adapter (bluetooth.simulateAdapter first)");
        return {};
    }

    // Finds the device named by "address". The pointer leads into the state: use it only under the
    // lock and while the device stays in s.peripherals.
    checked<state::peripheral*> needPeripheral(const json& params) {
        if (auto a = needAdapter(); !a) return std::unexpected(a.error());
        auto address = needAddress(params, "address");
        if (!address) return std::unexpected(address.error());
        // Uses find, since operator[] would add a device for an unknown address.
        auto it = s.peripherals.find(*address);
        if (it == s.peripherals.end()) return invalid("no simulated device has the address " + deviceId(*address));
        return &it->second;
    }

    // Returns the first match, which is the only one because simulateService refuses a second
    // service with the same UUID. Do not use the pointer after services were added to or removed
    // from the device.
    checked<state::serviceSim*> needService(state::peripheral& p, const std::string& uuid) {
        for (auto& svc : p.services)
            if (svc.uuid == uuid) return &svc;
        return invalid("the device " + deviceId(p.address) + " has no service " + uuid);
    }

    checked<state::characteristicSim*> needCharacteristic(state::serviceSim& svc, const std::string& uuid) {
        for (auto& chr : svc.characteristics)
            if (chr.uuid == uuid) return &chr;
        return invalid("the service " + svc.uuid + " has no characteristic " + uuid);
    }

    // A characteristic with the device and service it belongs to, as all three are needed to build
    // its operationKey.
    struct charPath {
        state::peripheral* p;
        state::serviceSim* svc;
        state::characteristicSim* chr;
    };
    // Reads both UUIDs before looking for the service, so a malformed characteristicUuid is
    // reported as such even when the service does not exist either.
    checked<charPath> needCharacteristicOf(const json& params) {
        auto p = needPeripheral(params);
        if (!p) return std::unexpected(p.error());
        auto su = needUuid(params, "serviceUuid");
        if (!su) return std::unexpected(su.error());
        auto cu = needUuid(params, "characteristicUuid");
        if (!cu) return std::unexpected(cu.error());
        auto svc = needService(**p, *su);
        if (!svc) return std::unexpected(svc.error());
        auto chr = needCharacteristic(**svc, *cu);
        if (!chr) return std::unexpected(chr.error());
        return charPath{*p, *svc, *chr};
    }

    // Both commands that change adapterState go through here, so a running scan and open links
    // cannot outlast the radio. The new state is set first, then the scan and the links are ended,
    // and the change is reported last.
    void setRadio(radio next) {
        const auto before = s.radioNow();
        s.adapterState = next;
        // Covers off, absent and none; turning the radio on ends nothing.
        if (next != radio::on) {
            // The code and the number in the text must agree, as error in adapter.h demands: 1 for
            // off, 6 for absent and for the end of the simulation.
            s.endScan(next == radio::off
                          ? error{errorKind::notReady, 1, "scanning stopped: the radio is off (error code 1)"}
                          : error{errorKind::notSupported, 6, "scanning stopped: the adapter is gone (error code 6)"});
            s.dropLinks(std::nullopt, "the radio is off");
        }
        // Compares what radioNow gives before and after, not adapterState itself, so a command
        // that leaves the visible state as it was causes no report.
        if (s.radioNow() != before) s.tellRadio();
    }

    // Starts the simulation, or moves a running one to another radio state. The devices set up so
    // far are kept.
    checked<void> simulateAdapter(const json& params, std::unique_lock<std::mutex>&) {
        auto st = needOneOf(params, "state", {"absent", "powered-off", "powered-on"});
        if (!st) return std::unexpected(st.error());
        const json* le = member(params, "leSupported");
        if (le && !le->is_boolean()) return invalid("leSupported must be a boolean");
        // Fixed for the length of a simulation; to change it, bluetooth.disableSimulation has to
        // come first.
        if (le && s.adapterState != radio::none)
            return invalid("leSupported can only be given when the simulation starts");
        // Must come before setRadio, which takes adapterState off none and so would make this test
        // fail. Without the member, LE counts as supported.
        if (s.adapterState == radio::none) s.leSupported = le ? le->get<bool>() : true;
        setRadio(*st == "powered-on" ? radio::on : *st == "powered-off" ? radio::off : radio::absent);
        return {};
    }

    checked<void> disableSimulation(const json&, std::unique_lock<std::mutex>&) {
        // Ends the scan and the links while the devices are still there; they are cleared only
        // afterwards. leSupported then returns to its default for the next start.
        setRadio(radio::none);
        s.peripherals.clear();
        s.leSupported = true;
        return {};
    }

    // Adds a device under an address not yet in use. Everything is read and checked before the
    // state is touched, so a refused command changes nothing.
    checked<void> simulatePreconnectedPeripheral(const json& params, std::unique_lock<std::mutex>&) {
        if (auto a = needAdapter(); !a) return a;
        auto address = needAddress(params, "address");
        if (!address) return std::unexpected(address.error());
        auto name = needText(params, "name");
        if (!name) return std::unexpected(name.error());
        const json* md = member(params, "manufacturerData");
        // The member is required and checked, but the device stored below takes only the address,
        // name and UUIDs.
        if (!md) return invalid("manufacturerData must be a list");
        if (auto c = checkManufacturerData(*md, "manufacturerData"); !c) return c;
        const json* known = member(params, "knownServiceUuids");
        if (!known) return invalid("knownServiceUuids must be a list of UUIDs");
        auto uuids = uuidList(*known, "knownServiceUuids");
        if (!uuids) return std::unexpected(uuids.error());
        // A device that simulateAdvertisement created counts as well, so its entry is never
        // overwritten here.
        if (s.peripherals.contains(*address))
            return invalid("a simulated device has the address " + deviceId(*address));
        s.peripherals[*address] = state::peripheral{*address, *name, *uuids, true, {}};
        return {};
    }

    // Lets a device be heard once: updates or creates its entry, then passes the advertisement to
    // the running scan or keeps it for an open prompt.
    checked<void> simulateAdvertisement(const json& params, std::unique_lock<std::mutex>&) {
        if (auto a = needAdapter(); !a) return a;
        const json* entry = member(params, "scanEntry");
        if (!entry || !entry->is_object()) return invalid("scanEntry must be an object");
        auto address = needAddress(*entry, "deviceAddress");
        if (!address) return std::unexpected(address.error());
        // The range of a signed byte, in dBm.
        auto rssi = needInteger(*entry, "rssi", -128, 127);
        if (!rssi) return std::unexpected(rssi.error());
        const json* record = member(*entry, "scanRecord");
        if (!record || !record->is_object()) return invalid("scanRecord must be an object");
        std::string name;
        // The name may be left out, but one that is given must be a string, even if it is empty.
        if (member(*record, "name")) {
            auto n = needText(*record, "name");
            if (!n) return std::unexpected(n.error());
            name = *n;
        }
        std::vector<std::string> uuids;
        if (const json* u = member(*record, "uuids")) {
            auto list = uuidList(*u, "uuids");
            if (!list) return std::unexpected(list.error());
            uuids = *list;
        }
        // Checked for type and range only; nothing below uses the value.
        if (member(*record, "appearance"))
            if (auto a = needInteger(*record, "appearance", 0, 0xFFFF); !a) return std::unexpected(a.error());
        if (const json* md = member(*record, "manufacturerData"))
            if (auto c = checkManufacturerData(*md, "manufacturerData"); !c) return c;

        // Creates the device the first time its address is heard. This comes after the last check,
        // so a refused command leaves no half-made device behind.
        auto& p = s.peripherals[*address];
        p.address = *address;
        // An advertisement without a name, or with an empty one, keeps the name learned earlier.
        if (!name.empty()) p.name = name;
        // UUIDs add up over several advertisements: after one with A and one with A and B, the
        // device holds A and B.
        for (const auto& u : uuids)
            if (std::ranges::find(p.uuids, u) == p.uuids.end()) p.uuids.push_back(u);
        // Carries what this one advertisement said, not the name and UUIDs gathered in the
        // device's entry.
        const advertisement adv{*address, static_cast<int>(*rssi), name, uuids};
        // A running scan comes first. Without one, the advertisement is held only while a prompt
        // is open and fewer than maxHeld are waiting; otherwise it has just updated the device.
        // Either way the radio must be on.
        if (s.scanning && s.adapterState == radio::on) {
            // Captures copies of the scan and the advertisement, so the task does not read
            // s.scanning when it runs.
            s.post([sc = s.scanning, adv] { sc->callback(adv); });
        } else if (s.promptCallback && s.adapterState == radio::on && s.heldForPrompt.size() < state::maxHeld) {
            s.heldForPrompt.push_back(adv);
        }
        return {};
    }

    // Answers a connection attempt that is waiting. It cannot be sent ahead of the attempt: with
    // nothing waiting it is refused, not remembered.
    checked<void> simulateGattConnectionResponse(const json& params, std::unique_lock<std::mutex>&) {
        auto p = needPeripheral(params);
        if (!p) return std::unexpected(p.error());
        auto code = needInteger(params, "code", 0, 0xFF);
        if (!code) return std::unexpected(code.error());
        // The empty parts stand for service, characteristic and descriptor, which a connection
        // does not have. The key must equal the one the attempt waits under.
        if (!s.answer(operationKey((*p)->address, {}, {}, {}, "connect"), static_cast<int>(*code), {}))
            return invalid("no connection attempt to " + deviceId((*p)->address) + " waits for an answer");
        return {};
    }

    checked<void> simulateGattDisconnection(const json& params, std::unique_lock<std::mutex>&) {
        auto p = needPeripheral(params);
        if (!p) return std::unexpected(p.error());
        // Limited to this device's address, where setRadio passes nullopt to drop links without
        // naming one. The command succeeds without asking whether there was a link.
        s.dropLinks((*p)->address, "the device disconnected");
        return {};
    }

    // Adds an empty service to a device or removes one with all it holds.
    checked<void> simulateService(const json& params, std::unique_lock<std::mutex>&) {
        auto p = needPeripheral(params);
        if (!p) return std::unexpected(p.error());
        auto uuid = needUuid(params, "uuid");
        if (!uuid) return std::unexpected(uuid.error());
        auto type = needOneOf(params, "type", {"add", "remove"});
        if (!type) return std::unexpected(type.error());
        auto& services = (*p)->services;
        auto it = std::ranges::find_if(services, [&](const auto& svc) { return svc.uuid == *uuid; });
        if (*type == "add") {
            // UUIDs stay unique within a device, because later commands name a service by its UUID
            // alone.
            if (it != services.end()) return invalid("the device already has the service " + *uuid);
            services.push_back(state::serviceSim{*uuid, s.newHandle((*p)->address, "service"), {}});
            return {};
        }
        if (it == services.end()) return invalid("the device " + deviceId((*p)->address) + " has no service " + *uuid);
        // Ends what still waits under the service before the service goes. Once it is erased,
        // needService refuses it and no response command could answer those operations.
        s.endPending(operationKey((*p)->address, *uuid), "the service was removed");
        services.erase(it);
        return {};
    }

    // Adds a characteristic to a service or removes one. characteristicProperties goes with the
    // type: required to add, refused when removing.
    checked<void> simulateCharacteristic(const json& params, std::unique_lock<std::mutex>&) {
        auto p = needPeripheral(params);
        if (!p) return std::unexpected(p.error());
        auto su = needUuid(params, "serviceUuid");
        if (!su) return std::unexpected(su.error());
        auto cu = needUuid(params, "characteristicUuid");
        if (!cu) return std::unexpected(cu.error());
        auto type = needOneOf(params, "type", {"add", "remove"});
        if (!type) return std::unexpected(type.error());
        // May be null here; whether that is right depends on the type and is decided in each
        // branch.
        const json* props = member(params, "characteristicProperties");
        auto svc = needService(**p, *su);
        if (!svc) return std::unexpected(svc.error());
        auto& chars = (*svc)->characteristics;
        auto it = std::ranges::find_if(chars, [&](const auto& c) { return c.uuid == *cu; });
        if (*type == "add") {
            if (!props) return invalid("characteristicProperties must be given to add a characteristic");
            auto bits = propertiesOf(*props);
            if (!bits) return std::unexpected(bits.error());
            // Unique within its service only; another service of the device may have a
            // characteristic with the same UUID.
            if (it != chars.end()) return invalid("the service already has the characteristic " + *cu);
            chars.push_back(state::characteristicSim{*cu, *bits, s.newHandle((*p)->address, "characteristic"), {}, {}});
            return {};
        }
        if (props) return invalid("characteristicProperties cannot be given to remove a characteristic");
        if (it == chars.end()) return invalid("the service " + *su + " has no characteristic " + *cu);
        // Has to come before the erase, after which the waiting operations could no longer be
        // answered through this characteristic.
        s.endPending(operationKey((*p)->address, *su, *cu), "the characteristic was removed");
        chars.erase(it);
        return {};
    }

    // Answers a read, write or subscription that the page has started and that waits for its
    // outcome.
    checked<void> simulateCharacteristicResponse(const json& params, std::unique_lock<std::mutex>&) {
        auto path = needCharacteristicOf(params);
        if (!path) return std::unexpected(path.error());
        auto type = needOneOf(params, "type",
                              {"read", "write", "subscribe-to-notifications", "unsubscribe-from-notifications"});
        if (!type) return std::unexpected(type.error());
        auto code = needInteger(params, "code", 0, 0xFF);
        if (!code) return std::unexpected(code.error());
        auto data = optionalBytes(params);
        if (!data) return std::unexpected(data.error());
        // Tests whether data was given, not whether it holds bytes: an empty list with a write is
        // refused too.
        if (*data && *type != "read") return invalid("data belongs to a read's answer only");
        // The page stops listening without waiting: an answer to it is taken as given.
        if (*type == "unsubscribe-from-notifications") return {};
        // The type is part of the key, so a read and a write waiting on the same characteristic
        // are answered separately. The descriptor part stays empty, and a read answered without
        // data gets an empty value.
        if (!s.answer(operationKey(path->p->address, path->svc->uuid, path->chr->uuid, {}, *type),
                      static_cast<int>(*code), data->value_or(std::vector<std::uint8_t>{})))
            return invalid("no " + *type + " of the characteristic " + path->chr->uuid + " waits for an answer");
        return {};
    }

    // Adds a descriptor to a characteristic or removes one, in the same way as
    // simulateCharacteristic one level up.
    checked<void> simulateDescriptor(const json& params, std::unique_lock<std::mutex>&) {
        auto path = needCharacteristicOf(params);
        if (!path) return std::unexpected(path.error());
        auto du = needUuid(params, "descriptorUuid");
        if (!du) return std::unexpected(du.error());
        auto type = needOneOf(params, "type", {"add", "remove"});
        if (!type) return std::unexpected(type.error());
        auto& descs = path->chr->descriptors;
        auto it = std::ranges::find_if(descs, [&](const auto& d) { return d.uuid == *du; });
        if (*type == "add") {
            if (it != descs.end()) return invalid("the characteristic already has the descriptor " + *du);
            descs.push_back(state::descriptorSim{*du, s.newHandle(path->p->address, "descriptor")});
            return {};
        }
        if (it == descs.end()) return invalid("the characteristic " + path->chr->uuid + " has no descriptor " + *du);
        // The key names the descriptor as well, so it differs from the keys of the
        // characteristic's own operations.
        s.endPending(operationKey(path->p->address, path->svc->uuid, path->chr->uuid, *du),
                     "the descriptor was removed");
        descs.erase(it);
        return {};
    }

    // Answers a waiting read or write of a descriptor, the counterpart of
    // simulateCharacteristicResponse.
    checked<void> simulateDescriptorResponse(const json& params, std::unique_lock<std::mutex>&) {
        auto path = needCharacteristicOf(params);
        if (!path) return std::unexpected(path.error());
        auto du = needUuid(params, "descriptorUuid");
        if (!du) return std::unexpected(du.error());
        auto type = needOneOf(params, "type", {"read", "write"});
        if (!type) return std::unexpected(type.error());
        auto code = needInteger(params, "code", 0, 0xFF);
        if (!code) return std::unexpected(code.error());
        auto data = optionalBytes(params);
        if (!data) return std::unexpected(data.error());
        if (*data && *type != "read") return invalid("data belongs to a read's answer only");
        // Checked separately so that a descriptor that does not exist gets another message than
        // one with no operation waiting.
        if (std::ranges::none_of(path->chr->descriptors, [&](const auto& d) { return d.uuid == *du; }))
            return invalid("the characteristic " + path->chr->uuid + " has no descriptor " + *du);
        // All five parts are filled in here; the descriptor's UUID is what sets this key apart
        // from that of a read or write of the characteristic itself.
        if (!s.answer(operationKey(path->p->address, path->svc->uuid, path->chr->uuid, *du, *type),
                      static_cast<int>(*code), data->value_or(std::vector<std::uint8_t>{})))
            return invalid("no " + *type + " of the descriptor " + *du + " waits for an answer");
        return {};
    }

    // Closes the open device prompt, either with one of the devices it offers or with none.
    checked<void> handleRequestDevicePrompt(const json& params, std::unique_lock<std::mutex>&) {
        auto prompt = needText(params, "prompt");
        if (!prompt) return std::unexpected(prompt.error());
        const json* accept = member(params, "accept");
        if (!accept || !accept->is_boolean()) return invalid("accept must be a boolean");
        // Stays empty when accept is false, which tells the callback that nothing was chosen.
        // "device" is read only when accept is true.
        std::optional<std::string> chosen;
        if (accept->get<bool>()) {
            auto dev = needText(params, "device");
            if (!dev) return std::unexpected(dev.error());
            chosen = *dev;
        }
        // An empty promptId means that no prompt is open, so an empty id in the params must not
        // match it. An id from an earlier prompt is refused here as well.
        if (s.promptId.empty() || *prompt != s.promptId || !s.promptCallback)
            return std::unexpected(refusal{"no such prompt", "no prompt is open with the id " + *prompt});
        // This refusal leaves the prompt open, so the client can answer again with a device that
        // is on offer.
        if (chosen && std::ranges::none_of(s.promptDevices, [&](const auto& d) { return d.id == *chosen; }))
            return invalid("the prompt does not offer the device " + *chosen);
        // The prompt is closed before its callback is posted, so a second answer with the same id
        // is refused as no such prompt.
        auto answer = std::move(s.promptCallback);
        s.promptId.clear();
        s.promptDevices.clear();
        // Calling it directly would run the callback with the state locked. The task holds its own
        // copies of the callback and the choice.
        s.post([answer, chosen] {
            if (*answer) (*answer)(chosen);
        });
        return {};
    }

    // Sends a value to whoever subscribed to the characteristic, with no operation waiting for it.
    checked<void> simulateNotification(const json& params, std::unique_lock<std::mutex>&) {
        auto path = needCharacteristicOf(params);
        if (!path) return std::unexpected(path.error());
        auto data = optionalBytes(params);
        if (!data) return std::unexpected(data.error());
        // Here data is required, although optionalBytes lets it be absent. An empty list passes
        // and is sent as an empty value.
        if (!*data) return invalid("data must be a list of bytes");
        if (!path->chr->subscriber) return invalid("nothing is subscribed to the characteristic " + path->chr->uuid);
        // Whether there is a function to call is tested when the task runs, not when it is posted.
        s.post([cb = path->chr->subscriber, value = **data] {
            if (*cb) (*cb)(value);
        });
        return {};
    }
};

// Writes the reply to one command. The ordered JSON type keeps the members in the order they are
// set here.
std::string answerText(const ojson& id, const checked<void>& outcome) {
    ojson out;
    if (outcome) {
        out["type"] = "success";
        out["id"] = id;
        out["result"] = ojson::object();
    } else {
        out["type"] = "error";
        out["id"] = id;
        out["error"] = outcome.error().code;
        out["message"] = outcome.error().message;
    }
    // Encoding can fail, and the fallback must then be a fixed text that needs no encoding. It
    // cannot carry the command's id, so it says null.
    auto text = vantrel::json::encode(out);
    return text ? *text
                : R"({"type":"error","id":null,"error":"unknown error","message":"the answer could not be written"})";
}

}  // namespace

// Takes one command as JSON text and returns its reply as JSON text; refusals come back as error
// replies too. The parts are checked from the outside in: the text, the object, the id, then
// method and params. Only then is the state locked.
std::string BluetoothAutomation::command(std::string_view text) {
    auto parsed = vantrel::json::decode(text);
    if (!parsed) return answerText(nullptr, invalid("not JSON: " + parsed.error().text));
    const json& message = *parsed;
    if (!message.is_object()) return answerText(nullptr, invalid("a command must be a JSON object"));
    const json* id = member(message, "id");
    // Replies carry a null id until this check has passed. -1 and 5.0 are both refused, as the
    // parser holds them as signed and as floating point.
    if (!id || !id->is_number_unsigned())
        return answerText(nullptr, invalid("a command needs an id, a whole number of at least 0"));
    // Read before method and params are looked at, so that refusals from here on can be matched to
    // their command.
    const ojson idJson = id->get<std::uint64_t>();
    const json* method = member(message, "method");
    if (!method || !method->is_string()) return answerText(idJson, invalid("method must be a string"));
    const json* params = member(message, "params");
    if (!params || !params->is_object()) return answerText(idJson, invalid("params must be an object"));
    // Held until the reply is made, so commands from several threads run one after another and
    // each sees the state whole.
    std::unique_lock lock(s->mu);
    // Must be read under the lock; tested earlier, it could change before the command runs.
    if (s->closing) return answerText(idJson, std::unexpected(refusal{"unknown error", "the simulation has ended"}));
    auto outcome = commands(*s).run(method->get<std::string>(), *params, lock);
    return answerText(idJson, outcome);
}

}  // namespace vantrel::ble
