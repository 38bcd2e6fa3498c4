/*
 * Checks URL parsing, same-site comparison, reference resolution and escaped output against tables
 * of literal rows. Each test loops over its own table and streams the row's input into the check,
 * so a failure names the text that caused it. The tests share no state, so their order does not
 * matter.
 */
#include "base/url.h"

#include <gtest/gtest.h>

using vantrel::parseUrl;
using vantrel::resolveUrl;

TEST(Url, ParseAndHostWithPort) {
    struct row {
        const char* text;
        // Expected in lower case even for HTTPS input, whereas the host keeps its spelling, as
        // Example.COM shows.
        const char* scheme;
        // Empty when the URL has no host, as with mailto. An IPv6 host keeps its brackets, which
        // separate its colons from the port's.
        const char* hostWithPort;
    } rows[] = {
        {"https://Example.COM/", "https", "Example.COM"},
        {"HTTPS://example.com:8443/app/", "https", "example.com:8443"},
        {"http://127.0.0.1:8080/", "http", "127.0.0.1:8080"},
        {"https://[::1]:9000/x", "https", "[::1]:9000"},
        {"https://example.com:443/", "https", "example.com"},  // the default port is no port
        {"mailto:someone@example.com", "mailto", ""},
    };
    for (const auto& r : rows) {
        auto u = parseUrl(r.text);
        // Must be fatal, because the next lines dereference the result.
        ASSERT_TRUE(u) << r.text;
        EXPECT_EQ(u->scheme, r.scheme) << r.text;
        EXPECT_EQ(u->hostWithPort(), r.hostWithPort) << r.text;
    }
    // The first three have no scheme: parseUrl takes absolute URLs only, and relative references
    // go through resolveUrl.
    for (const char* bad : {"", "relative/path", "/abs/path", "://nohost", "http://exa mple.com:99999/"})
        EXPECT_FALSE(parseUrl(bad)) << bad;
}

TEST(Url, SameSiteIgnoresHostCaseButNotScheme) {
    const auto page = parseUrl("https://Site.Example:8443/app/").value();
    struct row {
        const char* source;
        // False rows each change one part of the page URL. Omitting the port means 443, not 8443,
        // and site.example.evil catches a comparison that only matches the host's beginning.
        bool same;
    } rows[] = {
        {"https://site.example:8443/app/page", true},
        {"https://SITE.EXAMPLE:8443/", true},
        {"http://site.example:8443/", false},
        {"https://site.example/", false},
        {"https://site.example:8444/", false},
        {"https://other.example:8443/", false},
        {"https://site.example.evil:8443/", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(vantrel::sameSite(page, parseUrl(r.source).value()), r.same) << r.source;
}

TEST(Url, ResolveFollowsRfc3986) {
    // The normal and abnormal examples of RFC 3986 section 5.4.
    const char* base = "http://a/b/c/d;p?q";
    struct row {
        const char* ref;
        // Base directory is /b/c/, so ../../../g climbs to the root and the surplus step is
        // dropped, giving /g.
        const char* expected;
    } rows[] = {
        {"g", "http://a/b/c/g"},           {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},         {"/g", "http://a/g"},
        {"//g", "http://g"},               {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},       {"#s", "http://a/b/c/d;p?q#s"},
        {"", "http://a/b/c/d;p?q"},        {"../g", "http://a/b/g"},
        {"../../g", "http://a/g"},         {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},            {"g..", "http://a/b/c/g.."},
        {"./../g", "http://a/b/g"},        {"g;x=1/../y", "http://a/b/c/y"},
        {"https://other/x", "https://other/x"},
    };
    for (const auto& r : rows) {
        auto out = resolveUrl(base, r.ref);
        ASSERT_TRUE(out) << r.ref;
        EXPECT_EQ(*out, r.expected) << r.ref;
    }
}

TEST(Url, TextComesBackPercentEscaped) {
    struct row {
        const char* in;
        // Existing escapes stay single: %20 must not become %2520. Non-ASCII text is escaped byte
        // by byte, so the two bytes of é give %C3%A9.
        const char* out;
    } rows[] = {
        {"https://example.com/a b?q=1 2#f g", "https://example.com/a%20b?q=1%202#f%20g"},
        {"https://example.com/caf\xc3\xa9", "https://example.com/caf%C3%A9"},
        {"https://example.com/already%20escaped", "https://example.com/already%20escaped"},
        {"https://example.com:8443/x?a=\"<>\"", "https://example.com:8443/x?a=%22%3C%3E%22"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"http://user@example.com/", "http://user@example.com/"},
    };
    for (const auto& r : rows) {
        auto u = parseUrl(r.in);
        ASSERT_TRUE(u) << r.in;
        EXPECT_EQ(u->text(), r.out) << r.in;
    }
}
