#include "main/reachability.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "embedded/embedded.h"
#include "main/page_bridge.h"
#include "platform/http.h"

namespace vantrel {
namespace {

// Escapes for HTML text and attribute values; the same form is safe inside a
// comment, which can only end at a ">".
void appendHtml(std::string& out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

// Escapes for the inside of a quoted JavaScript string in a <script> element:
// nothing can end the string, the element, or the line. The escapes are also
// JSON's, so the literal reads the same either way.
void appendScriptString(std::string& out, std::string_view value) {
    static const char hex[] = "0123456789abcdef";
    auto unicode = [&](unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 15];
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\'' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7f) {
            unicode(c);
        } else if (c == 0xE2 && i + 2 < value.size() && value[i + 1] == '\x80' &&
                   (value[i + 2] == '\xA8' || value[i + 2] == '\xA9')) {
            unicode(value[i + 2] == '\xA8' ? 0x2028 : 0x2029);  // line terminators in scripts
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

result<void> probe(const std::string& address, std::chrono::milliseconds limit) {
    // Any status is an answer; the body of a HEAD answer is empty.
    return platform::http::exchange({"HEAD", address, limit}, {});
}

void checkHome(PageBridge& bridge, const std::function<void()>& postGoHome) {
    const auto answer = probe(bridge.page().text());
    if (!answer) log::line("site not reachable: " + answer.error().text);
    bridge.setReachable(answer.has_value());
    if (postGoHome) postGoHome();
}

std::string offlinePage(const url& page, const std::string& address, const offlineNotice& notice) {
    const std::string_view source = embedded::offlinePageSource;
    const std::string host = page.hostWithPort();
    const std::string wait = notice.wait.count() > 0 ? std::to_string(notice.wait.count()) : "";
    const std::pair<std::string_view, const std::string*> values[] = {
        {"__PAGE_URL__", &address},        {"__HOST__", &host},    {"__NOTICE_TITLE__", &notice.title},
        {"__NOTICE_TEXT__", &notice.text}, {"__WAIT_MS__", &wait},
    };

    std::string out;
    out.reserve(source.size() + 2 * (address.size() + host.size()));
    // One left-to-right pass; each value is escaped for the context it lands in,
    // which the pass tracks: a comment, a <script> element, or HTML text.
    bool inComment = false, inScript = false;
    std::size_t at = 0;
    while (at < source.size()) {
        const std::string_view rest = source.substr(at);
        if (!inComment && !inScript && rest.starts_with("<!--")) {
            inComment = true;
        } else if (inComment && rest.starts_with("-->")) {
            inComment = false;
        } else if (!inComment && rest.starts_with("<script")) {
            inScript = true;
        } else if (inScript && rest.starts_with("</script")) {
            inScript = false;
        } else if (const auto* found =
                       std::ranges::find_if(values, [&](const auto& v) { return rest.starts_with(v.first); });
                   found != std::end(values)) {
            if (inScript && !inComment)
                appendScriptString(out, *found->second);
            else
                appendHtml(out, *found->second);
            at += found->first.size();
            continue;
        }
        out += source[at++];
    }
    return out;
}

std::optional<std::string> offlinePageForFailure(const url& page, const std::string& failedAddress) {
    const auto failed = parseUrl(failedAddress);
    if (!failed || !sameSite(*failed, page)) return std::nullopt;
    return offlinePage(page, failedAddress);
}

void goHome(PageBridge& bridge, const std::string& pageUrl,
            const std::function<void(const std::string&)>& navigate,
            const std::function<void(const std::string&)>& navigateToString) {
    if (bridge.reachable()) {
        if (navigate) navigate(pageUrl);
    } else {
        if (navigateToString) navigateToString(offlinePage(bridge.page(), pageUrl));
    }
}

}  // namespace vantrel
