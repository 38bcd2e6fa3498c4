#pragma once
// The BlueZ backend's readers of what the bus hands it: property dictionaries
// (a{sv}) and object paths. Declared here so the fuzz targets reach them; the
// definitions live in bluez_adapter.cpp.
#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/adapter.h"

namespace vantrel::ble {

// A value of the wrong type counts as absent; a null dictionary has nothing.
std::optional<std::string> textProperty(GVariant* dict, const char* key);  // "s" or "o"
std::optional<bool> boolProperty(GVariant* dict, const char* key);
std::optional<int> rssiProperty(GVariant* dict);
std::vector<std::string> textsProperty(GVariant* dict, const char* key);
std::optional<std::vector<std::uint8_t>> bytesProperty(GVariant* dict, const char* key);

// The UUID texts of a list, normalised; entries that are no UUID are dropped.
std::vector<std::string> uuidTexts(const std::vector<std::string>& raw);
// "AA:BB:CC:DD:EE:FF" in either case.
std::optional<Address> parseAddress(std::string text);
// The address of a device object, from its ".../dev_AA_BB_CC_DD_EE_FF" leaf.
std::optional<Address> addressFromPath(std::string_view path);
bool isChildOf(std::string_view path, std::string_view parent);
bool isUnder(std::string_view path, std::string_view parent);
// The hexadecimal attribute handle after prefix in a GATT object's leaf
// ("service000a", "char000b").
std::optional<unsigned long> handleOf(std::string_view path, std::string_view prefix);
// GATT property bits of BlueZ's "Flags" texts.
std::uint8_t propertyBits(const std::vector<std::string>& flags);

}  // namespace vantrel::ble
