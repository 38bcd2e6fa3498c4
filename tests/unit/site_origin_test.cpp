/*
 * Checks when the document on show counts as being off the page's site, and which host is then
 * named. offSiteHost compares scheme, host and port and gives a host only for a web address of
 * another origin; isWebAddress tells http and https from the rest.
 */
#include "main/site_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

TEST(SiteOrigin, WhereTheDocumentIsOffTheSite) {
    // The capitals in the host show that letter case does not matter on the page's side either.
    const auto page = parseUrl("https://App.Example.com/app/");
    ASSERT_TRUE(page);
    struct originCase {
        std::string address;
        // The host expected to be named, empty while the document is on the site. A port is part
        // of it only when it is not the scheme's default, as in "app.example.com:8443".
        std::optional<std::string> off;
    };
    const std::vector<originCase> cases = {
        {"https://app.example.com/app/", std::nullopt},
        {"https://APP.example.com/other/page?x#y", std::nullopt},  // same origin, other path
        {"https://app.example.com:443/", std::nullopt},            // the default port named
        {"https://login.example.net/sign-in?next=/app/", "login.example.net"},
        {"https://example.com/", "example.com"},                    // a parent domain is another origin
        {"http://app.example.com/app/", "app.example.com"},         // another scheme
        {"https://app.example.com:8443/", "app.example.com:8443"},  // another port
        {"http://[::1]:8080/", "[::1]:8080"},
        // Not a document from the network: the offline page, an empty view.
        {"about:blank", std::nullopt},
        {"", std::nullopt},
        {"data:text/html,hi", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(offSiteHost(*page, c.address), c.off);
    }
}

TEST(SiteOrigin, DefaultPortsOfAnHttpPage) {
    const auto page = parseUrl("http://127.0.0.1/");
    ASSERT_TRUE(page);
    EXPECT_EQ(offSiteHost(*page, "http://127.0.0.1:80/x"), std::nullopt);
    EXPECT_EQ(offSiteHost(*page, "http://127.0.0.1:8080/"), "127.0.0.1:8080");
    // Another origin by its scheme; 443 is the default port of https, so the name has no port.
    EXPECT_EQ(offSiteHost(*page, "https://127.0.0.1/"), "127.0.0.1");
}

TEST(SiteOrigin, WebAddresses) {
    EXPECT_TRUE(isWebAddress("http://127.0.0.1:8080/"));
    EXPECT_TRUE(isWebAddress("HTTPS://example.com/"));
    EXPECT_FALSE(isWebAddress("about:blank"));
    EXPECT_FALSE(isWebAddress(""));
    EXPECT_FALSE(isWebAddress("file:///tmp/x.html"));
}

}  // namespace
