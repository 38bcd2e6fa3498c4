#pragma once
// URL helpers: parsing, site comparison and relative resolution (RFC 3986).
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace vantrel {

struct url {
    std::string scheme;    // lower case
    std::string host;      // as written, without brackets for IPv6
    int port = -1;         // -1 when the URL names none
    std::string path;
    std::string query;     // without "?"; empty when absent
    bool hasQuery = false;
    std::string fragment;  // without "#"
    bool hasFragment = false;
    std::string userinfo;

    // Host with ":port" when the URL names a port (IPv6 hosts in brackets).
    std::string hostWithPort() const;
    // The URL put back together; characters that need it come out percent-escaped.
    std::string text() const;
};

// Parses an absolute URL. Relative references and malformed text fail.
result<url> parseUrl(std::string_view text);

// Resolves a reference against an absolute base URL.
result<std::string> resolveUrl(std::string_view base, std::string_view reference);

// Same scheme (exact, both lower case) and same host-with-port without regard to case.
bool sameSite(const url& a, const url& b);

// Host-with-port comparison without regard to case (Unicode case folding).
bool sameHost(std::string_view a, std::string_view b);

}  // namespace vantrel
