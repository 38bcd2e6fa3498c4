/*
 * Checks the rules behind the keyboard, the mouse buttons, the zoom and the find bar, without a
 * window. Keys and buttons are mapped to an optional command, empty when the press is left to the
 * page. The zoom functions move a level along a fixed list of steps, and findPosition keeps the
 * current match and the count that matchText turns into words.
 */
#include "main/shortcuts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

// Keysyms as GDK gives them.
constexpr std::uint32_t plus = 0x2b, equal = 0x3d, minus = 0x2d, zero = '0', kpAdd = 0xffab, kpSubtract = 0xffad,
                        kp0 = 0xffb0, f3 = 0xffc0, f5 = 0xffc2, f12 = 0xffc9, left = 0xff51, right = 0xff53,
                        escape = 0xff1b, enter = 0xff0d, kpEnter = 0xff8d, browserBack = 0x1008ff26;

// One bit for each modifier, so they combine with "|": ctrl | shift is 3, which press takes apart
// again.
enum mods : unsigned { none = 0, ctrl = 1, shift = 2, alt = 4 };

keyPress press(std::uint32_t key, unsigned m) {
    return keyPress{key, (m & ctrl) != 0, (m & shift) != 0, (m & alt) != 0};
}

TEST(Shortcuts, KeyTable) {
    struct keyCase {
        const char* name;
        std::uint32_t key;
        unsigned mods;
        // Where the key was pressed. Enter, Escape and Alt with an arrow give a command only in
        // the find bar.
        keyPlace place;
        std::optional<command> expected;
    };
    const auto page = keyPlace::page;
    const auto bar = keyPlace::findBar;
    // Letters come as the keysym Shift produces, so Ctrl+R is 'r' and Ctrl+Shift+R is 'R'. Extra
    // modifiers usually cancel a shortcut, as with Ctrl+F5, but plus allows Shift because many
    // layouts need it to type one. Ctrl with Alt is refused, since AltGr arrives that way while
    // typing.
    const std::vector<keyCase> cases = {
        {"Ctrl+Plus", plus, ctrl, page, command::zoomIn},
        {"Ctrl+Shift+= (a plus on many layouts)", plus, ctrl | shift, page, command::zoomIn},
        {"Ctrl+=", equal, ctrl, page, command::zoomIn},
        {"Ctrl+keypad +", kpAdd, ctrl, page, command::zoomIn},
        {"Ctrl+Minus", minus, ctrl, page, command::zoomOut},
        {"Ctrl+keypad -", kpSubtract, ctrl, page, command::zoomOut},
        {"Ctrl+0", zero, ctrl, page, command::zoomReset},
        {"Ctrl+keypad 0", kp0, ctrl, page, command::zoomReset},
        {"Plus alone is typing", plus, none, page, std::nullopt},
        {"Ctrl+Alt+Plus (AltGr)", plus, ctrl | alt, page, std::nullopt},
        {"F5", f5, none, page, command::reload},
        {"Ctrl+R", 'r', ctrl, page, command::reload},
        {"Shift+F5", f5, shift, page, command::reloadBypassingCache},
        {"Ctrl+Shift+R", 'R', ctrl | shift, page, command::reloadBypassingCache},
        {"Ctrl+F5 is not ours", f5, ctrl, page, std::nullopt},
        {"R alone is typing", 'r', none, page, std::nullopt},
        {"Ctrl+F", 'f', ctrl, page, command::find},
        {"Ctrl+G", 'g', ctrl, page, command::findNext},
        {"Ctrl+Shift+G", 'G', ctrl | shift, page, command::findPrevious},
        {"F3", f3, none, page, command::findNext},
        {"Shift+F3", f3, shift, page, command::findPrevious},
        {"Ctrl+P", 'p', ctrl, page, command::print},
        {"Ctrl+Shift+P is not ours", 'P', ctrl | shift, page, std::nullopt},
        {"F12", f12, none, page, command::inspector},
        {"Ctrl+Shift+I", 'I', ctrl | shift, page, command::inspector},
        {"Ctrl+I is the page's", 'i', ctrl, page, std::nullopt},
        {"the keyboard's Back key", browserBack, none, page, command::back},
        // The page's Alt+Left comes through the view once the page let it pass.
        {"Alt+Left in the page", left, alt, page, std::nullopt},
        {"Alt+Left in the find bar", left, alt, bar, command::back},
        {"Alt+Right in the find bar", right, alt, bar, command::forward},
        {"Ctrl+Alt+Left", left, ctrl | alt, bar, std::nullopt},
        {"Enter in the page", enter, none, page, std::nullopt},
        {"Enter in the find bar", enter, none, bar, command::findNext},
        {"keypad Enter in the find bar", kpEnter, none, bar, command::findNext},
        {"Shift+Enter in the find bar", enter, shift, bar, command::findPrevious},
        {"Ctrl+Enter in the find bar", enter, ctrl, bar, std::nullopt},
        {"Escape in the page", escape, none, page, std::nullopt},
        {"Escape in the find bar", escape, none, bar, command::closeFind},
        {"F3 in the find bar", f3, none, bar, command::findNext},
        {"Ctrl+R in the find bar", 'r', ctrl, bar, command::reload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commandForKey(press(c.key, c.mods), c.place), c.expected);
    }
}

