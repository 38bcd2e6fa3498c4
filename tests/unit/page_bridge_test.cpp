#include "main/page_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "log_capture.h"

using namespace vantrel;
using vantrel::testing::LogCapture;

namespace {

constexpr std::string_view scriptHead = "window.__dizodi && JSON.parse('";
constexpr std::string_view scriptTail = "').forEach(m => __dizodi.receive(m))";

url mustParse(const std::string& text) {
    auto parsed = parseUrl(text);
    if (!parsed) throw std::runtime_error("bad test URL " + text);
    return *parsed;
}

// The text a single-quoted script string holds, read the way the page's script
// engine reads it (the escapes appendQuoted writes); an unescaped quote or line
// break would end the string, and fails the test.
std::string unquoted(std::string_view quoted) {
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        EXPECT_TRUE(c != '\'' && c != '\n' && c != '\r') << "unescaped character in " << quoted;
        EXPECT_FALSE(quoted.substr(i).starts_with("\u2028") || quoted.substr(i).starts_with("\u2029"));
        if (c != '\\' || i + 1 == quoted.size()) {
            out += c;
            continue;
        }
        const char e = quoted[++i];
        if (e == 'n') out += '\n';
        else if (e == 'r') out += '\r';
        else if (e == 'u' && quoted.substr(i + 1, 4) == "2028") out += "\u2028", i += 4;
        else if (e == 'u' && quoted.substr(i + 1, 4) == "2029") out += "\u2029", i += 4;
        else out += e;
    }
    return out;
}

// The Messages a delivery script hands to __dizodi.receive, in order.
std::vector<Message> delivered(const std::string& script) {
    EXPECT_TRUE(script.starts_with(scriptHead)) << script;
    EXPECT_TRUE(script.ends_with(scriptTail)) << script;
    const auto array = unquoted(std::string_view(script).substr(
        scriptHead.size(), script.size() - scriptHead.size() - scriptTail.size()));
    auto decoded = json::decode(array);
    EXPECT_TRUE(decoded && decoded->is_array()) << script;
    if (!decoded || !decoded->is_array()) return {};
    return decoded->get<std::vector<Message>>();
}

// Records what the bridge hands on, in the order it happens.
struct inboundFixture {
    std::vector<std::string> events;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};  // moved by the test
    PageBridge bridge;

    explicit inboundFixture(const std::string& page = "https://vantrel.app/")
        : bridge(mustParse(page), hooks()) {}

    pageBridgeHooks hooks() {
        pageBridgeHooks h;
        h.shellOpen = [this](const std::string& target) { events.push_back("open " + target); };
        h.bluetooth = [this](const Message& m) { events.push_back("bluetooth " + m.dump()); };
        h.ndi = [this](Message m) { events.push_back("ndi " + m.dump()); };
        h.prompt = [this](const Message& m) { events.push_back("prompt " + m.dump()); };
        h.startUpdate = [this] { events.push_back("update"); };
        h.now = [this] { return clock; };
        return h;
    }
};

}  // namespace

