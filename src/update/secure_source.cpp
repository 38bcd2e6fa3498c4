/*
 * Accepts a page by its scheme, and for plain http also by its host, judged from the text alone
 * without a name lookup.
 */
#include "update/secure_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "base/ascii.h"

namespace vantrel::update {
namespace {

bool loopbackHost(std::string_view host) {
    if (ascii::equalsIgnoringCase(host, "localhost") || ascii::equalsIgnoringCase(host, "localhost.")) return true;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (reinterpret_cast<const unsigned char*>(&v4.s_addr))[0] == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

}  // namespace

bool secureSource(const url& page) {
    if (page.scheme == "https") return true;
    return page.scheme == "http" && loopbackHost(page.host);
}

}  // namespace vantrel::update
