#include "main/page_bridge.h"

#include <optional>
#include <utility>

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

}  // namespace

PageBridge::PageBridge(url page, pageBridgeHooks hooks)
    : page_(std::move(page)), hooks_(std::move(hooks)) {}

void PageBridge::onMessage(std::string_view text, std::string_view source) {
    const auto from = parseUrl(source);
    if (!from || from->scheme != page_.scheme) return;
    if (!sameHost(from->hostWithPort(), page_.hostWithPort())) return;

    auto decoded = json::decode(text);
    if (!decoded) return;
    if (decoded->is_null()) {
        decoded = nlohmann::json::object();
    } else if (!decoded->is_object()) {
        return;
    }
    dispatch(std::move(*decoded));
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
        log::line("page: " + oneLine(json::text(message, "text")));
    } else if (kind == "ndi") {
        if (hooks_.ndi) hooks_.ndi(std::move(message));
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
    bool wasPending;
    {
        std::lock_guard lock(mu_);
        outbound_.push_back(std::move(*text));
        wasPending = pending_;
        pending_ = true;
    }
    if (!wasPending && hooks_.wake) hooks_.wake();
}

void PageBridge::flush() {
    std::vector<std::string> batch;
    bool awaitingHello;
    {
        std::lock_guard lock(mu_);
        batch.swap(outbound_);
        pending_ = false;
        awaitingHello = awaitingHello_;
    }
    if (batch.empty() || awaitingHello) return;
    if (!hooks_.ready || !hooks_.ready() || !hooks_.executeScript) return;
    hooks_.executeScript(deliveryScript(batch));
}

void PageBridge::documentCommitted() {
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

std::string deliveryScript(const std::vector<std::string>& batch) {
    static constexpr std::string_view head = "window.__dizodi && [";
    static constexpr std::string_view tail = "].forEach(m => __dizodi.receive(m))";
    std::size_t size = head.size() + tail.size() + batch.size();
    for (const auto& text : batch) size += text.size();
    std::string script;
    script.reserve(size);
    script.append(head);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) script += ',';
        script.append(batch[i]);
    }
    script.append(tail);
    return script;
}

}  // namespace vantrel
