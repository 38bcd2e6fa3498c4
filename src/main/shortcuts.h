#pragma once
// The window's keys and mouse buttons, as a browser window has them, and the zoom
// steps. Plain code: keys are X keysyms (what GDK's keyvals are), so the table can
// be tested without a display.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantrel {

enum class command {
    zoomIn,
    zoomOut,
    zoomReset,
    reload,
    reloadBypassingCache,
    back,
    forward,
    find,
    findNext,
    findPrevious,
    closeFind,
    print,
    inspector,
};

struct keyPress {
    std::uint32_t key = 0;  // keysym
    bool control = false;
    bool shift = false;
    bool alt = false;
};

// Where the key was pressed: in the find bar's entry, Enter and Escape belong to
// the bar; elsewhere they are the page's. Alt+Left and Alt+Right count only in
// the bar: the page's come through the view (onHistoryKey).
enum class keyPlace { page, findBar };

// The command for a key the page did not keep, or nothing.
std::optional<command> commandForKey(const keyPress& key, keyPlace place = keyPlace::page);
// The mouse's back (8) and forward (9) buttons.
std::optional<command> commandForButton(unsigned button);

// Zoom levels, 1.0 is 100 %.
std::span<const double> zoomSteps();
// The next step above (below) the level, or the largest (smallest) step.
double zoomedIn(double level);
double zoomedOut(double level);
// The step nearest to a level read from a file; 1.0 for anything not a finite
// number between the smallest and the largest step.
double nearestZoomStep(double level);

// What the find bar says: "2 of 5", "No match", nothing for an empty search.
std::string matchText(bool searching, unsigned current, unsigned count);

// The current match as the user steps through them: which of count matches the
// view has selected, from 1, wrapping around as the view does.
struct findPosition {
    unsigned current = 0;
    unsigned count = 0;

    // A new search (a changed text) found count matches; the first is selected.
    void found(unsigned matches);
    void next();
    void previous();
};

}  // namespace vantrel
