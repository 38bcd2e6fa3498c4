// The update manifest reader and the version comparison on any text. The whole
// input is read as a manifest; split at its first two newlines it is also three
// version texts, whose comparison must be a strict order on zero-padded numbers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/version.h"

using namespace vantrel::update;

namespace {

void checkOrder(std::string_view a, std::string_view b, std::string_view c) {
    if (newerVersion(a, a)) std::abort();                              // irreflexive
    if (newerVersion(a, b) && newerVersion(b, a)) std::abort();        // asymmetric
    if (newerVersion(a, b) && newerVersion(b, c) && !newerVersion(a, c)) std::abort();  // transitive
    // A trailing ".0" part changes nothing.
    const std::string padded = std::string(a) + ".0";
    if (newerVersion(padded, a) || newerVersion(a, padded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto offer = readManifest(text)) {
        (void)validFileName(offer->file);
        (void)newerVersion(offer->version, "1.0");
        checkOrder(offer->version, "1.0", "0.9");
    }
    (void)readManifest(text, "x86_64");  // with a processor's member looked for first

    std::string_view rest = text;
    std::string_view parts[3];
    for (auto& part : parts) {
        const auto nl = rest.find('\n');
        part = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    checkOrder(parts[0], parts[1], parts[2]);
    checkOrder(parts[2], parts[1], parts[0]);
    return 0;
}