TEST(Shortcuts, MouseButtons) {
    // Buttons 8 and 9 are the side buttons for back and forward; the neighbours 5 and 10 guard the
    // edges of the match.
    EXPECT_EQ(commandForButton(8), command::back);
    EXPECT_EQ(commandForButton(9), command::forward);
    for (unsigned other : {1u, 2u, 3u, 4u, 5u, 10u}) EXPECT_EQ(commandForButton(other), std::nullopt) << other;
}

TEST(Shortcuts, ZoomGoesThroughTheStepsAndStopsAtTheEnds) {
    const std::vector<double> expected = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
    const auto steps = zoomSteps();
    // Stops the test if the list differs, because the numbers below are counted on these 13 steps.
    ASSERT_EQ(std::vector<double>(steps.begin(), steps.end()), expected);

    double level = 1.0;
    std::vector<double> up;
    // Each press starts from the level the last one gave. Seven presses lead from 1.0 to 3.0 and
    // the eighth stays there.
    for (int i = 0; i < 8; ++i) up.push_back(level = zoomedIn(level));
    EXPECT_EQ(up, (std::vector<double>{1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.0}));
    std::vector<double> down;
    // From 3.0 it takes 12 presses to reach 0.3, hence index 11; the last two must not go lower.
    for (int i = 0; i < 14; ++i) down.push_back(level = zoomedOut(level));
    EXPECT_EQ(down.front(), 2.5);
    EXPECT_EQ(down[11], 0.3);
    EXPECT_EQ(down.back(), 0.3);

    // A level between steps (the engine's double, a hand-edited file) goes to
    // the next step in the direction asked.
    EXPECT_EQ(zoomedIn(1.0000001), 1.1);
    EXPECT_EQ(zoomedIn(1.2), 1.25);
    EXPECT_EQ(zoomedOut(1.2), 1.1);
    // Already below 0.67, so the next step down is 0.5 and not 0.67.
    EXPECT_EQ(zoomedOut(0.6699999), 0.5);
    // A level outside the list comes back to the nearer end: 0.1 goes up to 0.3, and 5.0 below
    // goes down to 3.0.
    EXPECT_EQ(zoomedIn(0.1), 0.3);
    EXPECT_EQ(zoomedOut(5.0), 3.0);
}

TEST(Shortcuts, NearestZoomStepOfAStoredLevel) {
    EXPECT_EQ(nearestZoomStep(1.25), 1.25);
    EXPECT_EQ(nearestZoomStep(0.666), 0.67);
    // 2.2 is 0.2 away from 2.0 and 0.3 away from 2.5.
    EXPECT_EQ(nearestZoomStep(2.2), 2.0);
    EXPECT_EQ(nearestZoomStep(0.3), 0.3);
    EXPECT_EQ(nearestZoomStep(3.0), 3.0);
    // Unlike a zoom press, a stored level outside the list is not moved to the nearer end: 0.2
    // gives 1.0, not 0.3. NaN belongs here too, although it compares false with any bound.
    for (double bad : {0.0, -1.0, 0.2, 3.5, 1e300, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()})
        EXPECT_EQ(nearestZoomStep(bad), 1.0) << bad;
}

TEST(Shortcuts, FindBarCountsAndSteps) {
    // With false as the first argument the text is empty; with true, a count of 0 reads as "No
    // match".
    EXPECT_EQ(matchText(false, 0, 0), "");
    EXPECT_EQ(matchText(true, 0, 0), "No match");

    findPosition position;
    // A new result starts at its first match; positions count from 1.
    position.found(3);
    EXPECT_EQ(matchText(true, position.current, position.count), "1 of 3");
    std::vector<unsigned> seen;
    // Stepping wraps round: from 1 of 3 it goes to 2, 3, 1 and 2, and the way back below starts
    // from that 2.
    for (int i = 0; i < 4; ++i) {
        position.next();
        seen.push_back(position.current);
    }
    EXPECT_EQ(seen, (std::vector<unsigned>{2, 3, 1, 2}));
    seen.clear();
    for (int i = 0; i < 3; ++i) {
        position.previous();
        seen.push_back(position.current);
    }
    EXPECT_EQ(seen, (std::vector<unsigned>{1, 3, 2}));

    // Nothing found: stepping stays at "No match".
    position.found(0);
    // With a count of 0 there is nothing to wrap round to, so neither direction may move the
    // position.
    position.next();
    position.previous();
    EXPECT_EQ(matchText(true, position.current, position.count), "No match");
    position.found(1);
    // With a single match the step back wraps onto the same one.
    position.previous();
    EXPECT_EQ(matchText(true, position.current, position.count), "1 of 1");
}

}  // namespace
