#pragma once
// Comparing dotted version texts ("1.8", "1.10", "2").
#include <string_view>

namespace vantrel::update {

// True when `candidate` is higher than `current`. Both are split at "."; a
// missing part counts as 0, a part that is not a decimal integer (optional sign)
// counts as 0, and one too large for 64 bits counts as the largest (smallest)
// 64-bit value. The first differing part decides.
bool newerVersion(std::string_view candidate, std::string_view current);

}  // namespace vantrel::update
