// "window.json" with any contents: the reader never crashes, and a placement it
// accepts writes out and reads back as the same placement.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/placement.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto p = decodePlacement(text);
    if (!p) return 0;
    (void)p->width();
    (void)p->height();
    const auto back = decodePlacement(encodePlacement(*p));
    if (!back || back->Left != p->Left || back->Top != p->Top || back->Right != p->Right ||
        back->Bottom != p->Bottom || back->Maximized != p->Maximized)
        std::abort();
    return 0;
}
