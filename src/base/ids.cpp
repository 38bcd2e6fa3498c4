/*
 * Converts between binary values and the texts that stand for them, reading digits with
 * ascii::hexDigitValue and writing them from two digit tables. Device ids come out in upper case,
 * UUIDs and hex data in lower case. The readers return nothing on bad input instead of a partial
 * value.
 */
#include "base/ids.h"

#include "base/ascii.h"

namespace vantrel {
namespace {

constexpr char lowerHex[] = "0123456789abcdef";
constexpr char upperHex[] = "0123456789ABCDEF";

}  // namespace

std::string deviceId(std::uint64_t address) {
    std::string out;
    out.reserve(17);
    // Shifts run 40, 32, down to 0, so bits above the 48th are dropped; 0x0123456789AB gives
    // "01:23:45:67:89:AB".
    for (int shift = 40; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned>((address >> shift) & 0xFF);
        if (!out.empty()) out += ':';
        out += upperHex[byte >> 4];
        out += upperHex[byte & 15];
    }
    return out;
}

std::optional<std::uint64_t> parseDeviceId(std::string_view id) {
    std::uint64_t value = 0;
    int digits = 0;
    for (const char c : id) {
        if (c == ':') continue;
        // hexDigitValue also takes lower case, so that is ruled out first; stopping at a
        // thirteenth digit keeps value within 48 bits.
        const bool upper = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!upper || ++digits > 12) return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(ascii::hexDigitValue(c));
    }
    if (digits != 12) return std::nullopt;
    return value;
}

std::optional<std::string> uuidText(std::string_view uuid) {
    if (uuid.size() >= 2 && uuid.front() == '{' && uuid.back() == '}')
        uuid = uuid.substr(1, uuid.size() - 2);
    std::string digits;
    for (const char c : uuid) {
        if (c == '-') continue;
        const int v = ascii::hexDigitValue(c);
        if (v < 0) return std::nullopt;
        digits += lowerHex[v];
    }
    // The two steps chain: "180f" becomes "0000180f", then gains the 24-digit tail and ends as
    // "0000180f-0000-1000-8000-00805f9b34fb". In the other order a 4-digit form would stop at 8
    // digits and be refused.
    if (digits.size() == 4) digits = "0000" + digits;
    if (digits.size() == 8) digits += "00001000800000805f9b34fb";
    if (digits.size() != 32) return std::nullopt;
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out += lowerHex[b >> 4];
        out += lowerHex[b & 15];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
    // An even length also keeps text[i + 1] inside the text below.
    if (text.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = ascii::hexDigitValue(text[i]), lo = ascii::hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace vantrel
