// Connections: addresses, replaced and cancelled connects, abandoned devices,
// lost links and the texts of failed connects.
#include <future>
#include <thread>

#include "bluetooth_fixture.h"
#include "log_capture.h"

namespace vantrel::testing {
namespace {

using BluetoothConnect = BluetoothTest;

Message connectMsg(const std::string& id) { return Message{{"t", "connect"}, {"id", id}}; }

TEST_F(BluetoothConnect, IdsThatAreNoAddressAreUnknownDevices) {
    fake.devices[gimbal] = gimbalPeripheral();
    start();
    std::int64_t req = 0;
    for (const char* id : {"a1:b2:c3:d4:e5:f6", "A1:B2:C3:D4:E5", "A1:B2:C3:D4:E5:F6:07", "A1-B2-C3-D4-E5-F6", ""}) {
        ++req;
        EXPECT_EQ(ask(connectMsg(id), req), failed(req, "Unknown device.")) << id;
    }
    bt->drain();
    EXPECT_EQ(fake.connects, 0);
}

// The failure's kind picks the text; any other failure passes its own text on.
TEST(BluetoothConnectError, Texts) {
    using enum ble::errorKind;
    struct row {
        ble::errorKind kind;
        const char* error;
        const char* text;
    } rows[] = {
        {notFound, "device with the given address was not found", "The gimbal isn’t in range or is off."},
        {timedOut, "timeout on Connect", "The gimbal didn’t answer (is it on, and its phone app closed?)."},
        {notFound, "error connecting to device: timeout: device not found", "The gimbal isn’t in range or is off."},
        {failed, "Timeout on Connect", "Timeout on Connect"},
        {failed, "error connecting to device: HRESULT 0x80070005", "error connecting to device: HRESULT 0x80070005"},
        {notReady, "error connecting to device: the radio is off", "error connecting to device: the radio is off"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Bluetooth::connectError(ble::error{r.kind, 0, r.error}), r.text) << r.error;
}

TEST_F(BluetoothConnect, FailedConnectsCarryTheirTextAndTheTimeOut) {
    fake.devices[other].connectError = timeoutOnConnect();
    start();
    EXPECT_EQ(ask(connectMsg(gimbalId), 1), failed(1, "The gimbal isn’t in range or is off."));
    EXPECT_EQ(ask(connectMsg(otherId), 2),
              failed(2, "The gimbal didn’t answer (is it on, and its phone app closed?)."));
    bt->drain();
    EXPECT_EQ(fake.connectTimeouts, std::vector<std::chrono::milliseconds>(2, 10000ms));
    EXPECT_EQ(linkCount(), 0u);
}

TEST_F(BluetoothConnect, ConnectedDeviceAnswersAtOnceWithItsName) {
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[other] = FakeAdapter::peripheral{};
    start();
    handle(Message{{"t", "scan"}, {"on", true}});
    ASSERT_TRUE(fake.waitFor([&] { return fake.scanActive; }));
    ASSERT_TRUE(fake.advertise(ble::advertisement{gimbal, -40, "Gimbal", {}}));

    EXPECT_EQ(ask(connectMsg(gimbalId), 1), succeeded(1, {{"name", "Gimbal"}}));
    EXPECT_EQ(ask(connectMsg(gimbalId), 2), succeeded(2, {{"name", "Gimbal"}}));
    EXPECT_EQ(ask(connectMsg(otherId), 3), succeeded(3, {{"name", ""}})) << "never advertised a name";
    bt->drain();
    EXPECT_EQ(fake.connects, 2) << "no second connection for a connected device";
    EXPECT_EQ(fake.openCount(), 2);
}

// Two connects for one id: the first is answered "Connection replaced.", the
// second gets the outcome, and the device the first still gets is disconnected
// without a "disconnected" for the page's link.
TEST_F(BluetoothConnect, ASecondConnectReplacesTheFirst) {
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[gimbal].holdConnect = true;
    start();
    handle(Message{{"t", "connect"}, {"req", 1}, {"id", gimbalId}});
    ASSERT_TRUE(fake.waitFor([&] { return fake.pendingConnects == 1; }));
    handle(Message{{"t", "connect"}, {"req", 2}, {"id", gimbalId}});
    EXPECT_EQ(out.answer(1), failed(1, "Connection replaced."));
    ASSERT_TRUE(fake.waitFor([&] { return fake.pendingConnects == 2; }));
    fake.releaseConnects();
    EXPECT_EQ(out.answer(2), succeeded(2, {{"name", ""}}));
    bt->drain();

    EXPECT_EQ(out.answersTo(1).size(), 1u);
    EXPECT_EQ(out.answersTo(2).size(), 1u);
    EXPECT_TRUE(out.ofKind("disconnected").empty());
    ASSERT_EQ(linkCount(), 1u);
    EXPECT_EQ(fake.openCount(), 1);
    EXPECT_EQ(fake.disconnects.size(), 1u);
    auto kept = bt->linkForTesting(gimbalId);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(fake.open.count(kept->dev.handle)) << "the kept link is the second's";
}

TEST_F(BluetoothConnect, DisconnectCancelsAPendingConnectAndItsDeviceIsDropped) {
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[gimbal].holdConnect = true;
    start();
    handle(Message{{"t", "connect"}, {"req", 7}, {"id", gimbalId}});
    ASSERT_TRUE(fake.waitFor([&] { return fake.pendingConnects == 1; }));
    handle(Message{{"t", "disconnect"}, {"id", gimbalId}});
    EXPECT_EQ(out.answer(7), failed(7, "Connection cancelled."));
    fake.releaseConnects();
    bt->drain();
    EXPECT_EQ(out.all(), std::vector<Message>{failed(7, "Connection cancelled.")});
    EXPECT_EQ(fake.openCount(), 0);
    EXPECT_EQ(fake.disconnects.size(), 1u);
    EXPECT_EQ(linkCount(), 0u);
}

TEST_F(BluetoothConnect, DisconnectOfAnIdleIdDoesNothing) {
    start();
    handle(Message{{"t", "disconnect"}, {"id", gimbalId}});
    handle(Message{{"t", "disconnect"}});
    bt->drain();
    EXPECT_TRUE(out.all().empty());
    EXPECT_TRUE(fake.disconnects.empty());
}

TEST_F(BluetoothConnect, DisconnectOfALinkClosesItWithoutAMessage) {
    fake.devices[gimbal] = gimbalPeripheral();
    start();
    connectOk(gimbalId, 1);
    handle(Message{{"t", "disconnect"}, {"id", gimbalId}});
    bt->drain();
    EXPECT_EQ(fake.openCount(), 0);
    EXPECT_EQ(linkCount(), 0u);
    EXPECT_EQ(out.all().size(), 1u) << "only the connect's answer";
}

TEST_F(BluetoothConnect, ALostLinkGivesExactlyOneDisconnected) {
    fake.devices[gimbal] = gimbalPeripheral();
    start();
    connectOk(gimbalId, 1);
    fake.dropLink(gimbal);
    ASSERT_TRUE(out.waitKind("disconnected"));
    bt->drain();
    EXPECT_EQ(out.ofKind("disconnected"), (std::vector<Message>{{{"t", "disconnected"}, {"id", gimbalId}}}));
    EXPECT_EQ(linkCount(), 0u);
    EXPECT_EQ(ask(Message{{"t", "services"}, {"id", gimbalId}}, 2), failed(2, "GATT Server is disconnected."));
    // The page connects again.
    EXPECT_EQ(ask(connectMsg(gimbalId), 3), succeeded(3, {{"name", ""}}));
    EXPECT_EQ(fake.connects, 2);
}

// Each main event of a link is one line of the process's log, naming the device
// by its id and nothing of what the page sent or received: a connect, a lost
// link, the page's connect after it (a reconnection), a disconnect, a connect
// after that (a new connect again), and the links a new page or the closing
// app ends.
TEST_F(BluetoothConnect, LinkEventsAreLoggedByDeviceId) {
    LogCapture log;
    processLog = true;
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[other] = gimbalPeripheral();
    start();
    connectOk(gimbalId, 1);
    fake.dropLink(gimbal);
    ASSERT_TRUE(out.waitKind("disconnected"));
    connectOk(gimbalId, 2);
    ask(Message{{"t", "services"}, {"id", gimbalId}}, 3);
    ask(Message{{"t", "write"}, {"id", gimbalId}, {"svc", controlSvc}, {"chr", commandChr}, {"data", "c0ffee"}}, 4);
    handle(Message{{"t", "disconnect"}, {"id", gimbalId}});
    connectOk(gimbalId, 5);
    fake.dropLink(gimbal);
    ASSERT_TRUE(out.waitKind("disconnected", 2));
    handle(Message{{"t", "disconnect"}, {"id", gimbalId}});  // the page gives the lost device up
    connectOk(gimbalId, 6);
    connectOk(otherId, 7);
    handle(Message{{"t", "hello"}});
    connectOk(otherId, 8);  // the new page's first connect
    bt->shutdown();
    bt->drain();

    std::vector<std::string> lines;
    for (const auto& l : log.lines())
        if (l.starts_with("Bluetooth: ") && !l.starts_with("Bluetooth: characteristics")) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Bluetooth: connected to " + gimbalId,
                         "Bluetooth: lost the link to " + gimbalId,
                         "Bluetooth: reconnected to " + gimbalId,
                         "Bluetooth: disconnected from " + gimbalId,
                         "Bluetooth: connected to " + gimbalId,
                         "Bluetooth: lost the link to " + gimbalId,
                         "Bluetooth: connected to " + gimbalId,
                         "Bluetooth: connected to " + otherId,
                         "Bluetooth: disconnected from " + otherId + " (the page was loaded again)",
                         "Bluetooth: disconnected from " + gimbalId + " (the page was loaded again)",
                         "Bluetooth: connected to " + otherId,
                         "Bluetooth: disconnected from " + otherId + " (the app is closing)",
                     }));
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("c0ffee"), std::string::npos) << l;
}

