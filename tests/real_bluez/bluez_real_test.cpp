// The BlueZ backend against the real bluetoothd, run by
// tests/real_bluez/vm.sh --gimbal --discover: the gimbal (gimbal.py) is served
// on the other emulated controller, steered through its control FIFO, and
// writes down what reached it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "../ble/test_support.h"
#include "ble/bluez_adapter.h"

namespace vantrel::ble {
namespace {

using namespace std::chrono_literals;
using testsupport::recorder;
using testsupport::waitUntil;

constexpr const char* gimbalService = "5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40";
constexpr const char* commandUuid = "5c6e0002-7a3b-4d2e-9f10-8b6c1d2e3f40";
constexpr const char* quickUuid = "5c6e0003-7a3b-4d2e-9f10-8b6c1d2e3f40";
constexpr const char* notifyUuid = "5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40";
constexpr const char* indicateUuid = "5c6e0005-7a3b-4d2e-9f10-8b6c1d2e3f40";

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RealBluez : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("REAL_BLUEZ_GIMBAL_CONTROL")) GTEST_SKIP() << "runs under tests/real_bluez/vm.sh --gimbal";
        adapter = std::make_unique<BluezAdapter>();
        auto r = adapter->enable();
        ASSERT_TRUE(r) << r.error().text;
        adapter->setConnectHandler([this](const device& dev, bool up) { links.add({dev, up}); });
    }
    // BlueZ keeps a link up about 2 s after its Disconnect: the next test's adapter (which
    // does not know of it) would otherwise connect on the dying link.
    void TearDown() override {
        adapter.reset();
        std::this_thread::sleep_for(3s);
    }

    static std::string gimbalLog() { return readFile(std::getenv("REAL_BLUEZ_GIMBAL_LOG")); }

    // One control line to the gimbal, and its confirmation.
    static bool steer(const std::string& line) {
        std::ofstream(std::getenv("REAL_BLUEZ_GIMBAL_CONTROL")) << line << "\n";
        return waitUntil(30s, [&] { return gimbalLog().find("DONE " + line) != std::string::npos; });
    }

    // The gimbal's address, from a scan.
    std::optional<Address> findGimbal() {
        recorder<advertisement> adverts;
        auto done = std::async(std::launch::async,
                               [&] { return adapter->scan([&](const advertisement& a) { adverts.add(a); }); });
        const bool found = adverts.waitFor(
            [](const auto& all) {
                return std::any_of(all.begin(), all.end(), [](const auto& a) { return a.name == "Gimbal B"; });
            },
            60s);
        while (done.wait_for(50ms) != std::future_status::ready) (void)adapter->stopScan();
        EXPECT_TRUE(done.get());
        if (!found) return std::nullopt;
        for (const auto& a : adverts.snapshot())
            if (a.name == "Gimbal B") {
                // Once connected, BlueZ lists every service the connection found (GAP,
                // GATT, Device Information too) as the device's UUIDs.
                EXPECT_NE(std::find(a.uuids.begin(), a.uuids.end(), gimbalService), a.uuids.end());
                return a.address;
            }
        return std::nullopt;
    }

    std::map<std::string, characteristic> characteristicsOf(const device& dev) {
        std::map<std::string, characteristic> out;
        auto services = adapter->services(dev);
        EXPECT_TRUE(services) << services.error().text;
        if (!services) return out;
        for (const auto& svc : *services) {
            if (svc.uuid != gimbalService) continue;
            auto chars = adapter->characteristics(svc);
            EXPECT_TRUE(chars) << chars.error().text;
            if (chars)
                for (const auto& c : *chars) out[c.uuid] = c;
        }
        return out;
    }

    std::unique_ptr<BluezAdapter> adapter;
    recorder<std::pair<device, bool>> links;
};

// BlueZ keeps a link up about 2 s after Disconnect, and a Connect meanwhile
// succeeds at once on the dying link: a connect right after a disconnect
// must still end with a link that lasts.
TEST_F(RealBluez, AConnectRightAfterADisconnectGetsALinkThatLasts) {
    const auto address = findGimbal();
    ASSERT_TRUE(address);
    auto dev = adapter->connect(*address, 30s);
    ASSERT_TRUE(dev) << dev.error().text;
    ASSERT_TRUE(adapter->disconnect(*dev));
    std::this_thread::sleep_for(500ms);
    auto again = adapter->connect(*address, 30s);
    ASSERT_TRUE(again) << again.error().text;
    links.clear();
    std::this_thread::sleep_for(4s);
    auto on = adapter->connected(*again);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    EXPECT_TRUE(links.snapshot().empty());
    auto chars = characteristicsOf(*again);
    EXPECT_EQ(chars.size(), 4u);
    ASSERT_TRUE(adapter->disconnect(*again));
}

