#pragma once
// The GATT blocklist: UUIDs a page may not reach at all, or may not read or
// write. Services, characteristics and descriptors share one table, as the
// list published for Web Bluetooth keeps them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

enum class blocked : std::uint8_t {
    no,      // not on the list
    reads,   // may be found and written, not read
    writes,  // may be found and read, not written
    all,     // may not be found at all
};

struct blocklistEntry {
    std::string_view uuid;  // 36 lower-case characters
    blocked what = blocked::all;
};

// What the list says of a UUID in any form uuidText takes; a text that is no
// UUID is on no list.
blocked blocklisted(std::string_view uuid, std::span<const blocklistEntry> list);
// The same, against the published list.
blocked blocklisted(std::string_view uuid);

// The UUIDs excluded entirely, for the page to refuse lookups by them.
std::vector<std::string> excludedUuids();

inline bool readBlocked(blocked b) { return b == blocked::reads || b == blocked::all; }
inline bool writeBlocked(blocked b) { return b == blocked::writes || b == blocked::all; }

}  // namespace vantrel
