/*
 * Chooses and checks the page URL, and fills the platform and version into the page script by
 * plain text replacement.
 */
#include "main/page_url.h"

#include "base/json.h"

namespace vantrel {

result<pageAddress> settlePageUrl(std::string_view builtIn, const char* override) {
    // The null test comes first because the override may be a null pointer.
    const std::string text = (override && *override) ? std::string(override) : std::string(builtIn);
    auto parsed = parseUrl(text);
    if (!parsed) return err("The page URL \"" + text + "\" is not a URL: " + parsed.error().text);
    if (parsed->host.empty()) return err("The page URL \"" + text + "\" names no host.");
    return pageAddress{text, std::move(*parsed)};
}

std::string pageScript(std::string_view script, std::string_view platform) {
    static constexpr std::string_view placeholder = "__ROZODI_ZUVA__";
    // Two short texts: encoding cannot fail.
    const std::string info =
        json::encode(nlohmann::json{{"platform", std::string(platform)}, {"version", std::string(appVersion)}}).value();
    std::string out;
    out.reserve(script.size() + info.size());
    std::size_t at = 0;
    // In "a=__ROZODI_ZUVA__;" the placeholder is found at 2 and is 15 long: "a=" and the info are
    // appended, at becomes 17, and the ";" is appended after the loop. Inserted text is not
    // searched again.
    for (auto found = script.find(placeholder); found != std::string_view::npos;
         found = script.find(placeholder, at)) {
        out.append(script, at, found - at);
        out.append(info);
        at = found + placeholder.size();
    }
    out.append(script, at);
    return out;
}

}  // namespace vantrel
