#include "main/crash_back_off.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace vantrel;
using namespace std::chrono_literals;

namespace {

struct end {
    std::chrono::milliseconds at;  // after the start of the run
    int inARow;
    std::chrono::milliseconds delay;
    bool offline;
};

void play(const std::vector<end>& ends) {
    crashBackOff backOff;
    const auto start = crashBackOff::clock::now();
    for (const auto& e : ends) {
        SCOPED_TRACE("end at " + std::to_string(e.at.count()) + " ms");
        const auto d = backOff.ended(start + e.at);
        EXPECT_EQ(d.inARow, e.inARow);
        EXPECT_EQ(d.delay, e.delay);
        EXPECT_EQ(d.showOffline, e.offline);
    }
}

}  // namespace

// A page whose process ends at every load, each time just after the reload.
TEST(CrashBackOff, EndsInARowDoubleTheWaitToAMinuteAndShowTheOfflinePageFromTheThird) {
    std::vector<end> ends;
    std::chrono::milliseconds at{0};
    const std::chrono::milliseconds delays[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
    int n = 0;
    for (const auto delay : delays) {
        ++n;
        ends.push_back({at, n, delay, n >= 3});
        at += delay + 500ms;  // loaded again, ended half a second later
    }
    play(ends);
}

TEST(CrashBackOff, APageThatStayedUpAMinuteStartsANewRow) {
    play({
        {0s, 1, 1s, false},
        {2s, 2, 2s, false},
        {5s, 3, 4s, true},
        // Loaded again at 9 s: up 59.9 s is still the same row.
        {9s + 59900ms, 4, 8s, true},
        // Loaded again at 76.9 s and up a whole minute.
        {136900ms, 1, 1s, false},
        {138s, 2, 2s, false},
    });
}

// Ends that come while a reload is still waiting (the engine reports each
// process it loses) count as ends in a row.
TEST(CrashBackOff, EndsBeforeTheReloadStillCount) {
    play({{0s, 1, 1s, false}, {100ms, 2, 2s, false}, {200ms, 3, 4s, true}});
}
