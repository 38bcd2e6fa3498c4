// The simulated adapter: what end-to-end tests and demos rely on.
#include "ble/simulated_adapter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <set>

#include "base/ids.h"
#include "bluetooth_bridge/bluetooth.h"
#include "test_support.h"

namespace vantrel::ble {
namespace {

using namespace std::chrono_literals;
using testsupport::recorder;

constexpr Address gimbalA = 0xC0FFEE000001ULL;
constexpr Address gimbalB = 0xC0FFEE000002ULL;

// Runs the blocking scan on its own thread so that a test can steer the adapter meanwhile. The
// lambda captures this, so the object has to stay where it was built until the scan returns.
struct scanThread {
    Adapter& adapter;
    recorder<advertisement> adverts;
    std::future<result<void>> done;
    explicit scanThread(Adapter& a) : adapter(a) {
        done = std::async(std::launch::async,
                          [this] { return adapter.scan([this](const advertisement& adv) { adverts.add(adv); }); });
    }
    // A stop fails when no scan is in progress, which can happen if the thread has not got that
    // far yet. So the stop is repeated every 50 ms until scan returns. After end() has taken the
    // result the future is no longer valid and the loop is skipped.
    ~scanThread() {
        while (done.valid() && done.wait_for(50ms) != std::future_status::ready) (void)adapter.stopScan();
    }
    // An empty optional means the scan was still running after 10 seconds; otherwise the inner
    // result says how it ended. Call it once per scan, since get() gives up the future that
    // wait_for needs.
    std::optional<result<void>> end() {
        if (done.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return done.get();
    }
};

class SimulatedAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(adapter.enable());
        // Records link events with their direction. The tests index into links on the
        // understanding that a successful connect adds no entry, so the first entry is the first
        // loss.
        adapter.setConnectHandler([this](const device& dev, bool up) { links.add({dev, up}); });
    }

    // Looks up the gimbal's single service and returns its characteristics in the adapter's order,
    // which the tests index by position. On failure the list is empty, so check the size before
    // indexing. EXPECT is used because ASSERT cannot return from a function with a value.
    std::vector<characteristic> gattOf(const device& dev) {
        auto svcs = adapter.services(dev);
        EXPECT_TRUE(svcs);
        if (!svcs || svcs->size() != 1) return {};
        EXPECT_EQ(svcs->front().uuid, SimulatedAdapter::gimbalService);
        auto chars = adapter.characteristics(svcs->front());
        EXPECT_TRUE(chars);
        return chars ? *chars : std::vector<characteristic>{};
    }

    // Callbacks record here; declared before the adapter, which goes first.
    recorder<std::pair<device, bool>> links;
    recorder<std::vector<std::uint8_t>> notified, indicated;
    SimulatedAdapter adapter;
};

TEST_F(SimulatedAdapterTest, GimbalsAdvertiseWhileScanningAndFallSilentOutOfRange) {
    EXPECT_EQ(adapter.stopScan().error().text, "bluetooth: there is no scan in progress");
    scanThread scan(adapter);
    // Counts distinct addresses, not adverts: one gimbal heard three times still gives a set of
    // size 1.
    auto heardAll = [](const std::vector<advertisement>& a) {
        std::set<Address> seen;
        for (const auto& adv : a) seen.insert(adv.address);
        return seen.size() == 3;
    };
    ASSERT_TRUE(scan.adverts.waitFor(heardAll));
    for (const auto& adv : scan.adverts.snapshot()) {
        EXPECT_EQ(adv.uuids, std::vector<std::string>{SimulatedAdapter::gimbalService});
        EXPECT_TRUE(adv.name.starts_with("Gimbal ")) << adv.name;
        EXPECT_LT(adv.rssi, 0);
        // The gimbal's number follows the two fixed bytes: A is 1.
        const auto number = static_cast<std::uint8_t>(adv.name.back() - 'A' + 1);
        // Works the number out from the last letter of the name: "Gimbal B" gives 'B' - 'A' + 1 =
        // 2, so its data must be 0x56, 0x54, 2.
        EXPECT_EQ(adv.manufacturerData,
                  (std::map<std::uint16_t, std::vector<std::uint8_t>>{{SimulatedAdapter::gimbalCompany, {0x56, 0x54, number}}}))
            << adv.name;
    }

    ASSERT_TRUE(adapter.control("out-of-range C0:FF:EE:00:00:02"));
    // Cleared after the control line has been accepted, because adverts from gimbal B recorded
    // earlier would fail the check below.
    scan.adverts.clear();
    // A few rounds of advertising later, gimbal B has not been heard.
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) {
        // Gimbal A serves as the clock. Three new adverts from it show that the scan is still
        // running, so silence from B means something.
        return std::count_if(a.begin(), a.end(), [](const auto& adv) { return adv.address == gimbalA; }) >= 3;
    }));
    for (const auto& adv : scan.adverts.snapshot()) EXPECT_NE(adv.address, gimbalB);

    ASSERT_TRUE(adapter.stopScan());
    auto ended = scan.end();
    ASSERT_TRUE(ended);
    // A scan that was stopped on request ends in success, unlike one cut short by the radio.
    EXPECT_TRUE(*ended);
}

