/*
 * Turns a key press or mouse button into a window command, and does the arithmetic for zoom steps
 * and the find counter. A key is tried against the find bar's own keys, then against keys that
 * work without Control, and last against the Control combinations; an empty optional means none of
 * them claimed it. The zoom functions share one table of levels. Only findPosition keeps state
 * between calls, as a current and count pair of the kind matchText puts into words.
 */
#include "main/shortcuts.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vantrel {
namespace {

namespace keysym {
constexpr std::uint32_t plus = 0x2b, minus = 0x2d, zero = 0x30, equal = 0x3d, underscore = 0x5f;
constexpr std::uint32_t kpAdd = 0xffab, kpSubtract = 0xffad, kp0 = 0xffb0, kpInsert = 0xff9e;
constexpr std::uint32_t f3 = 0xffc0, f5 = 0xffc2, f12 = 0xffc9;
constexpr std::uint32_t left = 0xff51, right = 0xff53, kpLeft = 0xff96, kpRight = 0xff98;
constexpr std::uint32_t escape = 0xff1b, enter = 0xff0d, kpEnter = 0xff8d, isoEnter = 0xfe34;
constexpr std::uint32_t browserBack = 0x1008ff26, browserForward = 0x1008ff27, browserReload = 0x1008ff73;
}  // namespace keysym

// Must stay in ascending order: zoomedIn and zoomedOut take the first match from either end, and
// front() and back() serve as the limits.
constexpr std::array<double, 13> steps = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// Letters come as upper case when Shift is held.
std::uint32_t lowerLatin(std::uint32_t key) { return key >= 'A' && key <= 'Z' ? key - 'A' + 'a' : key; }

// Levels that differ by less than this are the same step (the engine keeps a double).
constexpr double sameLevel = 0.001;

}  // namespace

std::optional<command> commandForKey(const keyPress& press, keyPlace place) {
    const std::uint32_t key = lowerLatin(press.key);
    const bool plain = !press.control && !press.alt;

    // Keys the bar does not claim go on to the tables below, so F3 and Control+G work from the
    // entry too.
    if (place == keyPlace::findBar && plain) {
        if (key == keysym::enter || key == keysym::kpEnter || key == keysym::isoEnter)
            return press.shift ? command::findPrevious : command::findNext;
        if (key == keysym::escape && !press.shift) return command::closeFind;
    }

    switch (key) {
        // The browser keys act whatever modifiers are held, in either place.
        case keysym::browserBack:
            return command::back;
        case keysym::browserForward:
            return command::forward;
        case keysym::browserReload:
            return command::reload;
        case keysym::f5:
            if (plain) return press.shift ? command::reloadBypassingCache : command::reload;
            return std::nullopt;
        case keysym::f3:
            if (plain) return press.shift ? command::findPrevious : command::findNext;
            return std::nullopt;
        case keysym::f12:
            if (plain && !press.shift) return command::inspector;
            return std::nullopt;
        // In the page these come from the page itself once it has let them pass
        // (the engine takes them for scrolling otherwise).
        case keysym::left:
        case keysym::kpLeft:
            if (place == keyPlace::findBar && press.alt && !press.control && !press.shift) return command::back;
            return std::nullopt;
        case keysym::right:
        case keysym::kpRight:
            if (place == keyPlace::findBar && press.alt && !press.control && !press.shift) return command::forward;
            return std::nullopt;
        default:
            break;
    }

    // The rest go with Control (and without Alt: AltGr can come as Control+Alt).
    if (!press.control || press.alt) return std::nullopt;
    switch (key) {
        // "+" needs Shift on many layouts, so Shift does not matter for zoom.
        case keysym::plus:
        // On a US layout the plus key gives equal without Shift, and the minus key gives
        // underscore with it, so both forms are listed.
        case keysym::equal:
        case keysym::kpAdd:
            return command::zoomIn;
        case keysym::minus:
        case keysym::underscore:
        case keysym::kpSubtract:
            return command::zoomOut;
        case keysym::zero:
        case keysym::kp0:
        // The keypad's 0 arrives as Insert when Num Lock is off.
        case keysym::kpInsert:
            return command::zoomReset;
        case 'r':
            // Shift+R arrives as 'R' and was lowered at the top, so one case serves both and
            // press.shift alone picks the command.
            return press.shift ? command::reloadBypassingCache : command::reload;
        case 'g':
            return press.shift ? command::findPrevious : command::findNext;
        case 'f':
            return press.shift ? std::nullopt : std::optional(command::find);
        case 'p':
            return press.shift ? std::nullopt : std::optional(command::print);
        case 'i':
            return press.shift ? std::optional(command::inspector) : std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<command> commandForButton(unsigned button) {
    if (button == 8) return command::back;
    if (button == 9) return command::forward;
    return std::nullopt;
}

std::span<const double> zoomSteps() { return steps; }

// The tolerance keeps a slightly rounded level from being sent to its own step: from 1.0999 the
// limit is 1.1009, so 1.1 is passed over and 1.25 returned.
double zoomedIn(double level) {
    for (double step : steps)
        if (step > level + sameLevel) return step;
    return steps.back();
}

double zoomedOut(double level) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        if (*it < level - sameLevel) return *it;
    return steps.front();
}

// The range test comes first, so a stray 50 gives 1.0 rather than being pulled to 3.0. Inside the
// range 1.3 gives 1.25, which is 0.05 away against 0.2 for 1.5; on an exact tie min_element keeps
// the lower step.
double nearestZoomStep(double level) {
    if (!std::isfinite(level) || level < steps.front() - sameLevel || level > steps.back() + sameLevel) return 1.0;
    return *std::ranges::min_element(steps, {}, [&](double step) { return std::abs(step - level); });
}

std::string matchText(bool searching, unsigned current, unsigned count) {
    if (!searching) return {};
    if (count == 0) return "No match";
    return std::to_string(current) + " of " + std::to_string(count);
}

void findPosition::found(unsigned matches) {
    count = matches;
    current = matches ? 1 : 0;
}

void findPosition::next() {
    // With 5 matches, 4 becomes 5 and 5 becomes 5 % 5 + 1 = 1. The test on count keeps the
    // remainder from dividing by zero.
    if (count) current = current % count + 1;
}

void findPosition::previous() {
    if (count) current = current <= 1 ? count : current - 1;
}

}  // namespace vantrel
