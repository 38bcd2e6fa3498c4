#pragma once
// The devices each origin was given through requestDevice(), kept in
// "devices.json" in the data folder so that getDevices() finds them again after
// a restart, until forget() takes them back.
//
// The file is read tolerantly (what cannot be read counts as no grants; a
// damaged entry is dropped, the rest kept) and written whole through a
// temporary file. It is bounded: at most maxOrigins origins of at most
// maxGrants devices each, the latest kept; names and service lists are cut to
// what a device can have.
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace vantrel {

struct deviceGrant {
    std::string id;                     // "AA:BB:CC:DD:EE:FF"
    std::string name;                   // "" when the device had none
    std::vector<std::string> services;  // UUID texts; empty: every service

    bool operator==(const deviceGrant&) const = default;
};

// Grants by origin ("https://example.com"), each list oldest first.
using grantTable = std::map<std::string, std::vector<deviceGrant>>;

inline constexpr std::size_t maxOrigins = 16;
inline constexpr std::size_t maxGrants = 64;
inline constexpr std::size_t maxGrantServices = 64;
inline constexpr std::size_t maxGrantNameBytes = 248;
// A file larger than this is not read at all.
inline constexpr std::size_t maxGrantFileBytes = 1 << 20;

// {"origins":{"<origin>":[{"id":…,"name":…,"services":[…]},…],…}}
std::string encodeGrants(const grantTable& table);
// Entries without a device id, with a service that is no UUID text, or of the
// wrong shape are dropped; anything beyond the bounds is left out (the latest
// grants of an origin are kept). Text that is no such object gives no grants.
grantTable decodeGrants(std::string_view text);

// One origin's grants in one file. Every call reads the file afresh and a
// change writes it whole, so what is kept never depends on an earlier read.
class deviceGrants {
public:
    deviceGrants(std::filesystem::path file, std::string origin);

    std::vector<deviceGrant> list();
    // Adds the device, or adds the services and the name to its grant; it then
    // counts as the latest. An id that is no device id is refused.
    result<void> grant(deviceGrant g);
    // Takes the device's grant back; nothing to do when there is none.
    result<void> forget(std::string_view id);

private:
    grantTable load();
    result<void> save(const grantTable& table);

    std::filesystem::path file_;
    std::string origin_;
    std::mutex mu_;
};

}  // namespace vantrel