TEST(PageBridgeInbound, AcceptsOnlyDocumentsOnThePageSite) {
    struct sourceCase {
        std::string page;
        std::string source;
        bool accepted;
    };
    const std::vector<sourceCase> cases = {
        {"https://vantrel.app/", "https://vantrel.app/", true},
        {"https://vantrel.app/", "https://vantrel.app/deep/page.html?x=1#top", true},
        {"https://vantrel.app/", "https://VANTREL.APP/", true},
        {"https://vantrel.app/", "HTTPS://vantrel.app/", true},  // schemes compare after parsing
        {"https://vantrel.app/", "https://vantrel.app:443/", true},  // the default port names none
        {"https://VANTREL.App/", "https://vantrel.app/", true},
        {"https://vantrel.app/", "https://vantrel.app:8443/", false},
        {"https://vantrel.app/", "http://vantrel.app/", false},
        {"https://vantrel.app/", "https://other.app/", false},
        {"https://vantrel.app/", "https://sub.vantrel.app/", false},
        {"https://vantrel.app/", "https://vantrel.app.example.com/", false},
        {"https://vantrel.app/", "about:blank", false},
        {"https://vantrel.app/", "data:text/html,hi", false},
        {"https://vantrel.app/", "not a url", false},
        {"https://vantrel.app/", "", false},  // Source could not be read
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/app/", true},
        {"http://127.0.0.1:8080/", "http://127.0.0.1/", false},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
        {"http://localhost:8080/", "http://LocalHost:8080/", true},
    };
    LogCapture log;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page + " <- " + c.source);
        inboundFixture f(c.page);
        const std::string marker = "case " + std::to_string(n++);
        f.bridge.onMessage(R"({"t":"scan","on":true})", c.source);
        f.bridge.onMessage(R"({"t":"log","text":")" + marker + R"("})", c.source);
        if (c.accepted) {
            EXPECT_EQ(f.events, std::vector<std::string>{R"(bluetooth {"on":true,"t":"scan"})"});
            const auto lines = log.lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "page: " + marker);
        } else {
            EXPECT_TRUE(f.events.empty());
            const auto lines = log.lines();
            EXPECT_TRUE(lines.empty() || lines.back() != "page: " + marker);
        }
    }
}

