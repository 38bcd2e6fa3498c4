/*
 * Checks how the program learns whether its page's site answers, and what the user then gets to
 * see. A probe sends HEAD requests to loopback servers; checkHome stores the outcome in a
 * PageBridge, logs a failure and runs a callback, and goHome goes by that stored flag to load the
 * address or show the offline page. The offline page tests fill the placeholders of the embedded
 * HTML with plain and hostile values, then read the script constants back as JSON to prove that
 * the values survive their escaping.
 */
#include "main/reachability.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "embedded/embedded.h"
#include "log_capture.h"
#include "loopback_http.h"
#include "main/page_bridge.h"

using namespace vantrel;
using vantrel::testing::httpReply;
using vantrel::testing::httpRequest;
using vantrel::testing::LogCapture;
using vantrel::testing::LoopbackHttp;

namespace {

class Reachability : public ::testing::Test {
protected:
    // Runs once, before the suite's first test, so the variables are in place before a probe
    // starts. The last argument, 1, replaces a value inherited from the environment.
    static void SetUpTestSuite() {
        // The probe honours proxy settings; loopback must not go through one.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    }
};

// Throws on a bad address, so a mistyped test URL fails with its own text instead of an empty
// result being dereferenced.
url mustParse(const std::string& text) {
    auto parsed = parseUrl(text);
    if (!parsed) throw std::runtime_error("bad test URL " + text);
    return *parsed;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty: an empty one matches
    // everywhere and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The JavaScript constant `name` (a string, or an array of them), read back as its value.
nlohmann::json scriptValue(const std::string& page, const std::string& name) {
    // Relies on the page declaring the constant on one line, ended by a semicolon and a newline. A
    // newline inside the value is escaped in JSON, so the first raw one after a semicolon ends the
    // declaration.
    const std::string start = "const " + name + " = ";
    const auto from = page.find(start);
    const auto to = page.find(";\n", from);
    EXPECT_NE(from, std::string::npos);
    auto value = json::decode(page.substr(from + start.size(), to - from - start.size()));
    EXPECT_TRUE(value.has_value());
    return value ? *value : nlohmann::json();
}

// The JavaScript string constant holding the page URL, read back as its value.
std::string scriptConstant(const std::string& page) {
    const std::string start = "const PAGE = ";
    const auto from = page.find(start);
    const auto to = page.find(";\n", from);
    EXPECT_NE(from, std::string::npos);
    // The literal is decoded as JSON, so the result is the value the script would see, with its
    // escapes resolved.
    auto value = json::decode(page.substr(from + start.size(), to - from - start.size()));
    EXPECT_TRUE(value && value->is_string());
    // Falls back to an empty string because get would throw on another type; the failure has been
    // recorded by then and the test can go on.
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// Even 404 and 503 count as reachable, since the question is whether something answers, not
// whether the page is there.
TEST_F(Reachability, AnyHttpAnswerToAHeadRequestIsReachable) {
    for (const int status : {200, 404, 503}) {
        SCOPED_TRACE(status);
        // A new server for each status keeps its request list apart, so the count of one below
        // belongs to this probe.
        LoopbackHttp server([status](const httpRequest&) { return httpReply::answer(status); });
        const auto answer = probe(server.url("/app/"), std::chrono::seconds(8));
        EXPECT_TRUE(answer) << answer.error().text;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "HEAD");
        EXPECT_EQ(requests[0].path, "/app/");
    }
}

TEST_F(Reachability, RedirectsAreFollowed) {
    LoopbackHttp server([](const httpRequest& r) {
        return r.path == "/old" ? httpReply::answer(302, "/new") : httpReply::answer(200);
    });
    ASSERT_TRUE(probe(server.url("/old")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request must still be a HEAD: following the redirect does not turn it into a GET.
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[1].path, "/new");
}

// Three ways to fail: a port nobody listens on, a server that stays silent, and an address that
// cannot be parsed.
TEST_F(Reachability, NoAnswerIsAFailureWithTheClientsText) {
    const auto refused = probe("http://127.0.0.1:" + std::to_string(LoopbackHttp::closedPort()) + "/");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().text.empty());

    LoopbackHttp silent([](const httpRequest&) { return httpReply::never(); });
    // The server never replies, so only the time limit can end this probe; 300 ms keeps the test
    // short.
    const auto late = probe(silent.url(), std::chrono::milliseconds(300));
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().text.find("timed out"), std::string::npos) << late.error().text;

    // The bracket of the IPv6 address is not closed, so this must come back as an error without a
    // host to connect to.
    const auto unparseable = probe("http://[::1");
    EXPECT_FALSE(unparseable);
}

TEST_F(Reachability, CheckHomeStoresTheResultLogsFailuresAndPostsGoHome) {
    LogCapture log;
    LoopbackHttp server([](const httpRequest&) { return httpReply::answer(503); });
    PageBridge bridge(mustParse(server.url()), {});
    int posts = 0;
    // The callback must run after a success as well as after a failure, hence the count of 1 here
    // and 2 further down.
    checkHome(bridge, [&] { ++posts; });
    EXPECT_TRUE(bridge.reachable());
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(log.lines().empty());

    PageBridge down(mustParse("http://127.0.0.1:" + std::to_string(LoopbackHttp::closedPort()) + "/"), {});
    // Starting from true shows that the failed check clears the flag; a new bridge is not
    // reachable anyway.
    down.setReachable(true);  // the flag keeps the latest probe's result
    checkHome(down, [&] { ++posts; });
    EXPECT_FALSE(down.reachable());
    EXPECT_EQ(posts, 2);
    const auto lines = log.lines();
    // One line after two checks: the successful one logged nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("site not reachable: ")) << lines[0];
    // Something must follow the prefix, so the reason of the failure reaches the log.
    EXPECT_GT(lines[0].size(), std::string("site not reachable: ").size());
}

TEST_F(Reachability, GoHomeLoadsThePageOrTheOfflinePage) {
    const std::string address = "https://vantrel.app:8443/";
    PageBridge bridge(mustParse(address), {});
    std::vector<std::string> navigated, shown;
    auto navigate = [&](const std::string& u) { navigated.push_back(u); };
    auto show = [&](const std::string& html) { shown.push_back(html); };

    // Nothing has set the flag yet, and an unset flag means the offline page. Its heading keeps
    // the port because 8443 is not the default for https.
    goHome(bridge, address, navigate, show);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(navigated.empty());
    EXPECT_NE(shown[0].find("<h1>Can’t reach vantrel.app:8443</h1>"), std::string::npos);
    EXPECT_EQ(scriptConstant(shown[0]), address);

    bridge.setReachable(true);
    goHome(bridge, address, navigate, show);
    EXPECT_EQ(navigated, std::vector<std::string>{address});
    // The count is still 1 from the first call: a reachable site is navigated to without the
    // offline page being shown again.
    EXPECT_EQ(shown.size(), 1u);
}

TEST(OfflinePage, OrdinaryValuesAreAPlainSubstitution) {
    const std::string source(embedded::offlinePageSource);
    for (const std::string address : {"https://vantrel.app/", "http://127.0.0.1:8080/site/"}) {
        SCOPED_TRACE(address);
        const url page = mustParse(address);
        // The expected page is made by raw replacement, so equality proves that escaping leaves
        // ordinary addresses untouched.
        std::string plain = replaceAll(replaceAll(source, "__PAGE_URL__", address), "__HOST__", page.hostWithPort());
        // Without a notice its three placeholders become empty text; none may be left standing in
        // the page.
        for (const std::string notice : {"__NOTICE_TITLE__", "__NOTICE_TEXT__", "__WAIT_MS__"})
            plain = replaceAll(plain, notice, "");
        EXPECT_EQ(offlinePage(page, address), plain);
    }
    // Each placeholder stands once in the leading comment and once in the document.
    for (const std::string placeholder : {"__PAGE_URL__", "__HOST__"}) {
        const auto first = source.find(placeholder);
        ASSERT_NE(first, std::string::npos);
        EXPECT_LT(first, source.find("-->"));
        const auto second = source.find(placeholder, first + 1);
        ASSERT_NE(second, std::string::npos);
        EXPECT_GT(second, source.find("-->"));
        // No third occurrence: the first lies before the end of the comment, the second behind it,
        // and that is all.
        EXPECT_EQ(source.find(placeholder, second + 1), std::string::npos);
    }
    // The texts the user reads.
    for (const std::string text : {"<title>Vantrel</title>", "<h1>Can’t reach __HOST__</h1>",
                                   "Vantrel loads its page from the internet. Check this computer’s connection.",
                                   "id=\"retry\"", ">Try again</button>", "Trying again by itself…",
                                   "lang=\"en\"", "4000", "\"online\"", "no-cors", "no-store",
                                   "location.replace(PAGE)"})
        EXPECT_NE(source.find(text), std::string::npos) << text;
}

TEST(OfflinePage, HostileValuesAreEscapedForWhereTheyGo) {
    url page = mustParse("https://vantrel.app/");
    // Set on the parsed struct directly, so these characters reach offlinePage whatever the parser
    // would do with them.
    page.host = "<img src=x onerror=alert(1)>--!>\"'&";
    // Holds what could break out of a script string: a quote, a backslash, a closing script tag,
    // the line separators U+2028 and U+2029, a newline and a control character.
    const std::string address = "https://x.example/\"';</script><script>alert(1)//-->\\\u2028\u2029\n\x01";
    const std::string html = offlinePage(page, address);

    // The host is HTML text, in the heading and in the comment.
    EXPECT_NE(html.find("<h1>Can’t reach &lt;img src=x onerror=alert(1)&gt;--!&gt;&quot;&#39;&amp;</h1>"),
              std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    // The comment still ends where the source's comment ends.
    const std::string source(embedded::offlinePageSource);
    const auto commentEnd = source.find("-->");
    // Finds the source's comment end by the 20 characters that start there. Had an inserted value
    // closed the comment sooner, the first "-->" would lie before that spot.
    EXPECT_EQ(html.find("-->"), html.find(source.substr(commentEnd, 20)));
    // HTML parsers also end a comment at "--!>", so that form must not come through from the host
    // either.
    EXPECT_EQ(html.find("--!>"), std::string::npos);
    // The script constant is exactly the page URL, and nothing ended the element early.
    EXPECT_EQ(scriptConstant(html), address);
    // The first and the last closing tag are the same one, so the address added none.
    EXPECT_EQ(html.find("</script>"), html.rfind("</script>"));
    const auto script = html.find("<script>");
    // The separators must be absent in raw form although the constant decoded to them above, which
    // means they were written as escapes.
    EXPECT_EQ(html.find("\u2028", script), std::string::npos);
    EXPECT_EQ(html.find("\u2029", script), std::string::npos);
}

// What the offline page says when the page's process keeps ending, and how long
// it waits before its first check: script strings, whatever they hold.
TEST(OfflinePage, ANoticeReplacesTheTextsAndDelaysTheFirstCheck) {
    const url page = mustParse("https://vantrel.app/");
    const std::string plain = offlinePage(page, "https://vantrel.app/");
    // With no notice passed both strings are empty, and the wait below comes to 0 because
    // Number("") is 0 in JavaScript.
    EXPECT_EQ(scriptValue(plain, "NOTICE"), nlohmann::json::array({"", ""}));
    EXPECT_NE(plain.find("const WAIT = Number(\"\") || 0;"), std::string::npos);

    // The text tries the same ways out of the script as the hostile address. The wait of 4 seconds
    // is written in milliseconds, as "4000".
    const offlineNotice notice{"The page crashed", "It stopped 3 times.</script><b>\"'\n\u2028",
                               std::chrono::seconds(4)};
    const std::string html = offlinePage(page, "https://vantrel.app/", notice);
    EXPECT_EQ(scriptValue(html, "NOTICE"), nlohmann::json::array({notice.title, notice.text}));
    EXPECT_NE(html.find("const WAIT = Number(\"4000\") || 0;"), std::string::npos);
    EXPECT_EQ(html.find("</script>"), html.rfind("</script>"));
    // The card's own texts stay in the document; the script replaces them when it runs.
    EXPECT_NE(html.find("<h1>Can’t reach vantrel.app</h1>"), std::string::npos);
}

// A failed load of the page's site (scheme, host and port) gets the offline page
// for the address that failed; another site's failure gets none.
TEST(OfflinePage, AFailedLoadOfThePageSiteOpensTheAddressThatFailed) {
    struct failureCase {
        std::string page;
        std::string failed;
        bool offline;
    };
    const std::vector<failureCase> cases = {
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/bluetooth?x=1#y", true},
        {"http://127.0.0.1:8080/app/", "http://127.0.0.1:8080/", true},
        {"https://vantrel.app/", "https://VANTREL.app:443/setup", true},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
        {"http://127.0.0.1:8080/", "https://127.0.0.1:8080/", false},
        {"https://vantrel.app/", "https://example.com/", false},
        {"https://vantrel.app/", "https://sub.vantrel.app/", false},
        {"https://vantrel.app/", "about:blank", false},
        {"https://vantrel.app/", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page + " <- " + c.failed);
        const url page = mustParse(c.page);
        const auto html = offlinePageForFailure(page, c.failed);
        ASSERT_EQ(html.has_value(), c.offline);
        if (!html) continue;
        // The constant keeps the failed address as it was spelled, so a retry opens that one and
        // not the home page; the heading names the host as the page's own URL has it.
        EXPECT_EQ(scriptConstant(*html), c.failed);
        EXPECT_NE(html->find("<h1>Can’t reach " + page.hostWithPort() + "</h1>"), std::string::npos);
    }
}
