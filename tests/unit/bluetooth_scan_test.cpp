// Scanning: the one scan task, stopping, the advertisement rule and the state a
// scan shows.
#include "bluetooth_fixture.h"

#include <map>

#include "base/ids.h"

namespace vantrel::testing {
namespace {

using BluetoothScan = BluetoothTest;

const Message scanOn{{"t", "scan"}, {"on", true}};
const Message scanOff{{"t", "scan"}, {"on", false}};

Message stateMsg(const std::string& s) { return Message{{"t", "state"}, {"state", s}}; }

TEST_F(BluetoothScan, OneScanTaskForRepeatedWishesAndStopEndsIt) {
    start();
    handle(scanOn);
    ASSERT_TRUE(fake.waitFor([&] { return fake.scanActive; }));
    handle(scanOn);
    handle(Message{{"t", "scan"}, {"on", "yes"}});  // not a boolean: stop
    ASSERT_TRUE(fake.waitFor([&] { return !fake.scanActive; }));
    bt->drain();
    EXPECT_EQ(fake.scans, 1);
    EXPECT_FALSE(bt->viewForTesting().scanning);
}

// A scan that ends without an error is started again at once while the page
// still wants scanning: no pause, no log line, no state.
TEST_F(BluetoothScan, AScanEndedWithoutErrorRestartsAtOnce) {
    start();
    handle(scanOn);
    ASSERT_TRUE(fake.waitFor([&] { return fake.scanActive; }));
    ASSERT_TRUE(fake.endScan());
    ASSERT_TRUE(fake.waitFor([&] { return fake.scans == 2 && fake.scanActive; }));
    handle(scanOff);
    bt->drain();
    EXPECT_EQ(fake.scans, 2);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(BluetoothScan, StopWhileNoneRunsDoesNothing) {
    start();
    handle(scanOff);
    handle(Message{{"t", "scan"}});
    bt->drain();
    EXPECT_EQ(fake.stopScans, 0);
    EXPECT_TRUE(out.all().empty());
}

// The scan task is held before its scan (the adapter is still being enabled):
// the stop task finds no scan, retries every 100 ms and gives up after 30; the
// scan task then finds the wish gone and never scans.
TEST_F(BluetoothScan, OnAndAtOnceOffNeverScans) {
    fake.holdEnable = true;
    start();
    handle(scanOn);
    handle(scanOff);
    ASSERT_TRUE(fake.waitFor([&] { return fake.stopScans == 30; }));
    fake.releaseEnable();
    ASSERT_TRUE(fake.waitFor([&] { return fake.enables == 1; }));
    bt->waitReadyForTesting();
    {
        // The scan task ends on its own once it has seen the wish.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            if (!bt->viewForTesting().scanning) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(5ms);
        }
    }
    bt->drain();
    EXPECT_EQ(fake.scans, 0);
    EXPECT_EQ(fake.stopScans, 30);
}

TEST_F(BluetoothScan, AdvertisementsAtMostOnePer300msWithRememberedNames) {
    start(true);
    handle(scanOn);
    ASSERT_TRUE(fake.waitFor([&] { return fake.scanActive; }));

    struct row {
        std::int64_t atMs;
        ble::Address address;
        std::string name;
        std::vector<std::string> uuids;
        Message sent;  // null: dropped
    } rows[] = {
        {0, gimbal, "Gimbal", {"180d", "not a uuid"},
         {{"t", "adv"}, {"id", gimbalId}, {"name", "Gimbal"}, {"rssi", -60},
          {"uuids", {"0000180d-0000-1000-8000-00805f9b34fb"}}}},
        {100, gimbal, "Gimbal Pro", {}, nullptr},  // dropped, its name remembered
        {120, other, "", {}, {{"t", "adv"}, {"id", otherId}, {"name", ""}, {"rssi", -60}, {"uuids", Message::array()}}},
        {299, gimbal, "", {}, nullptr},
        {300, gimbal, "", {}, {{"t", "adv"}, {"id", gimbalId}, {"name", "Gimbal Pro"}, {"rssi", -60}, {"uuids", Message::array()}}},
        {599, gimbal, "", {}, nullptr},
        {600, gimbal, "", {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
         {{"t", "adv"}, {"id", gimbalId}, {"name", "Gimbal Pro"}, {"rssi", -60},
          {"uuids", {"6e400001-b5a3-f393-e0a9-e50e24dcca9e"}}}},
    };
    const std::int64_t base = clockMs;
    std::vector<Message> expected{stateMsg("on")};
    for (const auto& r : rows) {
        clockMs = base + r.atMs;
        ASSERT_TRUE(fake.advertise(ble::advertisement{r.address, -60, r.name, r.uuids}));
        if (!r.sent.is_null()) expected.push_back(r.sent);
        EXPECT_EQ(out.all(), expected) << "at " << r.atMs << " ms";
    }

    // The name outlives the page and the scan.
    handle(Message{{"t", "hello"}});
    ASSERT_TRUE(fake.waitFor([&] { return !fake.scanActive; }));
    handle(scanOn);
    ASSERT_TRUE(fake.waitFor([&] { return fake.scanActive && fake.scans == 2; }));
    clockMs = base + 5000;
    ASSERT_TRUE(fake.advertise(ble::advertisement{gimbal, -70, "", {}}));
    EXPECT_EQ(out.all().back(),
              (Message{{"t", "adv"}, {"id", gimbalId}, {"name", "Gimbal Pro"}, {"rssi", -70}, {"uuids", Message::array()}}));
}

// Manufacturer and service data reach the page as hexadecimal texts by decimal
// company identifier and by UUID text; more than a device can send is dropped.
TEST_F(BluetoothScan, AdvertisedDataAsHexByCompanyAndService) {
    start(true);
    handle(scanOn);
    ASSERT_TRUE(fake.waitFor([&] { return fake.scanActive; }));

    std::map<std::uint16_t, std::vector<std::uint8_t>> manyCompanies;
    Message firstSixteen = Message::object();
    for (std::uint16_t c = 1; c <= 20; ++c) {
        manyCompanies[c] = {static_cast<std::uint8_t>(c)};
        if (c <= 16) firstSixteen[std::to_string(c)] = hexEncode(manyCompanies[c]);
    }
    std::string longest;
    for (int i = 0; i < 251; ++i) longest += "07";
    struct row {
        const char* label;
        std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer;
        std::map<std::string, std::vector<std::uint8_t>> service;
        Message manufacturerSent;  // null: no member
        Message serviceSent;
    } rows[] = {
        {"none", {}, {}, nullptr, nullptr},
        {"both kinds", {{0x004C, {0x02, 0x15, 0xAB}}, {0xFFFF, {}}}, {{"180F", {0x64}}},
         {{"76", "0215ab"}, {"65535", ""}}, {{"0000180f-0000-1000-8000-00805f9b34fb", "64"}}},
        {"service that is no UUID", {}, {{"battery", {1}}, {"fff0", {2}}}, nullptr,
         {{"0000fff0-0000-1000-8000-00805f9b34fb", "02"}}},
        {"over-long value", {{1, std::vector<std::uint8_t>(252, 7)}, {2, std::vector<std::uint8_t>(251, 7)}}, {},
         {{"2", longest}},
         nullptr},
        {"too many entries", manyCompanies, {}, firstSixteen, nullptr},
    };
    const std::int64_t base = clockMs;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        clockMs = base + 1000 * static_cast<std::int64_t>(i);
        ASSERT_TRUE(fake.advertise(ble::advertisement{gimbal, -60, "Gimbal", {}, r.manufacturer, r.service}));
        const Message sent = out.all().back();
        EXPECT_EQ(sent.contains("manufacturerData") ? sent["manufacturerData"] : Message(nullptr), r.manufacturerSent)
            << r.label;
        EXPECT_EQ(sent.contains("serviceData") ? sent["serviceData"] : Message(nullptr), r.serviceSent) << r.label;
    }
}

// A scan that fails changes the state only within its first second; the
// system's code that the failure carries picks the state.
TEST(BluetoothScanFailure, StateFromQuickFailuresOnly) {
    using enum ble::errorKind;
    struct row {
        ble::error failure;
        std::int64_t afterMs;
        std::string state;  // empty: unchanged
    } rows[] = {
        {scanStopped(notReady, 1), 0, "off"},
        {scanStopped(failed, 5), 10, "unauthorized"},
        {scanStopped(notPermitted, 7), 10, "unauthorized"},
        {scanStopped(failed, 8), 10, "unauthorized"},
        {scanStopped(notSupported, 6), 10, "unsupported"},
        {scanStopped(failed, 9), 10, "unsupported"},
        {scanStopped(failed, 3), 10, "unknown"},
        {{failed, 2147483647, "failed to stop scanning (error code 2147483647)"}, 10, "unknown"},
        {{failed, 0, "HRESULT 0x80070015: The device is not ready."}, 10, "unknown"},
        {{failed, 0, "failed to start scanning: the adapter says error code 1"}, 10, "unknown"},
        {scanStopped(notReady, 1), 999, "off"},
        {scanStopped(notReady, 1), 1000, ""},
        {scanStopped(notReady, 1), 5000, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failure.text + " after " + std::to_string(r.afterMs) + " ms");
        harness t;
        t.start(true);
        t.handle(scanOn);
        ASSERT_TRUE(t.fake.waitFor([&] { return t.fake.scanActive; }));
        // An advertisement makes the state "on", so that every other state shows.
        ASSERT_TRUE(t.fake.advertise(ble::advertisement{gimbal, -50, "", {}}));
        t.clockMs += r.afterMs;
        ASSERT_TRUE(t.fake.failScan(r.failure));
        ASSERT_TRUE(t.fake.waitFor([&] { return !t.fake.scanActive; }));
        t.bt->drain();
        std::vector<Message> states = t.out.ofKind("state");
        std::vector<Message> expected{stateMsg("on")};
        if (!r.state.empty()) expected.push_back(stateMsg(r.state));
        EXPECT_EQ(states, expected);
        EXPECT_EQ(t.logLines(), std::vector<std::string>{"Bluetooth scan: " + r.failure.text});
    }
}

// With the radio off every scan fails at once: one "off", a log line per try,
// a try every 3 seconds, and the 1.5-second timer of each try cancelled.
TEST_F(BluetoothScan, RadioOffRetriesEveryThreeSeconds) {
    fake.scanFailsAtOnce = scanStopped(ble::errorKind::notReady, 1);
    start();
    handle(scanOn);
    ASSERT_TRUE(fake.waitFor([&] { return fake.scans == 2; }));
    handle(scanOff);
    bt->drain();
    EXPECT_EQ(out.all(), std::vector<Message>{stateMsg("off")});
    EXPECT_EQ(logLines(), std::vector<std::string>(2, "Bluetooth scan: " + fake.scanFailsAtOnce->text));
    EXPECT_EQ(bt->viewForTesting().state, "off");
}

TEST_F(BluetoothScan, AScanRunningOneAndAHalfSecondsMeansOn) {
    start();
    handle(scanOn);
    ASSERT_TRUE(out.waitKind("state"));
    EXPECT_EQ(out.all(), std::vector<Message>{stateMsg("on")});
    // A failure after that leaves the state as it is.
    ASSERT_TRUE(fake.failScan(scanStopped(ble::errorKind::notReady, 1)));
    handle(scanOff);
    bt->drain();
    EXPECT_EQ(out.all(), std::vector<Message>{stateMsg("on")});
}

}  // namespace
}  // namespace vantrel::testing
