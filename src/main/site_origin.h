#pragma once
// Whether the top-level document is still on the site: the page URL's origin.
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace vantrel {

// An http or https address, that is a document from the network (not the
// offline page, which the view shows from text).
bool isWebAddress(std::string_view address);

// Scheme, host without regard to case, and port (the scheme's default when none is named).
bool sameOrigin(const url& a, const url& b);

// Where the document is when it has left the site: its host (with a port when
// the address names one). Nothing while it is on the page URL's origin or is not
// a web address.
std::optional<std::string> offSiteHost(const url& page, std::string_view address);

}  // namespace vantrel
