// A component that still reports while it is being destroyed, as a real stack's
// threads can: the bridge must be gone from its reach by then.
#include <gtest/gtest.h>

#include <atomic>

#include "bluetooth_fixture.h"

namespace vantrel::testing {
namespace {

// Keeps the two callbacks it is given and calls them once more from its destructor. Everything
// else answers at once with fixed values, just enough for connect, services and notify to succeed.
class lateReporter final : public ble::Adapter {
public:
    // The members are still alive in the destructor's body, so the stored callbacks can be called
    // here. Each is tested first, as it may not have been set.
    ~lateReporter() override {
        // A link loss and a notification arriving during teardown.
        if (handler) handler(ble::device{0xC0FFEE000001, "h1"}, false);
        if (values) values({0x01});
    }
    ble::result<void> enable() override { return {}; }
    void setConnectHandler(ble::connectHandler h) override { handler = std::move(h); }
    ble::result<void> scan(ble::advertisementCallback) override { return {}; }
    ble::result<void> stopScan() override { return ble::err(ble::errorKind::noScan, "bluetooth: there is no scan in progress"); }
    ble::result<ble::device> connect(ble::Address a, std::chrono::milliseconds) override {
        up = true;
        return ble::device{a, "h1"};
    }
    ble::result<void> disconnect(const ble::device&) override {
        up = false;
        return {};
    }
    ble::result<bool> connected(const ble::device&) override { return up.load(); }
    ble::result<std::vector<ble::service>> services(const ble::device&) override {
        // The test's notify request names this service and the characteristic below, so the ids
        // here and there must stay the same.
        return std::vector<ble::service>{{"5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40", "s"}};
    }
    ble::result<std::vector<ble::characteristic>> characteristics(const ble::service&) override {
        return std::vector<ble::characteristic>{{"5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40", ble::bitsOf(ble::property::notify), "c"}};
    }
    ble::result<void> write(const ble::characteristic&, std::span<const std::uint8_t>, bool) override { return {}; }
    ble::result<void> enableNotifications(const ble::characteristic&, ble::valueCallback cb) override {
        // Without a stored callback the destructor would have no value to report, which is why the
        // test turns notifications on.
        values = std::move(cb);
        return {};
    }

    ble::connectHandler handler;
    ble::valueCallback values;
    std::atomic<bool> up{false};
};

TEST(BluetoothTeardown, ReportsDuringTheComponentsDestructionFindNothingToActOn) {
    // Declared outside the block so that it outlives the bridge: a message sent during teardown is
    // recorded and can be checked afterwards.
    recorder page;
    {
        // The bridge takes over the component, so the end of this block destroys both.
        auto bridge = newBluetooth(page.sender(), std::make_unique<lateReporter>());
        bridge->handle(Message{{"t", "hello"}});
        // The same address as the 0xC0FFEE000001 the destructor reports, so the late link loss
        // concerns a device the bridge really had connected.
        bridge->handle(Message{{"t", "connect"}, {"req", 1}, {"id", "C0:FF:EE:00:00:01"}});
        // Each step is asserted before the next, because a failed one would leave the teardown
        // with nothing to report and the test would pass for no reason.
        ASSERT_EQ(page.answer(1).value("ok", false), true);
        bridge->handle(Message{{"t", "services"}, {"req", 2}, {"id", "C0:FF:EE:00:00:01"}});
        ASSERT_EQ(page.answer(2).value("ok", false), true);
        bridge->handle(Message{{"t", "notify"}, {"req", 3}, {"id", "C0:FF:EE:00:00:01"},
                               {"svc", "5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40"},
                               {"chr", "5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40"}, {"on", true}});
        ASSERT_EQ(page.answer(3).value("ok", false), true);
    }
    // The link was closed by the bridge itself: no "disconnected" for it.
    EXPECT_TRUE(page.ofKind("disconnected").empty());
}

}  // namespace
}  // namespace vantrel::testing