TEST(PageBridgeInbound, DispatchesOnTheKind) {
    struct textCase {
        std::string text;
        std::vector<std::string> events;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Receivers copy what they get (a task keeps its own "write"); a copy recurses per level.
    std::string deepObject = R"({"t":"write","req":1,"x":)";
    for (int i = 0; i < 100000; ++i) deepObject += R"({"x":)";
    deepObject += "1" + std::string(100001, '}');
    const std::vector<textCase> cases = {
        // Not a JSON object: dropped.
        {"not json", {}},
        {"", {}},
        {"[1,2]", {}},
        {R"("open")", {}},
        {"42", {}},
        {"{\"t\":\"scan\",\"name\":\"\xff\"}", {}},  // invalid UTF-8
        {R"({"t":"scan")", {}},
        {deep, {}},
        {deepObject, {}},
        // Everything the shell does not handle itself goes to the Bluetooth bridge.
        {"null", {"bluetooth {}"}},
        {"{}", {"bluetooth {}"}},
        {R"({"t":5,"req":1})", {R"(bluetooth {"req":1,"t":5})"}},
        {R"({"t":null})", {R"(bluetooth {"t":null})"}},
        {R"({"t":"Open","url":"https://example.com/"})", {R"(bluetooth {"t":"Open","url":"https://example.com/"})"}},
        {R"({"t":"connect","req":3,"id":"AA:BB:CC:DD:EE:FF"})",
         {R"(bluetooth {"id":"AA:BB:CC:DD:EE:FF","req":3,"t":"connect"})"}},
        {R"({"t":"scan","t":"ndi","op":"list"})", {R"(ndi {"op":"list","t":"ndi"})"}},  // last key counts
        {R"({"t":"x","a":{"b":[{"c":[]}]}})", {R"(bluetooth {"a":{"b":[{"c":[]}]},"t":"x"})"}},
        // The shell's own kinds.
        {R"({"t":"hello"})", {R"(ndi {"op":"reset"})", R"(bluetooth {"t":"hello"})"}},
        {R"({"t":"ndi","op":"open","id":2})", {R"(ndi {"id":2,"op":"open","t":"ndi"})"}},
        {R"({"t":"update","url":"https://evil.example/x.exe"})", {"update"}},
        {R"({"t":"prompt","prompt":"p1","devices":[]})", {R"(prompt {"devices":[],"prompt":"p1","t":"prompt"})"}},
        {R"({"t":"Prompt","prompt":"p1"})", {R"(bluetooth {"prompt":"p1","t":"Prompt"})"}},
        {R"({"t":"log","text":"hi"})", {}},
        {R"({"t":"open","url":"https://example.com/a b?q=1#f"})", {"open https://example.com/a%20b?q=1#f"}},
        {R"({"t":"open","url":"http://example.com/"})", {"open http://example.com/"}},
        {R"({"t":"open","url":"HTTPS://example.com/"})", {"open https://example.com/"}},
        {R"({"t":"open","url":"mailto:someone@example.com"})", {"open mailto:someone@example.com"}},
        {R"j({"t":"open","url":"javascript:alert(1)"})j", {}},
        {R"({"t":"open","url":"file:///etc/passwd"})", {}},
        {R"({"t":"open","url":"/relative/path"})", {}},
        {R"({"t":"open","url":"example.com"})", {}},
        {R"({"t":"open","url":""})", {}},
        {R"({"t":"open","url":5})", {}},
        {R"({"t":"open"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        inboundFixture f;
        f.bridge.onMessage(c.text, "https://vantrel.app/");
        EXPECT_EQ(f.events, c.events);
    }
}

TEST(PageBridgeInbound, LogKeepsThePageTextOnOneLine) {
    LogCapture log;
    inboundFixture f;
    const std::string page = "https://vantrel.app/";
    f.bridge.onMessage(R"({"t":"log","text":"started"})", page);
    f.bridge.onMessage(R"({"t":"log","text":"one\n2026/01/01 00:00:00 forged\r\nline"})", page);
    f.bridge.onMessage(R"({"t":"log"})", page);
    f.bridge.onMessage(R"({"t":"log","text":7})", page);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"page: started",
                                                      "page: one 2026/01/01 00:00:00 forged  line",
                                                      "page: ", "page: "}));
    EXPECT_TRUE(f.events.empty());
}

namespace {

std::string pageLog(int n) { return R"({"t":"log","text":"line )" + std::to_string(n) + R"("})"; }

// The count N of "page: N lines dropped" (or "line"), or -1 for another line.
long droppedIn(const std::string& line) {
    long n = -1;
    char word[8] = {};
    if (std::sscanf(line.c_str(), "page: %ld %7s dropped", &n, word) != 2) return -1;
    return line == "page: " + std::to_string(n) + " " + word + " dropped" ? n : -1;
}

}  // namespace

// The page's lines pass at 20 a second with bursts of 40; what is dropped is
// counted in one line before the next one let through, at most once per 10 s,
// and when the document goes.
TEST(PageBridgeInbound, PageLinesAreRateLimitedAndTheDroppedCounted) {
    using namespace std::chrono_literals;
    LogCapture log;
    inboundFixture f;
    const std::string page = "https://vantrel.app/";
    int sent = 0;
    auto post = [&](int n) {
        for (int i = 0; i < n; ++i) f.bridge.onMessage(pageLog(sent++), page);
    };
    post(100);  // one burst: 40 pass
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines.front(), "page: line 0");
    EXPECT_EQ(lines.back(), "page: line 39");

    f.clock += 500ms;  // room for 10 more
    post(20);
    lines = log.lines();
    ASSERT_EQ(lines.size(), 40u + 1 + 10);
    EXPECT_EQ(lines[40], "page: 60 lines dropped");
    EXPECT_EQ(lines[41], "page: line 100");
    EXPECT_EQ(lines[50], "page: line 109");

    f.clock += 5s;  // the 10 dropped since wait for the next report
    post(1);
    lines = log.lines();
    ASSERT_EQ(lines.size(), 52u);
    EXPECT_EQ(lines.back(), "page: line 120");

    f.clock += 6s;
    post(1);
    lines = log.lines();
    ASSERT_EQ(lines.size(), 54u);
    EXPECT_EQ(lines[52], "page: 10 lines dropped");
    EXPECT_EQ(lines[53], "page: line 121");

    // A new document: what its predecessor had dropped is said before it begins.
    post(50);
    f.bridge.documentCommitted();
    lines = log.lines();
    EXPECT_EQ(lines.back(), "page: 11 lines dropped");
}

// A page that logs from every animation frame (60 a second) for a minute: about
// 20 lines a second reach the log, and every line the page sent is either there
// or counted as dropped.
TEST(PageBridgeInbound, ASteadyFloodIsHeldToTheRateAndAccountedFor) {
    using namespace std::chrono_literals;
    LogCapture log;
    inboundFixture f;
    constexpr int seconds = 60, perSecond = 60;
    for (int i = 0; i < seconds * perSecond; ++i) {
        f.bridge.onMessage(pageLog(i), "https://vantrel.app/");
        f.clock += std::chrono::microseconds(1'000'000 / perSecond);
    }
    f.bridge.documentCommitted();
    long shown = 0, dropped = 0, reports = 0;
    for (const auto& l : log.lines()) {
        if (const long n = droppedIn(l); n >= 0) {
            dropped += n;
            ++reports;
        } else {
            ++shown;
        }
    }
    EXPECT_EQ(shown + dropped, seconds * perSecond);
    EXPECT_LE(shown, 20 * seconds + 40);
    EXPECT_GE(shown, 20 * seconds);
    EXPECT_LE(reports, seconds / 10 + 1);
}

// A page message over the limit is refused with one line, before it is read;
// from another site it is dropped without one. The web view's own refusal (it
// keeps the text in the page's process) is logged the same way.
TEST(PageBridgeInbound, OversizedMessagesAreRefusedWithOneLine) {
    LogCapture log;
    inboundFixture f;
    const std::string page = "https://vantrel.app/";
    const std::string refused = "page: a message of more than 4 MiB was refused";
    auto padded = [](const std::string& head, std::size_t size) {
        std::string text = head + R"(,"pad":")";
        text += std::string(size - text.size() - 2, 'x');
        return text + "\"}";
    };
    const std::string atLimit = padded(R"({"t":"ndi","op":"open","id":1)", PageBridge::messageBytes);
    ASSERT_EQ(atLimit.size(), PageBridge::messageBytes);
    f.bridge.onMessage(atLimit, page);
    ASSERT_EQ(f.events.size(), 1u);  // at the limit: read
    f.events.clear();

    const std::string over = padded(R"({"t":"ndi","op":"open","id":1)", PageBridge::messageBytes + 1);
    f.bridge.onMessage(over, page);
    f.bridge.onMessage(padded(R"({"t":"log","text":"x")", PageBridge::messageBytes + 1), page);
    f.bridge.onMessage(over, "https://other.app/");
    f.bridge.onRefusedMessage(page);
    f.bridge.onRefusedMessage("https://other.app/");
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, refused));
}

// A page text far longer than a line is cut at a character boundary and marked.
TEST(PageBridgeInbound, LongPageTextsAreCutToALine) {
    LogCapture log;
    inboundFixture f;
    std::string text;
    while (text.size() < 100'000) text += "\u00e9t\u00e9 ";  // two-byte characters throughout
    f.bridge.onMessage(json::encode(Message{{"t", "log"}, {"text", text}}).value(), "https://vantrel.app/");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), log::lineBytes);
    EXPECT_TRUE(lines[0].starts_with("page: \u00e9t\u00e9 "));
    const std::string mark = "\u2026 [cut; " + std::to_string(6 + text.size()) + " bytes in all]";
    ASSERT_TRUE(lines[0].ends_with(mark)) << lines[0].substr(lines[0].size() - 60);
    EXPECT_EQ(text::validPrefix(lines[0], lines[0].size()), lines[0]);  // no character split
}

