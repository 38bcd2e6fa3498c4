#pragma once
// Unicode helpers over UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::text {

// Each code point mapped by the Unicode simple lower-case mapping; bytes that are
// not valid UTF-8 are kept as they are.
std::string lowerCase(std::string_view utf8);

// The text as valid UTF-8, each invalid sequence replaced by U+FFFD, cut after
// its first maxCodePoints code points.
std::string validPrefix(std::string_view bytes, std::size_t maxCodePoints);

}  // namespace vantrel::text
