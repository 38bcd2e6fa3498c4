// The simulated adapter's advertisement flood, which the load tests drive.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "ble/simulated_adapter.h"
#include "test_support.h"

namespace vantrel::ble {
namespace {

using namespace std::chrono_literals;
using testsupport::recorder;

constexpr Address floodBase = 0xF10000000000ULL;

std::set<Address> floodDevices(const std::vector<advertisement>& heard) {
    std::set<Address> seen;
    for (const auto& adv : heard)
        if (adv.address >= floodBase) seen.insert(adv.address);
    return seen;
}

TEST(SimulatedAdapterFlood, DevicesAdvertiseInTurnWhileTheScanRunsUntilTurnedOff) {
    SimulatedAdapter adapter;
    ASSERT_TRUE(adapter.enable());
    // Set before the scan: it starts with the scan.
    ASSERT_TRUE(adapter.control("flood 5 2000"));
    recorder<advertisement> heard;
    auto done = std::async(std::launch::async,
                           [&] { return adapter.scan([&](const advertisement& a) { heard.add(a); }); });
    ASSERT_TRUE(heard.waitFor([](const auto& a) { return floodDevices(a).size() == 5; }));
    for (const auto& adv : heard.snapshot()) {
        if (adv.address < floodBase) continue;
        EXPECT_LT(adv.address, floodBase + 5);
        EXPECT_EQ(adv.name, "Flood " + std::to_string(adv.address - floodBase));
        EXPECT_LT(adv.rssi, 0);
    }

    // Off: only the gimbals are heard after it.
    ASSERT_TRUE(adapter.control("flood off"));
    // Callbacks come one task at a time from the adapter's thread: once a gimbal is
    // heard after this, a flood tick that was under way has ended.
    heard.clear();
    ASSERT_TRUE(heard.waitFor([](const auto& a) { return !a.empty() && a.back().address < floodBase; }));
    heard.clear();
    ASSERT_TRUE(heard.waitFor([](const auto& a) { return a.size() >= 6; }));  // two rounds of gimbals
    EXPECT_TRUE(floodDevices(heard.snapshot()).empty());

    // Turned on while the scan runs, with another count.
    ASSERT_TRUE(adapter.control("flood 2 500"));
    ASSERT_TRUE(heard.waitFor([](const auto& a) { return floodDevices(a).size() == 2; }));
    ASSERT_TRUE(adapter.stopScan());
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(SimulatedAdapterFlood, MalformedLinesAreRefused) {
    SimulatedAdapter adapter;
    for (const char* line : {"flood", "flood 5", "flood 0 100", "flood 5 0", "flood -1 10", "flood 5 10 x",
                             "flood five 10", "flood 2000000 10", "flood 5 2000000"})
        EXPECT_FALSE(adapter.control(line)) << line;
    EXPECT_TRUE(adapter.control("flood 200 1000"));
    EXPECT_TRUE(adapter.control("flood off"));
}

}  // namespace
}  // namespace vantrel::ble
