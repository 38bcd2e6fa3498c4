#pragma once
// The window's remembered placement, kept in "window.json" in the data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace vantrel {

struct placement {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    bool Maximized = false;
    // The page's zoom (1 is 100 %). Read tolerantly: a file without it, or with a
    // value that is no zoom step's, keeps its placement and gets 1.
    double Zoom = 1.0;

    // 64-bit, so edges anywhere in the 32-bit range cannot overflow.
    std::int64_t width() const { return std::int64_t{Right} - Left; }
    std::int64_t height() const { return std::int64_t{Bottom} - Top; }
};

// Keys match without regard to case; missing or null counts as 0/false; any other
// value that is not a 32-bit integer (or, for Maximized, a boolean) makes the
// whole file count as absent.
std::optional<placement> decodePlacement(std::string_view text);
// {"Left":…,"Top":…,"Right":…,"Bottom":…,"Maximized":…}, compact, in that order;
// then "Zoom" when the page is zoomed (not 100 %).
std::string encodePlacement(const placement& p);

// Reads "window.json"; nothing when it is missing, undecodable, or smaller than
// 200 by 150.
std::optional<placement> loadPlacement(const std::filesystem::path& file);
// The zoom "window.json" holds, also when its placement is unusable; 1 when there is none.
double loadZoom(const std::filesystem::path& file);
// Writes it whole: a temporary file beside it, flushed, then renamed over the old
// one, so an interrupted write never leaves half a file.
result<void> savePlacement(const std::filesystem::path& file, const placement& p);

}  // namespace vantrel
