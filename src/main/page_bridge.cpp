#include "main/page_bridge.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"

namespace vantrel {
namespace {

// The page's text goes into one log record; a line break in it would let the page
// write lines that look like the application's own.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

bool openable(const std::string& scheme) {
    return scheme == "https" || scheme == "http" || scheme == "mailto";
}

constexpr std::string_view deliveryHead = "window.__dizodi && JSON.parse('[";
constexpr std::string_view deliveryTail = "]').forEach(m => __dizodi.receive(m))";

// What needs a backslash inside a single-quoted script string. The application's
// JSON has none of these but backslashes (and quotes inside texts); the others
// are escaped so that no text at all can end the string or the line.
bool needsQuoting(std::string_view text) {
    return ascii::containsAnyOf(text, "\\'\n\r\xE2");
}

}  // namespace

PageBridge::PageBridge(url page, pageBridgeHooks hooks)
    : page_(std::move(page)), hooks_(std::move(hooks)), asText_(static_cast<bool>(hooks_.deliverThen)) {}

bool PageBridge::fromPage(std::string_view source) const {
    const auto from = parseUrl(source);
    return from && from->scheme == page_.scheme && sameHost(from->hostWithPort(), page_.hostWithPort());
}

void PageBridge::onMessage(std::string_view text, std::string_view source) {
    if (!fromPage(source)) return;
    if (text.size() > messageBytes) {
        refuse();
        return;
    }

    auto decoded = json::decode(text);
    if (!decoded) return;
    if (decoded->is_null()) {
        decoded = nlohmann::json::object();
    } else if (!decoded->is_object()) {
        return;
    }
    dispatch(std::move(*decoded));
}

void PageBridge::onRefusedMessage(std::string_view source) {
    if (fromPage(source)) refuse();
}

void PageBridge::refuse() {
    pageLine("page: a message of more than " + std::to_string(messageBytes >> 20) + " MiB was refused");
}

void PageBridge::pageLine(const std::string& text) {
    const auto now = hooks_.now ? hooks_.now() : std::chrono::steady_clock::now();
    if (!pageLines_.allow(now)) {
        ++droppedLines_;
        return;
    }
    if (droppedLines_ && (!lastDropReport_ || now - *lastDropReport_ >= dropReportPeriod)) {
        reportDropped();
        lastDropReport_ = now;
    }
    log::line(text);
}

void PageBridge::reportDropped() {
    if (!droppedLines_) return;
    log::line("page: " + std::to_string(droppedLines_) + (droppedLines_ == 1 ? " line" : " lines") + " dropped");
    droppedLines_ = 0;
}

void PageBridge::dispatch(Message message) {
    // "t" names the kind only when it is a string; letter case counts.
    std::optional<std::string> kind;
    if (const auto t = message.find("t"); t != message.end() && t->is_string())
        kind = t->get<std::string>();

    if (kind == "open") {
        const auto target = parseUrl(json::text(message, "url"));
        if (target && openable(target->scheme) && hooks_.shellOpen) hooks_.shellOpen(target->text());
    } else if (kind == "log") {
        pageLine("page: " + oneLine(json::text(message, "text")));
    } else if (kind == "ndi") {
        if (hooks_.ndi) hooks_.ndi(std::move(message));
    } else if (kind == "prompt") {
        if (hooks_.prompt) hooks_.prompt(message);
    } else if (kind == "update") {
        if (hooks_.startUpdate) hooks_.startUpdate();
    } else if (kind == "hello") {
        // Whatever is still queued belongs to the previous page; the answers to
        // this "hello" come after it and are the first this document receives.
        {
            std::lock_guard lock(mu_);
            outbound_.clear();
            awaitingHello_ = false;
        }
        // The NDI worker stops the old page's finder and receiver before the
        // Bluetooth bridge starts its new generation.
        if (hooks_.ndi) hooks_.ndi(Message{{"op", "reset"}});
        if (hooks_.bluetooth) hooks_.bluetooth(message);
    } else {
        if (hooks_.bluetooth) hooks_.bluetooth(message);
    }
}

void PageBridge::send(const Message& message) {
    auto text = json::encode(message);
    if (!text) return;
    // Quoted here, on the sender's thread, for a script; most texts need nothing.
    if (!asText_ && needsQuoting(*text)) {
        std::string quoted;
        quoted.reserve(text->size() + text->size() / 8 + 8);
        appendQuoted(quoted, *text);
        *text = std::move(quoted);
    }
    bool wasPending;
    {
        std::lock_guard lock(mu_);
        if (outbound_.empty() || outbound_.back().size() >= scriptBytes) {
            outbound_.emplace_back(asText_ ? std::string_view("[") : deliveryHead);
        } else {
            outbound_.back() += ',';
        }
        outbound_.back().append(*text);
        wasPending = pending_;
        pending_ = true;
    }
    if (!wasPending && hooks_.wake) hooks_.wake();
}

void PageBridge::flush() {
    // The wake-up stays pending meanwhile, so senders post no further ones.
    if (delivering_) return;
    const bool oneAtATime = asText_ || static_cast<bool>(hooks_.executeScriptThen);
    const bool canRun = hooks_.ready && hooks_.ready() && (oneAtATime || hooks_.executeScript);
    std::deque<std::string> scripts;
    {
        std::lock_guard lock(mu_);
        if (awaitingHello_ || !canRun) {
            // Meant for a document that is gone, or no view to run it: dropped.
            outbound_.clear();
        } else if (oneAtATime && !outbound_.empty()) {
            scripts.push_back(std::move(outbound_.front()));
            outbound_.pop_front();
        } else {
            scripts.swap(outbound_);
        }
        // What is left goes when this delivery has ended, without a wake-up.
        pending_ = !outbound_.empty();
    }
    if (scripts.empty()) return;
    if (oneAtATime) {
        delivering_ = true;
        auto ran = [this] {
            delivering_ = false;
            flush();
        };
        if (asText_) {
            scripts.front() += ']';
            hooks_.deliverThen(std::move(scripts.front()), std::move(ran));
        } else {
            scripts.front().append(deliveryTail);
            hooks_.executeScriptThen(scripts.front(), std::move(ran));
        }
        return;
    }
    for (auto& script : scripts) {
        script.append(deliveryTail);
        hooks_.executeScript(script);
    }
}

void PageBridge::documentCommitted() {
    // The old document's dropped lines are counted before the new one's begin.
    reportDropped();
    std::lock_guard lock(mu_);
    outbound_.clear();
    awaitingHello_ = true;
}

void PageBridge::setReachable(bool reachable) {
    std::lock_guard lock(mu_);
    reachable_ = reachable;
}

bool PageBridge::reachable() {
    std::lock_guard lock(mu_);
    return reachable_;
}

void appendQuoted(std::string& out, std::string_view text) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* escape = nullptr;
        std::size_t length = 1;
        switch (c) {
            case '\\': escape = "\\\\"; break;
            case '\'': escape = "\\'"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\xE2':
                if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    escape = text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    length = 3;
                }
                break;
            default: break;
        }
        if (!escape) continue;
        out.append(text.substr(done, i - done));
        out.append(escape);
        done = i + length;
        i += length - 1;
    }
    out.append(text.substr(done));
}

std::string deliveryCall(std::string_view batch) {
    constexpr std::string_view head = "__dizodi.receiveBatch(";
    std::string script;
    script.reserve(head.size() + batch.size() + 1);
    script.append(head).append(batch) += ')';
    return script;
}

std::string deliveryScript(const std::vector<std::string>& batch) {
    std::size_t size = deliveryHead.size() + deliveryTail.size() + batch.size();
    for (const auto& text : batch) size += text.size();
    std::string script;
    script.reserve(size + size / 8);
    script.append(deliveryHead);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) script += ',';
        appendQuoted(script, batch[i]);
    }
    script.append(deliveryTail);
    return script;
}

}  // namespace vantrel
