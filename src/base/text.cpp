#include "base/text.h"

#include <glib.h>

namespace vantrel::text {

namespace {

void append(std::string& out, gunichar c) {
    char buf[6];
    const int n = g_unichar_to_utf8(c, buf);
    out.append(buf, static_cast<std::size_t>(n));
}

// The code point starting at bytes[i] and its length; length 0 when the bytes
// there are not a valid UTF-8 sequence.
std::pair<gunichar, std::size_t> next(std::string_view bytes, std::size_t i) {
    const auto rest = static_cast<gssize>(bytes.size() - i);
    const gunichar c = g_utf8_get_char_validated(bytes.data() + i, rest);
    // A NUL byte is a valid code point here; GLib reports it as one.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {0, 0};
    if (c == 0) return {0, 1};
    return {c, static_cast<std::size_t>(g_utf8_next_char(bytes.data() + i) - (bytes.data() + i))};
}

}  // namespace

std::string lowerCase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [c, n] = next(utf8, i);
        if (n == 0) {
            out.push_back(utf8[i]);
            ++i;
            continue;
        }
        append(out, g_unichar_tolower(c));
        i += n;
    }
    return out;
}

std::string validPrefix(std::string_view bytes, std::size_t maxCodePoints) {
    std::string out;
    out.reserve(bytes.size() < 4 * maxCodePoints ? bytes.size() : 4 * maxCodePoints);
    std::size_t count = 0;
    for (std::size_t i = 0; i < bytes.size() && count < maxCodePoints; ++count) {
        const auto [c, n] = next(bytes, i);
        if (n == 0) {
            append(out, 0xFFFD);
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace vantrel::text