// The loss is reported while the connect task has the device but has not yet
// stored the link: the report finds nothing, so the stored link is looked at
// once more and the page hears of the loss after its success.
TEST_F(BluetoothConnect, ALinkLostBeforeItIsStoredIsReportedLost) {
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[gimbal].lostOnConnect = true;
    start();
    handle(connectMsg(gimbalId));
    ASSERT_TRUE(out.waitKind("disconnected"));
    bt->drain();
    EXPECT_EQ(out.all(), (std::vector<Message>{succeeded(0, {{"name", ""}}),
                                               {{"t", "disconnected"}, {"id", gimbalId}}}));
    EXPECT_EQ(linkCount(), 0u);
    EXPECT_EQ(ask(Message{{"t", "services"}, {"id", gimbalId}}, 2), failed(2, "GATT Server is disconnected."));
}

// While the lost-link check waits on the component, the UI thread's messages
// (which take the bridge's lock) still go through.
TEST_F(BluetoothConnect, TheLostLinkCheckDoesNotHoldUpPageMessages) {
    fake.devices[gimbal] = gimbalPeripheral();
    start();
    connectOk(gimbalId, 1);
    // The connect task asks once more after its answer; only the loss's own check
    // may be held.
    ASSERT_TRUE(fake.waitFor([&] { return fake.connectedQueries == 1; }));
    {
        std::lock_guard lock(fake.m);
        fake.holdConnected = true;
    }
    std::thread drop([&] { fake.dropLink(gimbal); });
    ASSERT_TRUE(fake.waitFor([&] { return fake.heldQueries == 1; }));
    auto handled = std::async(std::launch::async, [&] {
        handle(Message{{"t", "disconnect"}, {"id", gimbalId}});
        handle(Message{{"t", "hello"}});
    });
    EXPECT_EQ(handled.wait_for(3s), std::future_status::ready) << "the UI thread waited for the component";
    fake.releaseAll();
    handled.wait();
    drop.join();
    bt->drain();
    EXPECT_TRUE(out.ofKind("disconnected").empty()) << "the page had dropped the link itself";
    EXPECT_EQ(linkCount(), 0u);
}

TEST_F(BluetoothConnect, AConnectThatFinishesAfterHelloIsNotAnsweredAndLeavesNoLink) {
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[gimbal].holdConnect = true;
    start();
    handle(Message{{"t", "connect"}, {"req", 1}, {"id", gimbalId}});
    ASSERT_TRUE(fake.waitFor([&] { return fake.pendingConnects == 1; }));
    handle(Message{{"t", "hello"}});
    fake.releaseConnects();
    bt->drain();
    EXPECT_EQ(out.all(), (std::vector<Message>{{{"t", "state"}, {"state", "unknown"}}}));
    EXPECT_EQ(fake.openCount(), 0);
    EXPECT_EQ(linkCount(), 0u);
}

}  // namespace
}  // namespace vantrel::testing