namespace {

// The outbound side with a UI thread simulated by the test: wake-ups are counted,
// scripts collected.
struct outboundFixture {
    std::atomic<int> wakes{0};
    bool ready = true;
    std::vector<std::string> scripts;
    std::function<void(const std::string&)> duringScript;
    PageBridge bridge;

    outboundFixture() : bridge(mustParse("https://vantrel.app/"), hooks()) {}

    pageBridgeHooks hooks() {
        pageBridgeHooks h;
        h.wake = [this] { ++wakes; };
        h.ready = [this] { return ready; };
        h.executeScript = [this](const std::string& script) {
            scripts.push_back(script);
            if (duringScript) duringScript(script);
        };
        return h;
    }
};

Message numbered(int n) { return Message{{"t", "res"}, {"req", n}, {"ok", true}}; }

}  // namespace

TEST(PageBridgeOutbound, BurstIsOneWakeUpAndOneScriptInOrder) {
    outboundFixture f;
    for (int i = 0; i < 100; ++i) f.bridge.send(numbered(i));
    EXPECT_EQ(f.wakes, 1);
    f.bridge.flush();
    ASSERT_EQ(f.scripts.size(), 1u);
    const auto messages = delivered(f.scripts[0]);
    ASSERT_EQ(messages.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(messages[i], numbered(i));

    // Nothing queued: no script. The next send wakes the UI thread again.
    f.bridge.flush();
    EXPECT_EQ(f.scripts.size(), 1u);
    f.bridge.send(numbered(100));
    EXPECT_EQ(f.wakes, 2);
}

// With a view that says when the page has run a script, one delivery is in the
// page at a time: what is sent meanwhile waits, without further wake-ups, and
// comes whole and in order in the script the end of that delivery runs.
TEST(PageBridgeOutbound, OneDeliveryInThePageAtATime) {
    int wakes = 0;
    std::vector<std::string> scripts;
    std::vector<std::function<void()>> running;  // deliveries the page has not finished
    pageBridgeHooks h;
    h.wake = [&] { ++wakes; };
    h.ready = [] { return true; };
    h.executeScriptThen = [&](const std::string& script, std::function<void()> ran) {
        scripts.push_back(script);
        running.push_back(std::move(ran));
    };
    PageBridge bridge(mustParse("https://vantrel.app/"), h);

    bridge.send(numbered(1));
    bridge.flush();
    ASSERT_EQ(scripts.size(), 1u);
    for (int i = 2; i <= 4; ++i) bridge.send(numbered(i));
    EXPECT_EQ(wakes, 2);  // the first send, and the first after the flush
    bridge.flush();       // that wake-up, while the first delivery runs: nothing yet
    bridge.send(numbered(5));
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(scripts.size(), 1u);

    auto ran = std::move(running.back());
    running.pop_back();
    ran();  // the page has run the first script: the rest goes at once, in one script
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(delivered(scripts[1]),
              (std::vector<Message>{numbered(2), numbered(3), numbered(4), numbered(5)}));

    // The second ends with nothing queued: no script, and the next send wakes again.
    ran = std::move(running.back());
    running.pop_back();
    ran();
    EXPECT_EQ(scripts.size(), 2u);
    bridge.send(numbered(6));
    EXPECT_EQ(wakes, 3);
    bridge.flush();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(delivered(scripts[2]), std::vector<Message>{numbered(6)});
}

// A script takes no further Messages once it holds scriptBytes: a large backlog
// goes in several scripts, in order, all on one wake-up (or one after another as
// each delivery ends).
TEST(PageBridgeOutbound, LargeBacklogGoesInScriptsOfBoundedSize) {
    const std::string big(PageBridge::scriptBytes * 6 / 10, 'x');
    auto large = [&](int n) { return Message{{"t", "ndi"}, {"op", "frame"}, {"seq", n}, {"strip", big}}; };
    const std::vector<Message> first = {large(1), large(2)}, second = {large(3)};

    outboundFixture f;
    for (int i = 1; i <= 3; ++i) f.bridge.send(large(i));
    f.bridge.flush();
    ASSERT_EQ(f.scripts.size(), 2u);
    EXPECT_EQ(delivered(f.scripts[0]), first);
    EXPECT_EQ(delivered(f.scripts[1]), second);
    EXPECT_EQ(f.wakes, 1);

    std::vector<std::string> scripts;
    std::function<void()> running;
    pageBridgeHooks h;
    int wakes = 0;
    h.wake = [&] { ++wakes; };
    h.ready = [] { return true; };
    h.executeScriptThen = [&](const std::string& script, std::function<void()> ran) {
        scripts.push_back(script);
        running = std::move(ran);
    };
    PageBridge bridge(mustParse("https://vantrel.app/"), h);
    for (int i = 1; i <= 3; ++i) bridge.send(large(i));
    bridge.flush();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(delivered(scripts[0]), first);
    std::exchange(running, nullptr)();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(delivered(scripts[1]), second);
    std::exchange(running, nullptr)();
    EXPECT_EQ(scripts.size(), 2u);
    EXPECT_EQ(wakes, 1);
}

TEST(PageBridgeOutbound, ScriptIsExactAndSafeInsideThePage) {
    EXPECT_EQ(deliveryScript({R"({"a":1})", R"({"b":2})"}),
              R"(window.__dizodi && JSON.parse('[{"a":1},{"b":2}]').forEach(m => __dizodi.receive(m)))");
    EXPECT_EQ(deliveryScript({R"({"a":1})"}),
              R"(window.__dizodi && JSON.parse('[{"a":1}]').forEach(m => __dizodi.receive(m)))");
    // Whatever a text holds, it stays inside the script string.
    EXPECT_EQ(deliveryScript({"{\"a\":\"'\\\\\"}", "\n\r\u2028\u2029\u2019"}),
              "window.__dizodi && JSON.parse('[{\"a\":\"\\'\\\\\\\\\"},\\n\\r\\u2028\\u2029\u2019]')"
              ".forEach(m => __dizodi.receive(m))");

    outboundFixture f;
    const Message hostile = {{"t", "adv"}, {"name", "</script>\u2028'\"\\\n');alert(1)//"}};
    f.bridge.send(hostile);
    f.bridge.send(numbered(1));
    f.bridge.flush();
    ASSERT_EQ(f.scripts.size(), 1u);
    EXPECT_EQ(f.scripts[0].find("</script>"), std::string::npos);
    EXPECT_EQ(f.scripts[0].find("\u2028"), std::string::npos);
    EXPECT_EQ(delivered(f.scripts[0]), (std::vector<Message>{hostile, numbered(1)}));
}

// With deliverThen, a batch is the JSON text of an array of the Messages, nothing
// quoted; otherwise as with scripts: one delivery at a time, in order, bounded.
TEST(PageBridgeOutbound, BatchesAsJsonTextOneAtATimeAndBounded) {
    int wakes = 0;
    std::vector<std::string> batches;
    std::function<void()> running;
    pageBridgeHooks h;
    h.wake = [&] { ++wakes; };
    h.ready = [] { return true; };
    h.deliverThen = [&](std::string batch, std::function<void()> ran) {
        batches.push_back(std::move(batch));
        running = std::move(ran);
    };
    PageBridge bridge(mustParse("https://vantrel.app/"), h);
    auto messagesOf = [](const std::string& batch) {
        auto decoded = json::decode(batch);
        EXPECT_TRUE(decoded && decoded->is_array()) << batch.substr(0, 200);
        return decoded && decoded->is_array() ? decoded->get<std::vector<Message>>() : std::vector<Message>{};
    };

    const Message hostile = {{"t", "adv"}, {"name", "</script>\u2028'\"\\\n');alert(1)//"}};
    bridge.send(hostile);
    bridge.send(numbered(1));
    bridge.flush();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].find("\\'"), std::string::npos);  // no script quoting
    EXPECT_EQ(messagesOf(batches[0]), (std::vector<Message>{hostile, numbered(1)}));

    // Sent while that delivery is in the page: they wait, and go in batches that
    // take no further Messages past scriptBytes.
    const std::string big(PageBridge::scriptBytes * 6 / 10, 'x');
    auto large = [&](int n) { return Message{{"t", "ndi"}, {"op", "frame"}, {"seq", n}, {"strip", big}}; };
    for (int i = 1; i <= 3; ++i) bridge.send(large(i));
    bridge.flush();
    EXPECT_EQ(batches.size(), 1u);
    std::exchange(running, nullptr)();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(messagesOf(batches[1]), (std::vector<Message>{large(1), large(2)}));
    std::exchange(running, nullptr)();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(messagesOf(batches[2]), std::vector<Message>{large(3)});
    std::exchange(running, nullptr)();
    EXPECT_EQ(batches.size(), 3u);
    EXPECT_EQ(wakes, 2);

    // Dropped, as scripts are, when the document has not said "hello".
    bridge.documentCommitted();
    bridge.send(numbered(2));
    bridge.flush();
    EXPECT_EQ(batches.size(), 3u);
}

