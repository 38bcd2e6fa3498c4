/*
 * Checks how the page address is settled from a built-in URL and an optional override, and how the
 * page script gets its info object filled in. settlePageUrl gives back either the text with its
 * parsed form or an error, so each test asserts which of the two it got before reading it.
 */
#include "main/page_url.h"

#include <gtest/gtest.h>

#include <string>

#include "embedded/embedded.h"

using namespace vantrel;

TEST(PageUrl, OverrideReplacesTheBuiltInWhenSetAndNotEmpty) {
    struct settleCase {
        const char* override;
        std::string text;
        std::string host;
        // -1 stands for a URL that names no port; the scheme's default is not filled in.
        int port;
    };
    const std::vector<settleCase> cases = {
        {nullptr, "https://vantrel.app/", "vantrel.app", -1},
        {"", "https://vantrel.app/", "vantrel.app", -1},
        {"https://staging.example.com/app/", "https://staging.example.com/app/", "staging.example.com", -1},
        {"https://VANTREL.APP/", "https://VANTREL.APP/", "VANTREL.APP", -1},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "127.0.0.1", 8080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override ? c.override : "(unset)");
        const auto settled = settlePageUrl("https://vantrel.app/", c.override);
        ASSERT_TRUE(settled) << settled.error().text;
        EXPECT_EQ(settled->text, c.text);
        EXPECT_EQ(settled->parsed.host, c.host);
        EXPECT_EQ(settled->parsed.port, c.port);
    }
}

TEST(PageUrl, UnusableUrlIsAFailureNamingTheValue) {
    for (const char* bad : {"not a url", "vantrel.app", "/relative/", "mailto:someone@example.com",
                            "https://[::1/", "file:///home/user/page.html"}) {
        SCOPED_TRACE(bad);
        const auto settled = settlePageUrl("https://vantrel.app/", bad);
        ASSERT_FALSE(settled);
        // The value is looked for with its quotes, so a shortened or altered one does not match.
        EXPECT_NE(settled.error().text.find(std::string("\"") + bad + "\""), std::string::npos)
            << settled.error().text;
    }
    // Without an override the built-in URL goes through the same check and can fail too.
    EXPECT_FALSE(settlePageUrl("no url built in", nullptr));
}

TEST(PageUrl, PageScriptCarriesTheInfoObject) {
    const std::string info = R"({"platform":"linux","version":"1.8"})";
    EXPECT_EQ(pageScript("const A = __ROZODI_ZUVA__; const B = __ROZODI_ZUVA__;", "linux"),
              "const A = " + info + "; const B = " + info + ";");
    EXPECT_EQ(pageScript("no placeholder", "linux"), "no placeholder");
    EXPECT_EQ(pageScript("__ROZODI_ZUVA__", "a</script>"),
              R"({"platform":"a\u003c/script\u003e","version":"1.8"})");

    const std::string script = pageScript(embedded::pageScriptSource, "linux");
    EXPECT_EQ(script.find("__ROZODI_ZUVA__"), std::string::npos);
    // The search above would also pass if the embedded source had no placeholder; finding the info
    // object shows that one was there and was replaced.
    EXPECT_NE(script.find(info), std::string::npos);
}
