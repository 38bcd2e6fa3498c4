// The lines of a fuzz input, split at '\n' (a last line without one included),
// at most `limit` of them: each line a page or a peer would send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::fuzz {

inline std::vector<std::string> inputLines(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    std::vector<std::string> lines;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (lines.size() < limit) {
        const auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace vantrel::fuzz