TEST(PageBridgeOutbound, SendDuringFlushComesWithTheNextWakeUp) {
    outboundFixture f;
    bool sentInside = false;
    f.duringScript = [&](const std::string&) {
        if (sentInside) return;
        sentInside = true;
        f.bridge.send(numbered(2));  // the bridge lock must not be held here
    };
    f.bridge.send(numbered(1));
    f.bridge.flush();
    EXPECT_EQ(f.wakes, 2);
    f.bridge.flush();
    ASSERT_EQ(f.scripts.size(), 2u);
    EXPECT_EQ(delivered(f.scripts[0]), std::vector<Message>{numbered(1)});
    EXPECT_EQ(delivered(f.scripts[1]), std::vector<Message>{numbered(2)});
}

TEST(PageBridgeOutbound, UnencodableMessagesAreDropped) {
    outboundFixture f;
    f.bridge.send(Message{{"t", "res"}, {"value", std::numeric_limits<double>::quiet_NaN()}});
    f.bridge.send(Message{{"t", "res"}, {"list", {1.0, std::numeric_limits<double>::infinity()}}});
    EXPECT_EQ(f.wakes, 0);
    f.bridge.flush();
    EXPECT_TRUE(f.scripts.empty());

    f.bridge.send(numbered(1));
    f.bridge.send(Message{{"t", "res"}, {"value", -std::numeric_limits<double>::infinity()}});
    f.bridge.send(numbered(2));
    f.bridge.flush();
    ASSERT_EQ(f.scripts.size(), 1u);
    EXPECT_EQ(delivered(f.scripts[0]), (std::vector<Message>{numbered(1), numbered(2)}));
}

