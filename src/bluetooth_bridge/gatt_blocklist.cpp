// The GATT blocklist as published for Web Bluetooth, with the reasons given
// there.
#include "bluetooth_bridge/gatt_blocklist.h"

#include <algorithm>

#include "base/ids.h"

namespace vantrel {
namespace {

constexpr blocklistEntry published[] = {
    // Services. Human interface devices: a page could log keystrokes.
    {"00001812-0000-1000-8000-00805f9b34fb", blocked::all},
    // Firmware update services that do not check signatures.
    {"00001530-1212-efde-1523-785feabcd123", blocked::all},
    {"f000ffc0-0451-4000-b000-000000000000", blocked::all},
    {"00060000-0000-1000-8000-00805f9b34fb", blocked::all},
    // FIDO security keys: a page could impersonate another site.
    {"0000fffd-0000-1000-8000-00805f9b34fb", blocked::all},
    {"0000fff9-0000-1000-8000-00805f9b34fb", blocked::all},
    {"0000fde2-0000-1000-8000-00805f9b34fb", blocked::all},
    // Characteristics. Peripheral privacy flag: privacy may not be turned off.
    {"00002a02-0000-1000-8000-00805f9b34fb", blocked::writes},
    // Reconnection address: connection parameters are left alone.
    {"00002a03-0000-1000-8000-00805f9b34fb", blocked::all},
    // Serial number string: a unique identifier.
    {"00002a25-0000-1000-8000-00805f9b34fb", blocked::all},
    // Descriptors. Client and server characteristic configuration: a page
    // could disturb other pages' notifications, or the broadcast services.
    {"00002902-0000-1000-8000-00805f9b34fb", blocked::writes},
    {"00002903-0000-1000-8000-00805f9b34fb", blocked::writes},
};

}  // namespace

blocked blocklisted(std::string_view uuid, std::span<const blocklistEntry> list) {
    const auto text = uuidText(uuid);
    if (!text) return blocked::no;
    const auto it = std::ranges::find(list, std::string_view(*text), &blocklistEntry::uuid);
    return it == list.end() ? blocked::no : it->what;
}

blocked blocklisted(std::string_view uuid) { return blocklisted(uuid, published); }

std::vector<std::string> excludedUuids() {
    std::vector<std::string> out;
    for (const auto& e : published)
        if (e.what == blocked::all) out.emplace_back(e.uuid);
    return out;
}

}  // namespace vantrel
