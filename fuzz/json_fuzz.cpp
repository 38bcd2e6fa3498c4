// The JSON conventions on any text: decoding never crashes, and whatever decodes
// and writes comes back the same value, written the same way again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = json::decode(text);
    if (!decoded) return 0;

    // The Message readers on every member name the value has, and on the kind.
    if (decoded->is_object()) {
        for (const auto& [key, value] : decoded->items()) {
            (void)json::field(*decoded, key);
            (void)json::text(*decoded, key);
            (void)json::boolean(*decoded, key);
            (void)json::number(*decoded, key);
            (void)json::integer(*decoded, key);
        }
        (void)json::integer(*decoded, "req");
        (void)json::field(*decoded, "T");
    }

    auto written = json::encode(*decoded);
    if (!written) return 0;  // a number beyond double's range: refused, not written
    auto again = json::decode(*written);
    if (!again || *again != *decoded) std::abort();
    auto rewritten = json::encode(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    // The escapes that keep the text inert inside a page.
    for (const char c : *written)
        if (c == '<' || c == '>' || c == '&') std::abort();
    if (written->find("\xE2\x80\xA8") != std::string::npos || written->find("\xE2\x80\xA9") != std::string::npos)
        std::abort();
    return 0;
}
