#pragma once
// The shared text forms: device ids, UUID texts and hex data.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// A 48-bit Bluetooth address as "AA:BB:CC:DD:EE:FF", most significant byte first.
std::string deviceId(std::uint64_t address);

// Reads a device id: twelve upper-case hexadecimal digits; every ":" is skipped
// wherever it stands. Anything else gives nothing.
std::optional<std::uint64_t> parseDeviceId(std::string_view id);

// A UUID in any case, with or without dashes or braces, as 36 lower-case
// characters 8-4-4-4-12; 16- and 32-bit short forms are extended with the
// Bluetooth base UUID. Nothing when it is not a UUID.
std::optional<std::string> uuidText(std::string_view uuid);

// Bytes as two lower-case hexadecimal digits each.
std::string hexEncode(std::span<const std::uint8_t> bytes);

// Two hexadecimal digits per byte, either case; an odd length or another
// character gives nothing. The empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

}  // namespace vantrel
