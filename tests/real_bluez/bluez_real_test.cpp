// The BlueZ backend against the real bluetoothd, run by
// tests/real_bluez/vm.sh --gimbal --discover: the gimbal (gimbal.py) is served
// on the other emulated controller, steered through its control FIFO, and
// writes down what reached it. The shared scenarios (tests/ble/bluez_scenarios.cpp)
// run here with this environment; the cases below only make sense here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "../ble/bluez_scenarios.h"
#include "../ble/test_support.h"
#include "ble/bluez_adapter.h"

namespace vantrel::ble {
namespace {

using namespace std::chrono_literals;
using testsupport::recorder;
using testsupport::waitUntil;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string gimbalLog() { return readFile(std::getenv("REAL_BLUEZ_GIMBAL_LOG")); }

// One control line to the gimbal, and its confirmation.
bool steer(const std::string& line) {
    const auto before = count(gimbalLog(), " DONE " + line + "\n");
    std::ofstream(std::getenv("REAL_BLUEZ_GIMBAL_CONTROL")) << line << "\n";
    return waitUntil(30s, [&] {
        const auto log = gimbalLog();
        return count(log, " DONE " + line + "\n") > before || log.find("CONTROL-FAILED " + line) != std::string::npos;
    }) && count(gimbalLog(), " DONE " + line + "\n") > before;
}

// A command run inside the guest (see guest.sh); its status. The guest not
// answering is a failure of the machinery, not of the code under test.
int guest(const std::string& line) {
    const std::filesystem::path dir = std::getenv("REAL_BLUEZ_GUEST");
    std::filesystem::remove(dir / "reply");
    std::ofstream(dir / "request.new") << line << "\n";
    std::filesystem::rename(dir / "request.new", dir / "request");
    if (!waitUntil(120s, [&] { return std::filesystem::exists(dir / "reply"); })) {
        std::fprintf(stderr, "harness: the guest did not answer \"%s\" in 120 s\n", line.c_str());
        std::fflush(stderr);
        std::_Exit(125);
    }
    std::this_thread::sleep_for(50ms);
    int rc = -1;
    std::istringstream(readFile(dir / "reply")) >> rc;
    return rc;
}

class realEnvironment : public scenarios::environment {
public:
    std::string unavailable() override {
        return std::getenv("REAL_BLUEZ_GIMBAL_CONTROL") && std::getenv("REAL_BLUEZ_GUEST")
                   ? ""
                   : "runs under tests/real_bluez/vm.sh --gimbal";
    }
    void start() override {}
    bool control(const std::string& line) override { return steer(line); }
    std::string peerLog() override { return gimbalLog(); }

    bool power(bool on, powerSwitch how) override {
        if (how == powerSwitch::controller) return guest(std::string(on ? "hci-up" : "hci-down") + " hci0") == 0;
        GError* e = nullptr;
        objectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e));
        if (bus)
            variantPtr(g_dbus_connection_call_sync(
                bus.get(), "org.bluez", scenarios::centralAdapter, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean(on)), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &e));
        if (e) {
            ADD_FAILURE() << "powering " << (on ? "on" : "off") << ": " << e->message;
            g_error_free(e);
            return false;
        }
        return true;
    }

    // bluetoothd ended (SIGTERM) and started again in the guest; the gimbal
    // registers its application and advertisement with the new one.
    bool restartBluez() override {
        const auto ready = count(gimbalLog(), " READY\n");
        if (guest("restart-bluetoothd") != 0) return false;
        return waitUntil(60s, [&] { return count(gimbalLog(), " READY\n") > ready; });
    }

    // BlueZ keeps a link up about 2 s after its Disconnect: the next test's
    // backend (which does not know of it) would otherwise connect on the dying link.
    void finish(bool) override { std::this_thread::sleep_for(3s); }
};

std::unique_ptr<scenarios::environment> realBluez() { return std::make_unique<realEnvironment>(); }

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

    // The gimbal's address, from a scan.
    std::optional<Address> findGimbal() {
        recorder<advertisement> adverts;
        auto done = std::async(std::launch::async,
                               [&] { return adapter->scan([&](const advertisement& a) { adverts.add(a); }); });
        const bool found = adverts.waitFor(
            [](const auto& all) {
                return std::any_of(all.begin(), all.end(),
                                   [](const auto& a) { return a.name == scenarios::gimbalName; });
            },
            60s);
        while (done.wait_for(50ms) != std::future_status::ready) (void)adapter->stopScan();
        EXPECT_TRUE(done.get());
        if (!found) return std::nullopt;
        for (const auto& a : adverts.snapshot())
            if (a.name == scenarios::gimbalName) return a.address;
        return std::nullopt;
    }

    std::map<std::string, characteristic> characteristicsOf(const device& dev) {
        std::map<std::string, characteristic> out;
        auto services = adapter->services(dev);
        EXPECT_TRUE(services) << services.error().text;
        if (!services) return out;
        for (const auto& svc : *services) {
            if (svc.uuid != scenarios::gimbalService) continue;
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

// Out of range: a connect fails in its time; back in range it succeeds. Only
// here: the stand-in's connect failures and time-outs are its Connect modes
// (tests/ble), and how long a real controller tries is the radio's matter.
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

}  // namespace

namespace scenarios {
INSTANTIATE_TEST_SUITE_P(RealDaemon, BluezScenario, ::testing::Values(&realBluez));
}  // namespace scenarios

}  // namespace vantrel::ble
