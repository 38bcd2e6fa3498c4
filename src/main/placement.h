#pragma once
// The window's remembered placement, kept in "window.json" in the data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace vantrel {

// Display scales a placement may be kept for (GTK's integer window scale).
inline constexpr int maxScale = 16;
// Placements "window.json" keeps, one per scale.
inline constexpr std::size_t maxPlacements = 8;

struct placement {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    bool Maximized = false;
    // The display scale the edges were taken at (they are in GTK's units, which
    // are that many pixels each); 0 when the file gave an unusable one.
    int Scale = 1;
    // The page's zoom (1 is 100 %). Read tolerantly: a file without it, or with a
    // value that is no zoom step's, keeps its placement and gets 1.
    double Zoom = 1.0;

    // 64-bit, so edges anywhere in the 32-bit range cannot overflow.
    std::int64_t width() const { return std::int64_t{Right} - Left; }
    std::int64_t height() const { return std::int64_t{Bottom} - Top; }
};

// What "window.json" holds: the placement the window was last closed with, then
// the latest one at each other display scale, most recent first, one per scale.
// A start at another scale, where the window manager may shrink a window that
// does not fit, so leaves the placement of the usual scale as it was.
using placements = std::vector<placement>;

// One record: keys match without regard to case; missing or null counts as 0/false
// (Scale: 1); any other value of the five edges and Maximized that is not a 32-bit
// integer (or, for Maximized, a boolean) makes the whole record count as absent.
// A Scale that is not an integer from 1 to maxScale gives 0.
std::optional<placement> decodePlacement(std::string_view text);
// {"Left":…,"Top":…,"Right":…,"Bottom":…,"Maximized":…,"Scale":…}, compact, in that order;
// then "Zoom" when the page is zoomed (not 100 %).
std::string encodePlacement(const placement& p);

// The whole file: the first placement is the top-level record (nothing when that
// counts as absent; its unusable Scale counts as 1), the others are the members
// of "OtherScales", an array of such records; one that is not an object, counts
// as absent, has an unusable scale or repeats an earlier scale is dropped, and
// so is anything past maxPlacements. The array is left out when empty.
std::optional<placements> decodePlacements(std::string_view text);
std::string encodePlacements(const placements& saved);

// The placement to open with at `scale`: the one kept for that scale, else the
// one the window was last closed with.
std::optional<placement> placementFor(const placements& saved, int scale);
// `saved` with `p` first, replacing the one of its scale; the others stay.
placements remember(placements saved, const placement& p);

// Reads "window.json"; placements smaller than 200 by 150 are dropped; nothing
// when it is missing, undecodable or none is left.
std::optional<placements> loadPlacements(const std::filesystem::path& file);
// The zoom "window.json" holds, also when its placement is unusable; 1 when there is none.
double loadZoom(const std::filesystem::path& file);
// Writes it whole: a temporary file beside it, flushed, then renamed over the old
// one, so an interrupted write never leaves half a file.
result<void> savePlacements(const std::filesystem::path& file, const placements& saved);

}  // namespace vantrel
