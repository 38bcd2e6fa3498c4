#pragma once
#include <string_view>

namespace vantrel::embedded {
// The page script, with its INFO placeholder, and the offline page with its two.
extern const std::string_view pageScriptSource;
extern const std::string_view offlinePageSource;
}  // namespace vantrel::embedded
