// The NDI receiver's metadata check on any bytes a sender puts in a metadata
// frame (a C string, so up to the first NUL): the text it keeps must be valid
// UTF-8 of at most 600 code points, unchanged by a second pass, the whole input
// when that already qualified, and must travel in a "meta" Message and back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

using namespace vantrel;

namespace {

constexpr std::size_t maxTextLength = 600;  // as the receiver

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view metadata(bytes.c_str(), std::strlen(bytes.c_str()));

    const std::string kept = text::validPrefix(metadata, maxTextLength);
    if (codePoints(kept) > maxTextLength) std::abort();
    if (text::validPrefix(kept, maxTextLength) != kept) std::abort();

    auto written = json::encode(Message{{"op", "meta"}, {"id", 1}, {"text", kept}});
    // Writing replaces invalid UTF-8, so the text comes back the same only when valid.
    if (!written) std::abort();
    auto back = json::decode(*written);
    if (!back || json::text(*back, "text") != kept) std::abort();

    // Text that was already valid and short enough is kept whole.
    auto whole = json::encode(Message{{"text", std::string(metadata)}});
    bool valid = false;
    if (whole) {
        auto wholeBack = json::decode(*whole);
        valid = wholeBack && json::text(*wholeBack, "text") == metadata;
    }
    if (valid && codePoints(metadata) <= maxTextLength && kept != metadata) std::abort();
    return 0;
}