TEST_F(SimulatedAdapterTest, WritesComeBackAsNotificationsAndIndications) {
    auto dev = adapter.connect(gimbalA, 2s);
    ASSERT_TRUE(dev) << dev.error().text;
    auto chars = gattOf(*dev);
    ASSERT_EQ(chars.size(), 5u);
    // Each characteristic has exactly one property, which lets the refusals further down be
    // provoked by using the wrong one.
    EXPECT_EQ(chars[0].properties, bitsOf(property::write));
    EXPECT_EQ(chars[1].properties, bitsOf(property::writeWithoutResponse));
    EXPECT_EQ(chars[2].properties, bitsOf(property::notify));
    EXPECT_EQ(chars[3].properties, bitsOf(property::indicate));
    EXPECT_EQ(chars[4].properties, bitsOf(property::read));

    ASSERT_TRUE(adapter.enableNotifications(chars[2], [&](auto v) { notified.add(std::move(v)); }));
    ASSERT_TRUE(adapter.enableNotifications(chars[3], [&](auto v) { indicated.add(std::move(v)); }));
    const std::vector<std::uint8_t> command{0x10, 0x20};
    ASSERT_TRUE(adapter.write(chars[0], command, true));
    ASSERT_TRUE(adapter.write(chars[1], std::vector<std::uint8_t>{0x30}, false));
    // Each write is echoed to both subscribers, so two writes give two values in each recorder.
    // Checking the first value in one and the second in the other covers both kinds of write.
    ASSERT_TRUE(notified.waitFor([](const auto& v) { return v.size() == 2; }));
    ASSERT_TRUE(indicated.waitFor([](const auto& v) { return v.size() == 2; }));
    EXPECT_EQ(notified.snapshot()[0], command);
    EXPECT_EQ(indicated.snapshot()[1], std::vector<std::uint8_t>{0x30});

    // The last argument asks for a response. A characteristic that takes one kind of write must
    // refuse the other.
    EXPECT_EQ(adapter.write(chars[1], command, true).error().text, "bluetooth: write not supported");
    EXPECT_EQ(adapter.write(chars[0], command, false).error().text,
              "bluetooth: write without response not supported");
    EXPECT_EQ(adapter.enableNotifications(chars[0], [](auto) {}).error().text,
              "bluetooth: notify or indicate not supported");

    // An empty handler ends the subscription.
    ASSERT_TRUE(adapter.enableNotifications(chars[2], {}));
    ASSERT_TRUE(adapter.write(chars[0], command, true));
    // The third indication shows that the write has been echoed, so the notification count can be
    // checked without a fixed sleep.
    ASSERT_TRUE(indicated.waitFor([](const auto& v) { return v.size() == 3; }));
    EXPECT_EQ(notified.snapshot().size(), 2u);
}