TEST(PageBridgeOutbound, BatchBeforeTheViewIsReadyIsDropped) {
    outboundFixture f;
    f.ready = false;
    for (int i = 0; i < 3; ++i) f.bridge.send(numbered(i));
    f.bridge.flush();
    EXPECT_TRUE(f.scripts.empty());

    f.ready = true;
    f.bridge.flush();
    EXPECT_TRUE(f.scripts.empty());  // the batch is gone, not held back
    f.bridge.send(numbered(3));
    EXPECT_EQ(f.wakes, 2);  // the drop cleared the pending flag
    f.bridge.flush();
    ASSERT_EQ(f.scripts.size(), 1u);
    EXPECT_EQ(delivered(f.scripts[0]), std::vector<Message>{numbered(3)});
}

TEST(PageBridgeOutbound, ManyThreadsArriveCompleteAndInPerThreadOrder) {
    constexpr int threads = 4, perThread = 2500;
    std::mutex mu;
    std::condition_variable cv;
    int posted = 0;  // wake-ups not yet handled by the UI thread
    int totalWakes = 0;
    std::vector<Message> received;

    pageBridgeHooks h;
    h.wake = [&] {
        std::lock_guard lock(mu);
        ++posted;
        ++totalWakes;
        cv.notify_all();
    };
    h.ready = [] { return true; };
    h.executeScript = [&](const std::string& script) {
        for (auto& m : delivered(script)) received.push_back(std::move(m));
    };
    PageBridge bridge(mustParse("https://vantrel.app/"), h);

    std::atomic<bool> sendersDone{false};
    std::thread ui([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::unique_lock lock(mu);
            if (!cv.wait_until(lock, deadline, [&] { return posted > 0 || sendersDone.load(); })) return;
            if (posted == 0) return;  // senders finished and every wake-up was handled
            --posted;
            lock.unlock();
            bridge.flush();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) bridge.send(Message{{"t", "adv"}, {"thread", t}, {"n", i}});
        });
    for (auto& s : senders) s.join();
    {
        std::lock_guard lock(mu);
        sendersDone = true;
        cv.notify_all();
    }
    ui.join();

    ASSERT_EQ(received.size(), std::size_t{threads * perThread});
    std::map<int, int> next;
    for (const auto& m : received) {
        const int t = m["thread"].get<int>();
        ASSERT_EQ(m["n"].get<int>(), next[t]) << "thread " << t;
        ++next[t];
    }
    EXPECT_LE(totalWakes, threads * perThread);
}

