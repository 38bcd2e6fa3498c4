/*
 * Compares addresses by scheme, host and effective port, and names a host only for a web address
 * outside the page's origin.
 */
#include "main/site_origin.h"

namespace vantrel {
namespace {

// A negative port means none was named; https without a port then equals https with 443. Other
// schemes stay at -1.
int effectivePort(const url& u) {
    if (u.port >= 0) return u.port;
    if (u.scheme == "https") return 443;
    if (u.scheme == "http") return 80;
    return -1;
}

}  // namespace

bool isWebAddress(std::string_view address) {
    auto parsed = parseUrl(address);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

bool sameOrigin(const url& a, const url& b) {
    return a.scheme == b.scheme && sameHost(a.host, b.host) && effectivePort(a) == effectivePort(b);
}

std::optional<std::string> offSiteHost(const url& page, std::string_view address) {
    auto parsed = parseUrl(address);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    if (sameOrigin(page, *parsed)) return std::nullopt;
    return parsed->hostWithPort();
}

}  // namespace vantrel