TEST_F(SimulatedAdapterTest, TheStatusReadsTheLastCommandAndDescriptorsDescribe) {
    using bytes = std::vector<std::uint8_t>;
    auto dev = adapter.connect(gimbalA, 2s);
    ASSERT_TRUE(dev) << dev.error().text;
    auto chars = gattOf(*dev);
    ASSERT_EQ(chars.size(), 5u);
    const characteristic &command = chars[0], &quick = chars[1], &notify = chars[2], &status = chars[4];
    EXPECT_EQ(status.uuid, SimulatedAdapter::statusCharacteristic);

    auto read = adapter.read(status);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, bytes{}) << "nothing commanded yet";
    ASSERT_TRUE(adapter.write(command, bytes{0x10, 0x20}, true));
    // A failed read turns into an empty value here, which cannot match the bytes expected.
    EXPECT_EQ(adapter.read(status).value_or(bytes{}), (bytes{0x10, 0x20}));
    ASSERT_TRUE(adapter.write(quick, bytes{0x30}, false));
    // The new command replaces the old one; nothing of 0x10, 0x20 remains.
    EXPECT_EQ(adapter.read(status).value_or(bytes{}), bytes{0x30});
    EXPECT_EQ(adapter.read(command).error().text, "bluetooth: read not supported");
    // Each gimbal keeps its own.
    auto other = adapter.connect(gimbalB, 2s);
    ASSERT_TRUE(other);
    // The fallback is 0xff because an empty value is the expected answer, and an empty fallback
    // would hide a failed read. at() throws if the list came back short.
    EXPECT_EQ(adapter.read(gattOf(*other).at(4)).value_or(bytes{0xff}), bytes{});

    auto none = adapter.descriptors(command);
    // Having no descriptors is a success with an empty list, not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto cccd = adapter.descriptors(notify);
    auto user = adapter.descriptors(status);
    ASSERT_TRUE(cccd && user);
    ASSERT_EQ(cccd->size(), 1u);
    ASSERT_EQ(user->size(), 1u);
    EXPECT_EQ(cccd->front().uuid, SimulatedAdapter::clientConfigurationDescriptor);
    EXPECT_EQ(user->front().uuid, SimulatedAdapter::userDescriptionDescriptor);

    // The configuration follows the subscription and is not written by hand.
    EXPECT_EQ(adapter.readDescriptor(cccd->front()).value_or(bytes{}), (bytes{0, 0}));
    ASSERT_TRUE(adapter.enableNotifications(notify, [](auto) {}));
    // Two bytes, low byte first: 1, 0 is 0x0001, the bit for notifications.
    EXPECT_EQ(adapter.readDescriptor(cccd->front()).value_or(bytes{}), (bytes{1, 0}));
    EXPECT_EQ(adapter.writeDescriptor(cccd->front(), bytes{0, 0}).error().kind, errorKind::notPermitted);
    ASSERT_TRUE(adapter.enableNotifications(notify, {}));
    EXPECT_EQ(adapter.readDescriptor(cccd->front()).value_or(bytes{}), (bytes{0, 0}));

    const std::string first = "Last command";
    // The description is the bare text, 12 bytes here, with no terminating zero.
    EXPECT_EQ(adapter.readDescriptor(user->front()).value_or(bytes{}), bytes(first.begin(), first.end()));
    const std::string renamed = "Pan and tilt";
    ASSERT_TRUE(adapter.writeDescriptor(user->front(), bytes(renamed.begin(), renamed.end())));
    EXPECT_EQ(adapter.readDescriptor(user->front()).value_or(bytes{}), bytes(renamed.begin(), renamed.end()));
    // Bluetooth limits an attribute value to 512 bytes, so 513 is one too many. The parentheses
    // matter: braces would build a vector of two elements.
    EXPECT_FALSE(adapter.writeDescriptor(user->front(), bytes(513, 'x')));

    // Gone with the link.
    ASSERT_TRUE(adapter.disconnect(*dev));
    EXPECT_EQ(adapter.read(status).error().text, "bluetooth: read failed");
    EXPECT_EQ(adapter.readDescriptor(user->front()).error().text, "bluetooth: read failed");
    EXPECT_EQ(adapter.writeDescriptor(user->front(), bytes{1}).error().text, "bluetooth: write failed");
    EXPECT_FALSE(adapter.descriptors(status));
}

