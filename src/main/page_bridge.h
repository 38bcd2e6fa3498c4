#pragma once
// The only channel between the page and the application.
//
// Inbound, onMessage accepts what a document on the page URL's site posts, decodes
// it and hands it to its receiver. Outbound, any thread calls send; the Messages
// queue up and one wake-up brings the UI thread to flush, which delivers the whole
// batch in one script run through window.__dizodi.receive.
//
// The batch travels as one JSON text that the page parses with JSON.parse: the web
// engine compiles a script of object literals far more slowly than it parses JSON
// (and ever more slowly per Message as the batch grows). The application hands
// the text over as the string argument of a small function (deliverThen), so the
// page never lexes it as a script literal; with the script hooks it goes quoted
// inside a script string. The senders do the encoding (and any quoting), so the
// UI thread only closes what has queued up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/rate_limit.h"
#include "base/url.h"

namespace vantrel {

// What the bridge calls; every hook is optional (an empty one does nothing).
struct pageBridgeHooks {
    std::function<void()> wake;                              // post "deliver" to the UI thread; any thread
    std::function<bool()> ready;                             // the web view can run scripts
    std::function<void(const std::string&)> executeScript;   // UI thread
    // Used instead of executeScript when given: runs the script and calls ran on
    // the UI thread once the page has run it (or cannot). The bridge then keeps one
    // delivery at a time in the page and gathers what is sent meanwhile into the
    // next: fewer, larger scripts, each with its own fixed cost in the web engine.
    std::function<void(const std::string&, std::function<void()> ran)> executeScriptThen;
    // Used instead of both script hooks when given: hands the page a batch as its
    // JSON text, "[m1,m2,…]" (nothing quoted), for deliveryCall to wrap, and
    // calls ran as executeScriptThen does; one delivery at a time likewise. The
    // page then parses the text it is given rather than compiling it as a script.
    std::function<void(std::string batch, std::function<void()> ran)> deliverThen;
    std::function<void(const std::string&)> shellOpen;       // open in the default browser
    std::function<void(const Message&)> bluetooth;           // Bluetooth::handle
    std::function<void(const Message&)> prompt;              // the app's device chooser; UI thread
    std::function<void(Message)> ndi;                        // the NDI worker's queue; may wait while full
    std::function<void()> startUpdate;
    std::function<std::chrono::steady_clock::time_point()> now;  // the steady clock when empty
};

// The script that hands deliverThen's batch to window.__dizodi.receiveBatch, which
// gives each Message to __dizodi.receive in order: "__dizodi.receiveBatch([…])".
// A script that is only a call of a named function on JSON is read by the page's
// engine with its JSON parser, not compiled; the text crosses to the page as it
// is. Where the page has no __dizodi the script fails and nothing is delivered.
std::string deliveryCall(std::string_view batch);

class PageBridge {
public:
    // A delivery script (or batch text) takes no further Messages once it is this long.
    static constexpr std::size_t scriptBytes = 1 << 20;
    // A page message longer than this is refused unread, with one log line.
    static constexpr std::size_t messageBytes = 4 << 20;
    // The page's own log lines ("log" and the refusals): this many a second on
    // average, bursts of pageLineBurst; the lines dropped beyond that are counted
    // in one "page: N lines dropped", written before the next line let through
    // (at most once per dropReportPeriod) or when the document goes.
    static constexpr double pageLinesPerSecond = 20;
    static constexpr double pageLineBurst = 40;
    static constexpr std::chrono::seconds dropReportPeriod{10};

    PageBridge(url page, pageBridgeHooks hooks);

    // A message the page posted, with the address of the document that posted it
    // (empty when it could not be read). Messages from another scheme or host, and
    // texts that are not a JSON object, are dropped without a trace. UI thread.
    // A text over messageBytes is refused before it is decoded.
    void onMessage(std::string_view text, std::string_view source);
    // A message the web view refused for its length before handing it over
    // (over messageBytes); logged like one onMessage refuses. UI thread.
    void onRefusedMessage(std::string_view source);
    // From any thread; never waits for the UI thread. The wake hook runs after the
    // bridge lock is released, only when no wake-up was already in flight.
    void send(const Message& message);
    // UI thread, on the wake-up: delivers everything queued, in order, in one
    // script run per scriptBytes. With executeScriptThen it runs one script and
    // the end of that delivery flushes again; while a delivery is still in the
    // page, it does nothing.
    void flush();
    // UI thread: a new top-level document replaced the page. What is queued was
    // meant for the old one and is dropped; the new document gets nothing until
    // its "hello" has been handled, so an answer to an old request number can
    // never settle the new page's request of the same number.
    void documentCommitted();

    // The reachability flag shares the bridge lock.
    void setReachable(bool reachable);
    bool reachable();

    const url& page() const { return page_; }

private:
    void dispatch(Message message);
    bool fromPage(std::string_view source) const;
    void refuse();
    // Logs a line of the page's making within the page's rate; UI thread.
    void pageLine(const std::string& text);
    void reportDropped();

    url page_;
    pageBridgeHooks hooks_;
    const bool asText_;      // batches go as JSON text (deliverThen), not as scripts
    std::mutex mu_;          // the bridge lock
    // The queued Messages, in send order, already as delivery scripts without their
    // tail: the head and the quoted JSON texts joined by "," (with deliverThen, "["
    // and the texts as they are). A script takes
    // further Messages until it holds scriptBytes, so that no single script holds
    // up the UI thread (or the page) for long; empty when nothing is queued.
    std::deque<std::string> outbound_;
    bool pending_ = false;   // a wake-up is in flight
    bool delivering_ = false;  // a delivery script is in the page (UI thread only)
    bool awaitingHello_ = false;        // the current document has not said "hello" yet
    bool reachable_ = false;
    // The page's log lines; UI thread only.
    rateLimit pageLines_{pageLinesPerSecond, pageLineBurst};
    std::uint64_t droppedLines_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastDropReport_;
};

// The script that delivers a batch of encoded Messages to window.__dizodi.receive:
// "window.__dizodi && JSON.parse('[m1,m2,…]').forEach(m => __dizodi.receive(m))",
// each text quoted for the inside of the script string.
std::string deliveryScript(const std::vector<std::string>& batch);

// Appends text to out as the inside of a single-quoted script string: backslash,
// quote, line breaks and the two Unicode line terminators are escaped, so nothing
// in the text can end the string.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace vantrel
