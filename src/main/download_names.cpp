#include "main/download_names.h"

#include <array>
#include <cstdio>

namespace vantrel {
namespace {

// The length of the UTF-8 sequence at the start of text and its code point; 0
// when it is not one (a stray byte, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8Sequence(std::string_view text, char32_t& point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    constexpr std::array<char32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// Characters a name must not show: C0 and C1 controls, DEL, and the marks that
// turn the direction of the text (which can make "txt.exe" read "exe.txt").
bool dropped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool isTrimmed(char c) { return c == ' ' || c == '.'; }

// Where the extension starts (at its dot), or the name's size when it has none.
// An extension is short and has no spaces; "backup.tar.gz" keeps ".tar.gz".
std::size_t extensionAt(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name.size();
    const auto ext = name.substr(dot);
    if (ext.size() < 2 || ext.size() > 10 || ext.find(' ') != std::string_view::npos) return name.size();
    if (dot >= 4 + 1) {
        const auto before = name.substr(dot - 4, 4);
        if ((before == ".tar" || before == ".TAR") && dot - 4 > 0) return dot - 4;
    }
    return dot;
}

// The longest start of text of at most bytes that ends between characters.
std::string_view cutUtf8(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string cleanDownloadName(std::string_view suggested) {
    std::string name;
    name.reserve(suggested.size());
    while (!suggested.empty()) {
        char32_t point = 0;
        const std::size_t length = utf8Sequence(suggested, point);
        if (length == 0) {
            name += '_';
            suggested.remove_prefix(1);
            continue;
        }
        if (point == '/' || point == '\\')
            name += '_';
        else if (!dropped(point))
            name.append(suggested.substr(0, length));
        suggested.remove_prefix(length);
    }
    const auto first = name.find_first_not_of(" .");
    if (first == std::string::npos) return "download";
    name.erase(0, first);
    while (!name.empty() && isTrimmed(name.back())) name.pop_back();
    if (name.size() > maxDownloadNameBytes) {
        const auto at = extensionAt(name);
        const std::string ext = name.substr(at);
        std::string stem(cutUtf8(std::string_view(name).substr(0, at), maxDownloadNameBytes - ext.size()));
        while (!stem.empty() && isTrimmed(stem.back())) stem.pop_back();
        name = stem.empty() ? std::string(cutUtf8(name, maxDownloadNameBytes)) : stem + ext;
    }
    return name;
}

std::string numberedName(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    const auto at = extensionAt(name);
    return std::string(name.substr(0, at)) + " (" + std::to_string(n) + ")" + std::string(name.substr(at));
}

std::optional<std::string> freeDownloadName(std::string_view name,
                                            const std::function<bool(const std::string&)>& taken) {
    for (unsigned n = 0; n <= maxDownloadNumber; ++n) {
        std::string candidate = numberedName(name, n);
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string partialName(std::string_view name) { return std::string(name) + ".part"; }

std::string sizeText(std::uint64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    constexpr std::array<const char*, 6> units = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // 999.95 kB would print as "1000.0 kB": it is the next unit's 1.0.
    while (value >= 999.95 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f %s", value, units[unit]);
    return text.data();
}

std::string progressText(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return sizeText(received);
    return sizeText(received) + " of " + sizeText(total);
}

}  // namespace vantrel