TEST_F(SimulatedAdapterTest, OutOfRangeAndRadioOffDropLinks) {
    auto a = adapter.connect(gimbalA, 2s);
    auto b = adapter.connect(gimbalB, 2s);
    ASSERT_TRUE(a && b);
    // An unknown address is reported as not found, while a known gimbal out of range runs into the
    // timeout below.
    EXPECT_EQ(adapter.connect(0xC0FFEE0000FFULL, 1s).error().text, "device with the given address was not found");

    ASSERT_TRUE(adapter.control("out-of-range C0:FF:EE:00:00:01"));
    ASSERT_TRUE(links.waitFor([](const auto& l) { return l.size() == 1; }));
    EXPECT_EQ(links.snapshot()[0].first.handle, a->handle);
    EXPECT_FALSE(links.snapshot()[0].second);
    EXPECT_FALSE(*adapter.connected(*a));
    EXPECT_TRUE(*adapter.connected(*b));
    EXPECT_EQ(adapter.connect(gimbalA, 200ms).error().text, "timeout on Connect");

    // The radio going off ends the scan with code 1 and drops the rest.
    {
        scanThread scan(adapter);
        // The first advert proves that the scan is running. Without this wait the radio could go
        // off before the start and give the other error, tested further down.
        ASSERT_TRUE(scan.adverts.waitFor([](const auto& v) { return !v.empty(); }));
        ASSERT_TRUE(adapter.control("radio off"));
        auto ended = scan.end();
        ASSERT_TRUE(ended);
        ASSERT_FALSE(*ended);
        EXPECT_NE(ended->error().text.find("error code 1"), std::string::npos);
        EXPECT_EQ(ended->error().code, 1);
    }
    // Gimbal A's link was already gone, so the radio going off adds one entry, for B.
    ASSERT_TRUE(links.waitFor([](const auto& l) { return l.size() == 2; }));
    EXPECT_EQ(links.snapshot()[1].first.handle, b->handle);
    {
        // With the radio off the scan must return by itself: end() is called without any stopScan.
        scanThread refused(adapter);
        auto r = refused.end();
        ASSERT_TRUE(r) << "the scan did not end";
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().text, "failed to start scanning: the radio is off (error code 1)");
        EXPECT_EQ(r->error().code, 1);
    }
    EXPECT_FALSE(adapter.connect(gimbalB, 1s));

    ASSERT_TRUE(adapter.control("radio on"));
    // A was put out of range before the radio went off, so both steps are undone before it is
    // expected to connect.
    ASSERT_TRUE(adapter.control("in-range C0:FF:EE:00:00:01"));
    EXPECT_TRUE(adapter.connect(gimbalA, 2s));
    EXPECT_FALSE(adapter.control("radio sideways"));
    // A well-formed address that belongs to no gimbal is refused too.
    EXPECT_FALSE(adapter.control("out-of-range C0:FF:EE:00:00:99"));
}

TEST(SimulatedAdapterControl, LinesThroughTheFifoSteerIt) {
    testsupport::tempDir dir;
    const auto fifo = (dir.path / "control").string();
    recorder<bool> lost;
    SimulatedAdapter adapter(SimulatedAdapter::options{true, fifo});
    ASSERT_TRUE(adapter.enable());
    adapter.setConnectHandler([&](const device&, bool up) { lost.add(up); });
    auto dev = adapter.connect(gimbalA, 2s);
    ASSERT_TRUE(dev);
    {
        // Nothing in the test creates the FIFO and open has no O_CREAT, so the adapter must have
        // made it by now. Opening for writing blocks until there is a reader.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Both lines go out in one write, so the reader has to split them, and the unknown first
        // line must not keep the second from being obeyed.
        const std::string lines = "nonsense\nout-of-range C0:FF:EE:00:00:01\n";
        EXPECT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ::close(fd);
    }
    ASSERT_TRUE(lost.waitFor([](const auto& v) { return !v.empty(); }));
    EXPECT_FALSE(*adapter.connected(*dev));
}

