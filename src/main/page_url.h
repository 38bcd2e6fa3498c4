#pragma once
// Settling the page URL and the text registered as the page script.
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/url.h"

namespace vantrel {

// The version this build reports: --version, the log, the page and the update
// check (version.cpp, set by the build).
extern const std::string_view appVersion;

struct pageAddress {
    std::string text;  // the page URL as settled
    url parsed;
};

// The built-in URL, replaced by the override when that is set and not empty.
// A URL that does not parse, or has no host, is a failure with a clear text.
result<pageAddress> settlePageUrl(std::string_view builtIn, const char* override);

// The page script with every INFO placeholder replaced by {"platform":…,"version":…}.
std::string pageScript(std::string_view script, std::string_view platform);

}  // namespace vantrel