// Out of range: a connect fails in its time; back in range it succeeds.
TEST_F(RealBluez, AGimbalOutOfRangeCannotBeConnectedUntilItIsBack) {
    const auto address = findGimbal();
    ASSERT_TRUE(address);
    ASSERT_TRUE(steer("out-of-range"));
    auto gone = adapter->connect(*address, 8s);
    EXPECT_FALSE(gone);
    ASSERT_TRUE(steer("in-range"));
    auto back = adapter->connect(*address, 60s);
    ASSERT_TRUE(back) << back.error().text;
    ASSERT_TRUE(adapter->disconnect(*back));
}

// Connect, services, both writes (a Write Request and a Write Command on the
// air), the echo as notification and indication, a refused write, and a link
// the gimbal drops, heard once.
TEST_F(RealBluez, ConnectServicesWritesNotificationsAndALinkDroppedByThePeer) {
    const auto address = findGimbal();
    ASSERT_TRUE(address);
    auto dev = adapter->connect(*address, 30s);
    ASSERT_TRUE(dev) << dev.error().text;
    auto chars = characteristicsOf(*dev);
    ASSERT_EQ(chars.size(), 4u);
    EXPECT_EQ(chars[commandUuid].properties, static_cast<std::uint8_t>(property::write));
    EXPECT_EQ(chars[quickUuid].properties, static_cast<std::uint8_t>(property::writeWithoutResponse));
    EXPECT_EQ(chars[notifyUuid].properties, static_cast<std::uint8_t>(property::notify));
    EXPECT_EQ(chars[indicateUuid].properties, static_cast<std::uint8_t>(property::indicate));

    recorder<std::string> values;
    auto hex = [](const std::vector<std::uint8_t>& v) {
        std::string s;
        for (auto b : v) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
        return s;
    };
    for (const char* uuid : {notifyUuid, indicateUuid}) {
        auto r = adapter->enableNotifications(chars[uuid], [&, uuid](std::vector<std::uint8_t> v) {
            values.add(std::string(uuid).substr(7, 1) + ":" + hex(v));
        });
        ASSERT_TRUE(r) << r.error().text;
    }
    const std::uint8_t first[] = {0x01, 0x02, 0xab};
    const std::uint8_t second[] = {0x7f, 0x00};
    auto w1 = adapter->write(chars[commandUuid], first, true);
    ASSERT_TRUE(w1) << w1.error().text;
    auto w2 = adapter->write(chars[quickUuid], second, false);
    ASSERT_TRUE(w2) << w2.error().text;
    EXPECT_TRUE(values.waitFor([](const auto& v) { return v.size() >= 4; }, 20s));
    const std::vector<std::string> echoes = values.snapshot();
    for (const char* want : {"4:0102ab", "5:0102ab", "4:7f00", "5:7f00"})
        EXPECT_NE(std::find(echoes.begin(), echoes.end(), want), echoes.end()) << want;
    EXPECT_NE(gimbalLog().find(std::string("WRITE ") + commandUuid + " 0102ab"), std::string::npos);
    EXPECT_NE(gimbalLog().find(std::string("WRITE ") + quickUuid + " 7f00"), std::string::npos);

    ASSERT_TRUE(steer("refuse-writes"));
    auto refused = adapter->write(chars[commandUuid], first, true);
    EXPECT_FALSE(refused);
    ASSERT_TRUE(steer("accept-writes"));

    ASSERT_TRUE(steer("drop"));
    ASSERT_TRUE(links.waitFor([](const auto& l) { return !l.empty(); }, 30s));
    EXPECT_EQ(links.snapshot().front().first.handle, dev->handle);
    EXPECT_FALSE(links.snapshot().front().second);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(links.snapshot().size(), 1u);
    auto on = adapter->connected(*dev);
    ASSERT_TRUE(on);
    EXPECT_FALSE(*on);
}

}  // namespace
}  // namespace vantrel::ble
