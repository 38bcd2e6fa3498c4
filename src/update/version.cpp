/*
 * Splits two dotted version texts into parts, reads each part as a signed 64-bit number and lets
 * the first unequal pair decide. Comparing numbers rather than text puts 1.10 above 1.8, since 10
 * > 8.
 */
#include "update/version.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace vantrel::update {
namespace {

std::vector<std::string_view> parts(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto dot = text.find('.');
        out.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        // A dot is followed by one more part even when nothing comes after it: "1." gives "1" and
        // "".
        text.remove_prefix(dot + 1);
    }
}

std::int64_t number(std::string_view part) {
    bool negative = false;
    std::string_view digits = part;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (const char c : digits)
        if (c < '0' || c > '9') return 0;
    // Read the magnitude with the sign applied, so that the smallest value
    // (whose magnitude has no positive counterpart) reads exactly.
    std::int64_t value = 0;
    for (const char c : digits) {
        const int d = c - '0';
        if (!negative) {
            // Tested before multiplying, because signed overflow is undefined. After
            // 922337203685477580 a 7 still fits and gives exactly the maximum, while an 8 returns
            // the maximum early.
            if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
                return std::numeric_limits<std::int64_t>::max();
            value = value * 10 + d;
        } else {
            if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10)
                return std::numeric_limits<std::int64_t>::min();
            value = value * 10 - d;
        }
    }
    return value;
}

}  // namespace

bool newerVersion(std::string_view candidate, std::string_view current) {
    const auto a = parts(candidate);
    const auto b = parts(current);
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Padding the shorter text with 0 makes "2" and "2.0" equal, so neither is newer.
        const std::int64_t x = i < a.size() ? number(a[i]) : 0;
        const std::int64_t y = i < b.size() ? number(b[i]) : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace vantrel::update
