// "window.json" with any contents: the reader never crashes, what it accepts
// writes out and reads back as the same placements, and it never holds more than
// one placement per scale or more than it may keep.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/placement.h"

using namespace vantrel;

namespace {

bool same(const placement& a, const placement& b) {
    return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom &&
           a.Maximized == b.Maximized && a.Scale == b.Scale;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto p = decodePlacement(text)) {
        (void)p->width();
        (void)p->height();
        const auto back = decodePlacement(encodePlacement(*p));
        if (!back || !same(*back, *p)) std::abort();
    }
    const auto saved = decodePlacements(text);
    if (!saved) return 0;
    if (saved->empty() || saved->size() > maxPlacements) std::abort();
    for (std::size_t i = 0; i < saved->size(); ++i) {
        const int scale = (*saved)[i].Scale;
        if (scale < 1 || scale > maxScale) std::abort();
        if (std::any_of(saved->begin(), saved->begin() + static_cast<std::ptrdiff_t>(i),
                        [&](const placement& p) { return p.Scale == scale; }))
            std::abort();
    }
    const auto back = decodePlacements(encodePlacements(*saved));
    if (!back || !std::equal(back->begin(), back->end(), saved->begin(), saved->end(), same)) std::abort();
    if (const auto chosen = placementFor(*saved, 2); !chosen) std::abort();
    return 0;
}