namespace {

// Both sides of the bridge, with a Bluetooth bridge that answers "hello" with
// "state" at once, as the real one does, and a page at the page's address.
struct pageFixture {
    static constexpr const char* source = "https://vantrel.app/";
    int wakes = 0;
    std::vector<std::string> scripts;
    PageBridge bridge;

    pageFixture() : bridge(mustParse(source), hooks()) {}

    pageBridgeHooks hooks() {
        pageBridgeHooks h;
        h.wake = [this] { ++wakes; };
        h.ready = [] { return true; };
        h.executeScript = [this](const std::string& script) { scripts.push_back(script); };
        h.bluetooth = [this](const Message& m) {
            if (json::text(m, "t") == "hello") bridge.send(Message{{"t", "state"}, {"state", "on"}});
        };
        return h;
    }

    void hello() { bridge.onMessage(R"({"t":"hello"})", source); }

    std::vector<Message> all() const {
        std::vector<Message> out;
        for (const auto& s : scripts)
            for (auto& m : delivered(s)) out.push_back(std::move(m));
        return out;
    }
};

}  // namespace

// Request numbers start at 1 in every document: an answer meant for the old
// page must never reach the next one, whenever its wake-up comes.
TEST(PageBridgeDocuments, AnswersForThePreviousPageNeverReachTheNext) {
    const Message state = {{"t", "state"}, {"state", "on"}};
    struct step {
        const char* name;
        bool flushBeforeHello;  // the old answer's wake-up comes between commit and "hello"
    };
    for (const step& c : {step{"flushed before hello", true}, step{"flushed after hello", false}}) {
        SCOPED_TRACE(c.name);
        pageFixture f;
        f.bridge.documentCommitted();
        f.hello();
        f.bridge.flush();
        ASSERT_EQ(f.all(), std::vector<Message>{state});

        // The first page asks; its answer is queued as the next document commits.
        f.bridge.send(numbered(1));
        f.bridge.documentCommitted();
        if (c.flushBeforeHello) f.bridge.flush();
        EXPECT_EQ(f.all(), std::vector<Message>{state});

        // The new page's own traffic starts with the answer to its "hello".
        f.hello();
        f.bridge.send(numbered(1));
        f.bridge.flush();
        EXPECT_EQ(f.all(), (std::vector<Message>{state, state, numbered(1)}));
    }
}

// Until its "hello" has been handled a document gets nothing, even what is sent
// after it committed (a task of the old page that finishes late); a "hello"
// from a document on another site opens nothing.
TEST(PageBridgeDocuments, NothingIsDeliveredBeforeTheDocumentsHello) {
    pageFixture f;
    f.bridge.documentCommitted();
    f.bridge.send(numbered(7));
    f.bridge.flush();
    f.bridge.onMessage(R"({"t":"hello"})", "https://elsewhere.example/");
    f.bridge.send(numbered(8));
    f.bridge.flush();
    EXPECT_TRUE(f.scripts.empty());

    // Answers queued before the "hello" are dropped with it.
    f.bridge.send(numbered(9));
    f.hello();
    f.bridge.flush();
    EXPECT_EQ(f.all(), (std::vector<Message>{Message{{"t", "state"}, {"state", "on"}}}));
    EXPECT_GE(f.wakes, 1);
}
