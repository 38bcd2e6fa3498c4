/*
 * Writes and parses a one-line request, a verb with an optional token, checking the token both
 * ways.
 */
#include "base/activation.h"

#include <algorithm>

namespace vantrel::activation {
namespace {

constexpr std::string_view verb = "present";

}  // namespace

bool usableToken(std::string_view token) {
    // Spaces, control characters and non-ASCII bytes fail, so a token cannot break the line.
    return !token.empty() && token.size() <= maxTokenSize &&
           std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
}

std::string presentRequest(std::string_view token) {
    std::string line(verb);
    if (usableToken(token)) {
        line += ' ';
        line += token;
    }
    line += '\n';
    return line;
}

std::string tokenOf(std::string_view request) {
    if (request.ends_with('\n')) request.remove_suffix(1);
    if (!request.starts_with(verb)) return {};
    request.remove_prefix(verb.size());
    // Both "present" and "presents x" stop here and give an empty token.
    if (!request.starts_with(' ')) return {};
    request.remove_prefix(1);
    return usableToken(request) ? std::string(request) : std::string();
}

}  // namespace vantrel::activation
