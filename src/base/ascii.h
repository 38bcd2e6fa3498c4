#pragma once
// ASCII-only text helpers: letter case and hexadecimal digits, whatever the locale.
#include <cstddef>
#include <string_view>

namespace vantrel::ascii {

// 'A'..'Z' as 'a'..'z'; every other byte unchanged.
constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLower(a[i]) != toLower(b[i])) return false;
    return true;
}

// The value of one hexadecimal digit in either case; -1 for any other byte.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when text holds any of the given bytes. One quick search of the text per
// byte of the set: std::string_view::find_first_of instead looks every byte of
// the text up in the set, which costs far more over the long texts of video frames.
constexpr bool containsAnyOf(std::string_view text, std::string_view bytes) {
    for (const char c : bytes)
        if (text.find(c) != std::string_view::npos) return true;
    return false;
}

}  // namespace vantrel::ascii