TEST(SimulatedAdapterControl, WithoutAnAdapterEnableFails) {
    SimulatedAdapter adapter(SimulatedAdapter::options{false, ""});
    // The missing adapter shows up at enable, not in the constructor.
    auto r = adapter.enable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "bluetooth: no Bluetooth adapter found");
}

TEST_F(SimulatedAdapterTest, TheRadioHandlerHearsEachChange) {
    recorder<radioState> states;
    adapter.setRadioHandler([&](radioState s) { states.add(s); });
    ASSERT_TRUE(states.waitFor([](const auto& v) { return v.size() == 1; })) << "the state when set";
    // Starting from on, the lines on, off, off, on contain two changes. With the state reported
    // when the handler was set, that makes three calls.
    for (const char* line : {"radio on", "radio off", "radio off", "radio on"}) ASSERT_TRUE(adapter.control(line));
    ASSERT_TRUE(states.waitFor([](const auto& v) { return v.size() == 3; }));
    adapter.setRadioHandler({});
    // With the handler removed, these two changes must leave the record at three entries.
    ASSERT_TRUE(adapter.control("radio off"));
    ASSERT_TRUE(adapter.control("radio on"));
    EXPECT_EQ(states.snapshot(), (std::vector<radioState>{radioState::on, radioState::off, radioState::on}));
}

// A page connected to a gimbal, not scanning: the radio going off and on again
// reaches it as "state", next to the lost link.
TEST(SimulatedRadio, APageHearsTheRadioGoOffAndOnWhileConnected) {
    recorder<Message> sent;
    auto owned = std::make_unique<SimulatedAdapter>();
    // Taken before the move, since the bridge owns the adapter afterwards. The reference is good
    // for as long as the bridge keeps the adapter.
    SimulatedAdapter& radio = *owned;
    auto bt = newBluetooth([&](const Message& m) { sent.add(m); }, std::move(owned));
    const auto states = [&] {
        std::vector<std::string> out;
        for (const auto& m : sent.snapshot())
            if (m.value("t", "") == "state") out.push_back(m.value("state", ""));
        return out;
    };
    // Waits until at least n messages of type t have been sent since the start. The counts are
    // running totals, hence 1, 3 and 4 for "state" below.
    const auto seen = [&](const std::string& t, std::size_t n) {
        return sent.waitFor([&](const auto& all) {
            return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Message& m) {
                       return m.value("t", "") == t;
                   })) >= n;
        });
    };
    ASSERT_TRUE(seen("state", 1)) << "the radio's state once the bridge has started";
    bt->handle(Message{{"t", "hello"}});
    bt->handle(Message{{"t", "connect"}, {"req", 1}, {"id", "C0:FF:EE:00:00:01"}});
    // The connect must have been answered before the radio goes off, or there might be no link to
    // lose.
    ASSERT_TRUE(seen("res", 1));
    ASSERT_TRUE(radio.control("radio off"));
    ASSERT_TRUE(seen("disconnected", 1));
    ASSERT_TRUE(seen("state", 3));
    ASSERT_TRUE(radio.control("radio on"));
    ASSERT_TRUE(seen("state", 4));
    // The first "on" comes at the start and the second before the radio goes off, while the page
    // says hello and connects. The last two are the changes made through control.
    EXPECT_EQ(states(), (std::vector<std::string>{"on", "on", "off", "on"}));
    bt->drain();
}

}  // namespace
}  // namespace vantrel::ble
