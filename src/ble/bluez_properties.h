#pragma once
// The BlueZ backend's readers of what the bus hands it: property dictionaries
// (a{sv}), the object tree (a{oa{sa{sv}}}) and object paths. Pure functions of
// their arguments, without a bus; the fuzz targets and the unit tests reach them.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/glib_ptr.h"
#include "ble/adapter.h"

namespace vantrel::ble {

inline constexpr const char* bluezName = "org.bluez";
inline constexpr const char* adapterInterface = "org.bluez.Adapter1";
inline constexpr const char* deviceInterface = "org.bluez.Device1";
inline constexpr const char* serviceInterface = "org.bluez.GattService1";
inline constexpr const char* characteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* descriptorInterface = "org.bluez.GattDescriptor1";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";

// A value of the wrong type counts as absent; a null dictionary has nothing.
variantPtr lookup(GVariant* dict, const char* key, const char* type);
std::optional<std::string> textProperty(GVariant* dict, const char* key);  // "s" or "o"
std::optional<bool> boolProperty(GVariant* dict, const char* key);
std::optional<int> rssiProperty(GVariant* dict);
std::vector<std::string> textsProperty(GVariant* dict, const char* key);
std::optional<std::vector<std::uint8_t>> bytesProperty(GVariant* dict, const char* key);
// A device's "ManufacturerData" (a{qv}) and "ServiceData" (a{sv}, keys normalised
// UUID texts), each value bytes ("ay"): entries of another type or with a key
// that is no UUID are dropped; nothing when the property is absent or no dictionary.
std::optional<std::map<std::uint16_t, std::vector<std::uint8_t>>> manufacturerDataProperty(GVariant* dict);
std::optional<std::map<std::string, std::vector<std::uint8_t>>> serviceDataProperty(GVariant* dict);

// The UUID texts of a list, normalised; entries that are no UUID are dropped.
std::vector<std::string> uuidTexts(const std::vector<std::string>& raw);
// "AA:BB:CC:DD:EE:FF" in either case.
std::optional<Address> parseAddress(std::string text);
// The address of a device object, from its ".../dev_AA_BB_CC_DD_EE_FF" leaf.
std::optional<Address> addressFromPath(std::string_view path);
// The object BlueZ makes for a device it hears: adapter + "/dev_AA_BB_CC_DD_EE_FF".
std::string devicePath(const std::string& adapter, Address address);
bool isChildOf(std::string_view path, std::string_view parent);
bool isUnder(std::string_view path, std::string_view parent);
bool isObjectPath(const std::string& path);
// The hexadecimal attribute handle after prefix in a GATT object's leaf
// ("service000a", "char000b").
std::optional<unsigned long> handleOf(std::string_view path, std::string_view prefix);
// GATT property bits of BlueZ's "Flags" texts.
std::uint8_t propertyBits(const std::vector<std::string>& flags);

// Calls fn(path, interfaces) for every object of a{oa{sa{sv}}}.
template <class F>
void forEachObject(GVariant* objects, F&& fn) {
    GVariantIter iter;
    g_variant_iter_init(&iter, objects);
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
        variantPtr owned(ifaces);
        fn(std::string(path), owned.get());
    }
}

// The adapter to use: the first one the object tree lists, by path.
std::optional<std::string> firstAdapter(GVariant* objects);
// The device object of an address under the adapter.
std::optional<std::string> findDevice(GVariant* objects, const std::string& adapter, Address address);

// Orders GATT objects by their handles; ones without a readable handle go last,
// by path.
template <class T>
void sortByHandle(std::vector<std::pair<std::optional<unsigned long>, T>>& items, std::string T::*path) {
    std::stable_sort(items.begin(), items.end(), [path](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        if (a.first && *a.first != *b.first) return *a.first < *b.first;
        return a.second.*path < b.second.*path;
    });
}

}  // namespace vantrel::ble
