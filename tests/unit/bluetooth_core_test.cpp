// The bridge's core: dispatch, request numbers, generations, enable failure and
// shutdown.
#include "bluetooth_fixture.h"

namespace vantrel::testing {
namespace {

using BluetoothCore = BluetoothTest;

TEST_F(BluetoothCore, RequestNumbersAreTruncatedNumbersElseZero) {
    start();
    struct row {
        Message req;  // null: no "req" member
        // The number the answer carries. Fractions are cut toward zero, so 3.7 gives 3 and -2.5
        // gives -2 rather than -3; the string "12" is not parsed and gives 0.
        std::int64_t answered;
    } rows[] = {{3.7, 3}, {-2.5, -2}, {"12", 0}, {nullptr, 0}, {true, 0}, {41, 41}};
    for (const auto& r : rows) {
        {
            // Drops the previous row's answer; otherwise waitKind would return at once and front()
            // would show the old number. The lock is needed because the bridge may send from
            // another thread.
            std::lock_guard lock(out.m);
            out.sent.clear();
        }
        // An id that is no address is refused without any device, so each row gets an answer whose
        // only varying part is its number.
        Message m{{"t", "connect"}, {"id", "not a device"}};
        if (!r.req.is_null()) m["req"] = r.req;
        handle(m);
        ASSERT_TRUE(out.waitKind("res")) << r.req.dump();
        EXPECT_EQ(out.ofKind("res").front(), failed(r.answered, "Unknown device.")) << r.req.dump();
        bt->drain();
    }
}

// Covers an unknown kind, a missing one, a kind that is not a string, messages that are no
// objects, and a kind in the wrong case. Even those with a "req" get no failure answer.
TEST_F(BluetoothCore, MessagesOfOtherKindsProduceNothing) {
    start();
    for (const char* text : {R"({"t":"bogus","req":1})", R"({"req":2,"id":"A1:B2:C3:D4:E5:F6"})",
                             R"({"t":5,"req":3})", R"(["connect"])", R"("hello")", R"({"t":"HELLO"})"})
        handle(Message::parse(text));
    bt->drain();
    EXPECT_TRUE(out.all().empty());
    EXPECT_EQ(fake.connects, 0);
}

TEST_F(BluetoothCore, EveryHelloAnswersTheStateEvenUnchanged) {
    start();
    handle(Message{{"t", "hello"}});
    handle(Message{{"t", "hello"}});
    const Message unknown{{"t", "state"}, {"state", "unknown"}};
    EXPECT_EQ(out.all(), (std::vector<Message>{unknown, unknown}));
    // Each hello begins a new generation, even when the state it reports has not changed.
    EXPECT_EQ(bt->viewForTesting().gen, 2);
}

// The radio's reports reach the page as "state" when they change it, scanning
// or not; a later "hello" is answered with the last one.
TEST_F(BluetoothCore, TheRadioStateReachesThePageAsItChanges) {
    start();
    // The fake takes radio reports only once enabling has succeeded, so without this wait the
    // first report could be refused.
    bt->waitReadyForTesting();
    handle(Message{{"t", "hello"}});
    struct row {
        ble::radioState reported;
        std::string shown;  // "": no message
    } rows[] = {
        {ble::radioState::on, "on"},       {ble::radioState::on, ""},
        {ble::radioState::off, "off"},     {ble::radioState::off, ""},
        {ble::radioState::absent, "unsupported"}, {ble::radioState::off, "off"},
        {ble::radioState::on, "on"},
    };
    // Begins with the answer to the hello above, sent before any radio report.
    std::vector<Message> expected{{{"t", "state"}, {"state", "unknown"}}};
    for (const auto& r : rows) {
        ASSERT_TRUE(fake.radio(r.reported));
        if (!r.shown.empty()) expected.push_back(Message{{"t", "state"}, {"state", r.shown}});
        // Comparing the whole list after each report catches a surplus message for a repeated
        // state. There is no wait, so the bridge must have sent its message by the time radio()
        // returns.
        EXPECT_EQ(out.all(), expected) << "after " << r.shown;
    }
    handle(Message{{"t", "hello"}});
    EXPECT_EQ(out.all().back(), (Message{{"t", "state"}, {"state", "on"}}));
}

TEST_F(BluetoothCore, HelloDropsLinksAndPendingConnectsWithoutAnswers) {
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[other] = FakeAdapter::peripheral{};
    fake.devices[other].holdConnect = true;
    start();
    connectOk(gimbalId, 1);
    handle(Message{{"t", "connect"}, {"req", 2}, {"id", otherId}});
    // The connect must have reached the adapter before the hello; if it were still queued, this
    // would be the case of the next test, where no connection is attempted.
    ASSERT_TRUE(fake.waitFor([&] { return fake.pendingConnects == 1; }));

    handle(Message{{"t", "hello"}});
    // Only now does the held connect get its device, for a page that is already gone, so the
    // bridge has to close it as well as the link made earlier.
    fake.releaseConnects();
    bt->drain();

    EXPECT_TRUE(out.answersTo(2).empty()) << "an answer of the earlier page";
    EXPECT_TRUE(out.ofKind("disconnected").empty());
    EXPECT_EQ(fake.openCount(), 0) << "both devices are disconnected again";
    EXPECT_EQ(linkCount(), 0u);
    EXPECT_EQ(ask(Message{{"t", "services"}, {"id", gimbalId}}, 3), failed(3, "GATT Server is disconnected."));
}

// A connect handled before a "hello" but still waiting for the adapter must not
// connect afterwards: its answer would be dropped and its device would sit among
// the next page's links.
TEST_F(BluetoothCore, ConnectOfAnEarlierPageStillWaitingForReadyNeverConnects) {
    fake.devices[gimbal] = gimbalPeripheral();
    // Keeps the connect waiting for the adapter until the hello has begun a new generation.
    // Releasing earlier could let the connect start while its page is still current.
    fake.holdEnable = true;
    start();
    handle(Message{{"t", "connect"}, {"req", 1}, {"id", gimbalId}});
    handle(Message{{"t", "hello"}});
    fake.releaseEnable();
    bt->drain();
    EXPECT_EQ(fake.connects, 0);
    EXPECT_TRUE(out.answersTo(1).empty());
    EXPECT_EQ(linkCount(), 0u);
}

// The error is kept apart from the stored state: hello reports "unsupported" while the state stays
// "unknown", and only the scan further down stores it.
TEST_F(BluetoothCore, EnableFailed) {
    fake.enableError = "no Bluetooth adapter";
    fake.devices[gimbal] = gimbalPeripheral();
    start();
    bt->waitReadyForTesting();
    EXPECT_EQ(logLines(), std::vector<std::string>{"Bluetooth: no Bluetooth adapter"});
    EXPECT_FALSE(fake.radio(ble::radioState::on)) << "no radio reports without an adapter";

    handle(Message{{"t", "hello"}});
    EXPECT_EQ(out.all(), (std::vector<Message>{{{"t", "state"}, {"state", "unsupported"}}}));
    EXPECT_EQ(bt->viewForTesting().state, "unknown") << "hello does not store unsupported";
    // A connect needs the adapter and so names the missing Bluetooth, while services and write
    // need a link and fail for the lack of one.
    EXPECT_EQ(ask(Message{{"t", "connect"}, {"id", gimbalId}}, 1),
              failed(1, "This computer has no Bluetooth the app can use."));
    EXPECT_EQ(ask(Message{{"t", "services"}, {"id", gimbalId}}, 2), failed(2, "GATT Server is disconnected."));
    EXPECT_EQ(ask(Message{{"t", "write"}, {"id", gimbalId}, {"svc", controlSvc}, {"chr", commandChr}}, 3),
              failed(3, "GATT Server is disconnected."));

    // A scan ends at once and stores the state.
    handle(Message{{"t", "scan"}, {"on", true}});
    // The hello's answer was the first "state", so the scan's is the second.
    ASSERT_TRUE(out.waitKind("state", 2));
    EXPECT_EQ(out.ofKind("state").back(), (Message{{"t", "state"}, {"state", "unsupported"}}));
    bt->drain();
    EXPECT_EQ(fake.scans, 0);
    const auto view = bt->viewForTesting();
    EXPECT_EQ(view.state, "unsupported");
    EXPECT_FALSE(view.scanning);
    EXPECT_EQ(fake.connects, 0);
}

// The same hello gives "unknown" while enabling is held and "unsupported" once it has failed, so
// the answer depends on what is known at that moment.
TEST_F(BluetoothCore, HelloBeforeEnableHasFinishedFindsNoError) {
    fake.enableError = "no Bluetooth adapter";
    fake.holdEnable = true;
    start();
    // Makes sure enabling has started and is held, so the first hello falls in the middle of it.
    ASSERT_TRUE(fake.waitFor([&] { return fake.enables == 1; }));
    handle(Message{{"t", "hello"}});
    fake.releaseEnable();
    bt->waitReadyForTesting();
    handle(Message{{"t", "hello"}});
    EXPECT_EQ(out.all(), (std::vector<Message>{{{"t", "state"}, {"state", "unknown"}},
                                               {{"t", "state"}, {"state", "unsupported"}}}));
}

TEST_F(BluetoothCore, ShutdownWithoutLinksReturnsAtOnce) {
    start();
    const auto began = std::chrono::steady_clock::now();
    bt->shutdown();
    // Below the one second that shutdown may wait for hanging links, so a shutdown that always
    // used up its bound would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
}

// Every link's close starts within the bound, also while earlier ones wait on
// their devices.
TEST_F(BluetoothCore, ShutdownClosesEveryLinkAtOnceAndWaitsAtMostOneSecond) {
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[other] = FakeAdapter::peripheral{};
    start();
    connectOk(gimbalId, 1);
    connectOk(otherId, 2);
    {
        std::lock_guard lock(fake.m);
        // Set after both connects, under the fake's lock because its other threads read the flag.
        // From here on, closing a device blocks until releaseAll.
        fake.hangDisconnect = true;
    }
    const auto began = std::chrono::steady_clock::now();
    bt->shutdown();
    const auto took = std::chrono::steady_clock::now() - began;
    // Both closes hang, so shutdown has to use its full second. The upper limit is loose to allow
    // for a slow machine; the count of hanging disconnects below is what shows that the closes ran
    // side by side.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    {
        std::lock_guard lock(fake.m);
        EXPECT_EQ(fake.hangingDisconnects, 2) << "every link's close began, and shutdown returned while they hang";
    }
    // The links are gone from the bridge's view although their devices are still closing.
    EXPECT_EQ(linkCount(), 0u);
    // Lets the two hanging closes finish; until then drain would have unfinished work and the fake
    // would still count the devices as open.
    fake.releaseAll();
    bt->drain();
    EXPECT_EQ(fake.openCount(), 0);
    EXPECT_TRUE(out.ofKind("disconnected").empty());
}

}  // namespace
}  // namespace vantrel::testing
