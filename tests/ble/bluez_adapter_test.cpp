// The BlueZ backend against a BlueZ stand-in (dbusmock with bluez_stand_in.py)
// on a private system bus that each test starts and ends.
#include "ble/bluez_adapter.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "base/glib_ptr.h"
#include "base/ids.h"
#include "bluetooth_bridge/bluetooth.h"
#include "bluez_scenarios.h"
#include "stand_in_bus.h"
#include "test_support.h"

namespace vantrel::ble {
namespace {

using namespace std::chrono_literals;
using testsupport::childProcess;
using testsupport::recorder;
using testsupport::tempDir;
using testsupport::waitUntil;

using connectionPtr = objectPtr<GDBusConnection>;

constexpr const char* mockInterface = "org.bluez.Mock";
constexpr const char* deviceAddress = "C0:11:22:33:44:55";
// The same address as a number, first byte highest: C0:11:22:33:44:55 becomes 0xC01122334455.
// Tests create the device by the text and connect by the number, so the two must agree.
constexpr Address deviceNumber = 0xC01122334455ULL;


// Builds an array of strings. The type is given at the start, so an empty list works too. The
// result is a floating reference, which the g_variant_new call that receives it takes over.
GVariant* strings(std::initializer_list<const char*> items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const char* s : items) g_variant_builder_add(&b, "s", s);
    return g_variant_builder_end(&b);
}

// One private bus, the stand-in on it, a client connection for driving the
// stand-in, and the adapter under test; torn down in reverse order.
class BluezAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveDbusmock())
            GTEST_SKIP() << "/usr/bin/python3 has no dbusmock module (python3-dbusmock is not installed)";
        startBus();
    }

    void TearDown() override {
        adapter.reset();
        if (HasFailure() && dir) std::fprintf(stderr, "stand-in log:\n%s\n", dir->read("mock.log").c_str());
    }

    // An ASSERT leaves only the function it stands in. At the end of SetUp that is enough, because
    // gtest does not run the test body after a fatal failure there.
    void startBus() {
        const auto why = bus.startBus();
        ASSERT_TRUE(why.empty()) << why;
    }

    // As with startBus, the ASSERT ends only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void startStandIn() {
        const auto why = bus.startStandIn(std::string(VANTREL_BLE_TEST_DIR) + "/bluez_stand_in.py");
        ASSERT_TRUE(why.empty()) << why;
    }

    // The usual start: the stand-in with adapter hci0, and the adapter enabled.
    void startEnabled() {
        ASSERT_NO_FATAL_FAILURE(startStandIn());
        adapterPath = text(mockCall("AddLeAdapter", g_variant_new("(s)", "hci0")));
        adapter = std::make_unique<BluezAdapter>();
        auto r = adapter->enable();
        ASSERT_TRUE(r) << r.error().text;
        // Set before the test makes its first connection, so no report of a link is missed.
        adapter->setConnectHandler([this](const device& dev, bool up) { links.add({dev, up}); });
    }

    variantPtr call(const std::string& path, const char* iface, const char* method, GVariant* params,
                    GError** error = nullptr) {
        return variantPtr(g_dbus_connection_call_sync(client.get(), "org.bluez", path.c_str(), iface, method, params,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error));
    }

    variantPtr mockCall(const char* method, GVariant* params) {
        GError* e = nullptr;
        auto r = call("/", mockInterface, method, params, &e);
        EXPECT_TRUE(r) << method << ": " << (e ? e->message : "");
        if (e) g_error_free(e);
        return r;
    }

    void updateProperties(const std::string& path, const char* iface, GVariant* props) {
        GError* e = nullptr;
        auto r = call(path, "org.freedesktop.DBus.Mock", "UpdateProperties", g_variant_new("(s@a{sv})", iface, props),
                      &e);
        EXPECT_TRUE(r) << (e ? e->message : "");
        if (e) g_error_free(e);
    }

    void setProperty(const std::string& path, const char* iface, const char* name, GVariant* value) {
        auto r = call(path, "org.freedesktop.DBus.Properties", "Set", g_variant_new("(ssv)", iface, name, value));
        EXPECT_TRUE(r);
    }

    // A call that fails, for example because the object is gone, also reads as false. Waiting for
    // a property to turn false is therefore also satisfied when the whole object disappears.
    bool boolProperty(const std::string& path, const char* iface, const char* name) {
        auto r = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
        if (!r) return false;
        GVariant* v = nullptr;
        // The reply wraps the value in a variant. Unpacking it gives a reference of its own, which
        // owned releases.
        g_variant_get(r.get(), "(v)", &v);
        variantPtr owned(v);
        return g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    }

    // Takes the string or object path out of a reply that holds just that. A null reply or another
    // shape gives an empty string, so a failed mockCall leads to an empty path and not to a crash.
    static std::string text(const variantPtr& v) {
        if (!v || g_variant_n_children(v.get()) != 1) return {};
        variantPtr item(g_variant_get_child_value(v.get(), 0));
        if (!g_variant_is_of_type(item.get(), G_VARIANT_TYPE_STRING) &&
            !g_variant_is_of_type(item.get(), G_VARIANT_TYPE_OBJECT_PATH))
            return {};
        // The characters belong to item; they are copied into the returned string before item is
        // released.
        return g_variant_get_string(item.get(), nullptr);
    }

    std::string addDevice(const char* address, const char* name, std::initializer_list<const char*> uuids,
                          int rssi) {
        return text(mockCall("AddLeDevice", g_variant_new("(oss@asn)", adapterPath.c_str(), address, name,
                                                          strings(uuids), static_cast<gint16>(rssi))));
    }

    // One advertisement heard by BlueZ; false when BlueZ did not take it.
    bool advertise(const char* address, const char* name, std::initializer_list<const char*> uuids, int rssi) {
        auto r = mockCall("Advertise", g_variant_new("(oss@asn)", adapterPath.c_str(), address, name, strings(uuids),
                                                     static_cast<gint16>(rssi)));
        // g_variant_get writes a gboolean, which is as large as an int, so a C++ bool must not be
        // passed here.
        gboolean heard = FALSE;
        if (r) g_variant_get(r.get(), "(b)", &heard);
        return heard != FALSE;
    }

    // bluetoothd's disconnect timer and its time to forget unconnected devices.
    void setTimers(double disconnectSeconds, double forgetSeconds) {
        mockCall("SetTimers", g_variant_new("(dd)", disconnectSeconds, forgetSeconds));
    }

    // How many times the device was told to disconnect. The count adds up over a test, so a test
    // that repeats itself compares with an earlier reading.
    unsigned disconnectsOf(const std::string& path) {
        auto r = mockCall("CountDisconnects", g_variant_new("(o)", path.c_str()));
        guint32 count = 0;
        if (r) g_variant_get(r.get(), "(u)", &count);
        return count;
    }

    // Asks for the device's properties and takes any error as absence. It does not use mockCall,
    // because there a failed call would count as a test failure, while here it is an expected
    // answer.
    bool objectExists(const std::string& path) {
        variantPtr r(g_dbus_connection_call_sync(client.get(), "org.bluez", path.c_str(),
                                                 "org.freedesktop.DBus.Properties", "GetAll",
                                                 g_variant_new("(s)", "org.bluez.Device1"), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        return r != nullptr;
    }

    bool discovering() { return boolProperty(adapterPath, "org.bluez.Adapter1", "Discovering"); }

    // Returns the new service's object path. The handle decides the place in which the adapter
    // must list the service, whatever the order of these calls.
    std::string addService(const std::string& dev, int handle, const char* uuid, bool primary) {
        return text(mockCall("AddGattService", g_variant_new("(oqsb)", dev.c_str(), static_cast<guint16>(handle), uuid,
                                                             primary)));
    }

    // The flags are BlueZ's names for what a characteristic can do; the adapter's property bits
    // are checked against them. Returns the object path.
    std::string addCharacteristic(const std::string& svc, int handle, const char* uuid,
                                  std::initializer_list<const char*> flags) {
        return text(mockCall("AddGattCharacteristic", g_variant_new("(oqs@as)", svc.c_str(),
                                                                    static_cast<guint16>(handle), uuid,
                                                                    strings(flags))));
    }

    std::vector<std::pair<std::vector<std::uint8_t>, std::string>> writesTo(const std::string& chr) {
        std::vector<std::pair<std::vector<std::uint8_t>, std::string>> out;
        auto r = mockCall("GetWrites", g_variant_new("(o)", chr.c_str()));
        if (!r) return out;
        variantPtr list(g_variant_get_child_value(r.get(), 0));
        for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
            variantPtr item(g_variant_get_child_value(list.get(), i));
            variantPtr bytes(g_variant_get_child_value(item.get(), 0));
            variantPtr type(g_variant_get_child_value(item.get(), 1));
            gsize n = 0;
            // The pointer leads into the variant's own memory, so the bytes are copied into the
            // vector before the variant is released at the end of the pass.
            const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &n, 1));
            out.emplace_back(std::vector<std::uint8_t>(data, data + n), g_variant_get_string(type.get(), nullptr));
        }
        return out;
    }

    // A connected device with the GATT layout the service tests read.
    struct gattLayout {
        std::string devicePath, writeChr, quickChr, notifyChr, indicateChr, plainChr;
        device dev;
    };
    // Registers services and characteristics out of handle order and writes some UUIDs in
    // capitals, so that sorting and lower-casing by the adapter show in the results. The device is
    // connected only when the layout is complete.
    gattLayout connectedGimbal() {
        gattLayout g;
        g.devicePath = addDevice(deviceAddress, "Gimbal X", {}, -60);
        const auto second = addService(g.devicePath, 0x0020, "0000180f-0000-1000-8000-00805f9b34fb", true);
        const auto first = addService(g.devicePath, 0x000a, "0000FFE0-0000-1000-8000-00805F9B34FB", true);
        // Not primary: it must be missing from the list of services, yet it can be included by
        // another service.
        addService(g.devicePath, 0x0030, "00001801-0000-1000-8000-00805f9b34fb", false);
        addCharacteristic(second, 0x0021, "00002a19-0000-1000-8000-00805f9b34fb", {"read", "notify"});
        // Has every flag that maps to one of the low seven property bits, plus reliable-write,
        // which must add nothing to them.
        g.plainChr = addCharacteristic(first, 0x0014, "0000ffe5-0000-1000-8000-00805f9b34fb",
                                       {"broadcast", "read", "write-without-response", "write", "notify", "indicate",
                                        "authenticated-signed-writes", "reliable-write"});
        g.notifyChr = addCharacteristic(first, 0x0010, "0000ffe3-0000-1000-8000-00805f9b34fb", {"notify"});
        g.writeChr = addCharacteristic(first, 0x000c, "0000ffe1-0000-1000-8000-00805f9b34fb", {"read", "write"});
        g.quickChr = addCharacteristic(first, 0x000e, "0000ffe2-0000-1000-8000-00805f9b34fb",
                                       {"write-without-response", "encrypt-read"});
        g.indicateChr = addCharacteristic(first, 0x0012, "0000ffe4-0000-1000-8000-00805f9b34fb", {"indicate"});
        // Its UUID cannot be read, so the adapter has to leave it out of the list instead of
        // failing the whole call.
        addCharacteristic(first, 0x0016, "not-a-uuid", {"read"});
        auto dev = adapter->connect(deviceNumber, 5s);
        // ASSERT cannot be used in a function that returns a value. After a failed connect g.dev
        // keeps an empty handle, which some callers check.
        EXPECT_TRUE(dev) << (dev ? "" : dev.error().text);
        if (dev) g.dev = *dev;
        return g;
    }

    // Finds the adapter's own characteristic for an object path by walking the services; the
    // handle in it is the same path. A path that is not found fails the test and gives an empty
    // characteristic.
    characteristic characteristicAt(const device& dev, const std::string& path) {
        auto svcs = adapter->services(dev);
        if (!svcs) return {};
        for (const auto& s : *svcs) {
            auto chars = adapter->characteristics(s);
            if (!chars) continue;
            for (const auto& c : *chars)
                if (c.handle == path) return c;
        }
        ADD_FAILURE() << "no characteristic " << path;
        return {};
    }

    // Declared first and so destroyed last. The three names below refer to its members and must
    // come after it.
    testsupport::standInBus bus;  // the bus, the stand-in on it and a client connection
    tempDir* const dir = &bus.dir;
    connectionPtr& client = bus.client;
    std::optional<childProcess>& mock = bus.standIn;
    std::string adapterPath;
    // Callbacks record here; declared before the adapter, which goes first.
    recorder<std::pair<device, bool>> links;
    recorder<std::vector<std::uint8_t>> first, second, indications;
    recorder<radioState> radioStates;
    std::unique_ptr<BluezAdapter> adapter;
};

using scenarios::runningScan;

// ---- enable ----

// BlueZ and its adapters may start after the application and come and go:
// enable needs neither, and every scan looks again, failing quickly with a
// code while there is nothing to scan with.
TEST_F(BluezAdapterTest, ScansFollowBlueZAndItsAdaptersComingAndGoing) {
    BluezAdapter bt;
    auto enabled = bt.enable();
    ASSERT_TRUE(enabled) << enabled.error().text;
    // One scan with a known outcome. An empty text means it must run and deliver an advertisement;
    // any other text is the exact error it must end with.
    auto scanOnce = [&](const char* expected) {
        SCOPED_TRACE(expected);
        runningScan scan(bt);
        if (!*expected) {
            ASSERT_TRUE(waitUntil(10s, [&] { return discovering(); }));
            EXPECT_TRUE(advertise(deviceAddress, "Gimbal X", {}, -50));
            ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return !a.empty(); }));
            EXPECT_EQ(scan.adverts.snapshot().front().name, "Gimbal X");
            return;
        }
        auto r = scan.end();
        // There are two layers: the outer value tells whether the scan ended in time, the inner
        // one whether it ended well.
        ASSERT_TRUE(r) << "the scan did not end";
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().text, expected);
        // The code in the text is the one in the field.
        EXPECT_EQ(r->error().code, std::string_view(expected).ends_with("(error code 6)") ? 6 : 0);
    };
    // enable has already succeeded without BlueZ, so its absence shows up only here, in the scan.
    scanOnce("failed to start scanning: the Bluetooth service is not running (error code 6)");
    ASSERT_NO_FATAL_FAILURE(startStandIn());
    scanOnce("failed to start scanning: no Bluetooth adapter found (error code 6)");
    adapterPath = text(mockCall("AddLeAdapter", g_variant_new("(s)", "hci0")));
    scanOnce("");

    // The adapter is unplugged while scanning and connected, and plugged in again.
    {
        bt.setConnectHandler([this](const device& dev, bool up) { links.add({dev, up}); });
        // A second device, so that the link does not involve the one scanOnce advertises.
        addDevice("C0:11:22:33:44:66", "Gimbal Y", {}, -60);
        auto dev = bt.connect(0xC01122334466ULL, 5s);
        ASSERT_TRUE(dev) << dev.error().text;
        runningScan scan(bt);
        ASSERT_TRUE(waitUntil(10s, [&] { return discovering(); }));
        // Takes the adapter away under a running scan and an open link at once; both have to be
        // told.
        mockCall("RemoveAdapter", g_variant_new("(s)", "hci0"));
        auto r = scan.end();
        ASSERT_TRUE(r) << "the scan did not end";
        ASSERT_FALSE(*r);
        // A running scan that loses its adapter ends with code 1. Starting one when there is no
        // adapter gives 6, as the next scanOnce shows.
        EXPECT_EQ(r->error().text, "scanning stopped: the adapter was removed (error code 1)");
        EXPECT_EQ(r->error().code, 1);
        ASSERT_TRUE(links.waitFor([](const auto& l) { return !l.empty(); })) << "the link was not reported lost";
        EXPECT_EQ(links.snapshot().front().first.handle, dev->handle);
    }
    scanOnce("failed to start scanning: no Bluetooth adapter found (error code 6)");
    adapterPath = text(mockCall("AddLeAdapter", g_variant_new("(s)", "hci0")));
    scanOnce("");

    // bluetoothd restarts: a new owner of its name.
    mock.reset();
    // enable is not called again after the restart: the same BluezAdapter must notice the new
    // owner of the name by itself.
    scanOnce("failed to start scanning: the Bluetooth service is not running (error code 6)");
    ASSERT_NO_FATAL_FAILURE(startStandIn());
    adapterPath = text(mockCall("AddLeAdapter", g_variant_new("(s)", "hci0")));
    scanOnce("");
    // Connecting must work with the restarted service too. The device is known there because the
    // scan just before advertised it.
    auto dev = bt.connect(deviceNumber, 5s);
    EXPECT_TRUE(dev) << dev.error().text;
}

// What the page sees: with no BlueZ at start, "unsupported" from the start
// (the scan it asks for fails quickly and is retried); once BlueZ has an
// adapter the state turns "on".
TEST_F(BluezAdapterTest, TheStateThePageSeesFollowsBluetoothAppearingLater) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> states;
    // Waits for the newest state to be the wanted one and returns at once if it already is. It
    // cannot tell a repeated state from a single one; the full list at the end does that.
    auto lastState = [&](const std::string& wanted, std::chrono::seconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return !states.empty() && states.back() == wanted; });
    };
    bluetoothEnv env;
    env.log = [](std::string_view) {};
    auto bt = newBluetooth(
        [&](const Message& message) {
            if (message.value("t", "") != "state") return;
            {
                // states is shared with the test's waiting thread. The lock ends before
                // notify_all, so the woken thread does not run straight into a held mutex.
                std::lock_guard lock(m);
                states.push_back(message.value("state", ""));
            }
            cv.notify_all();
        },
        std::make_unique<BluezAdapter>(), env);
    // The start has to be over before the page's messages are played in, so that the list of
    // states comes out the same on each run.
    bt->waitReadyForTesting();
    bt->handle(Message{{"t", "hello"}});
    EXPECT_TRUE(lastState("unsupported", 5s));
    bt->handle(Message{{"t", "scan"}, {"on", true}});
    ASSERT_NO_FATAL_FAILURE(startStandIn());
    adapterPath = text(mockCall("AddLeAdapter", g_variant_new("(s)", "hci0")));
    EXPECT_TRUE(lastState("on", 15s));
    bt->handle(Message{{"t", "scan"}, {"on", false}});
    // Destroyed before the list is read, so no further state can be added to it.
    bt.reset();
    std::lock_guard lock(m);
    // The whole history counts: a state that flickered or came once too often fails here even if
    // the waits above were content.
    EXPECT_EQ(states, (std::vector<std::string>{"unsupported", "unsupported", "on"}));
}

// The radio is the first adapter BlueZ lists: its power, as BlueZ signals it;
// none when the last adapter is removed or BlueZ goes away.
TEST_F(BluezAdapterTest, TheRadioStateFollowsTheAdaptersComingAndGoing) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    // BlueZ changes nothing after this, so the first "on" must come from the handler being set.
    adapter->setRadioHandler([this](radioState s) { radioStates.add(s); });
    const auto last = [&](radioState wanted) {
        return radioStates.waitFor([&](const auto& v) { return !v.empty() && v.back() == wanted; });
    };
    ASSERT_TRUE(last(radioState::on));
    // A second adapter must not change the radio while the first is there. Nothing is waited for
    // here; the list at the end would show an extra entry.
    const auto spare = text(mockCall("AddLeAdapter", g_variant_new("(s)", "hci1")));
    setProperty(spare, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(false));
    // Makes sure the spare is off before hci0 goes, so the "off" below is the spare's own state.
    ASSERT_TRUE(waitUntil(5s, [&] { return !boolProperty(spare, "org.bluez.Adapter1", "Powered"); }));
    mockCall("RemoveLeAdapter", g_variant_new("(o)", adapterPath.c_str()));
    ASSERT_TRUE(last(radioState::off)) << "the spare adapter, powered off, is the radio now";
    mockCall("RemoveLeAdapter", g_variant_new("(o)", spare.c_str()));
    ASSERT_TRUE(last(radioState::absent));
    adapterPath = text(mockCall("AddLeAdapter", g_variant_new("(s)", "hci0")));
    ASSERT_TRUE(last(radioState::on));
    mock.reset();
    ASSERT_TRUE(last(radioState::absent)) << "BlueZ gone";
    // Five entries for five changes: on at the start, off with the switch to the spare, absent
    // without adapters, on with hci0 back, absent without BlueZ. Adding and powering off the spare
    // left none.
    EXPECT_EQ(radioStates.snapshot(), (std::vector<radioState>{radioState::on, radioState::off, radioState::absent,
                                                               radioState::on, radioState::absent}));
}

TEST_F(BluezAdapterTest, EnableFailsWithoutABus) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir->path / "no-such-socket").string()).c_str(), 1);
    // The address now names a socket that does not exist. A missing bus is an error of enable
    // itself, unlike a missing BlueZ, which enable tolerates.
    BluezAdapter noBus;
    auto r = noBus.enable();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
}

// ---- scanning ----

TEST_F(BluezAdapterTest, ScanReportsDevicesMergedPerAddressUntilStopped) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    // Stopping without a scan is an error with its own kind, not a silent success.
    auto stop = adapter->stopScan();
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().text, "bluetooth: there is no scan in progress");
    EXPECT_EQ(stop.error().kind, errorKind::noScan);

    runningScan scan(*adapter);
    // Devices are added only once discovery runs, so that their signals fall within the scan.
    ASSERT_TRUE(waitUntil(10s, [&] { return boolProperty(adapterPath, "org.bluez.Adapter1", "Discovering"); }));
    auto filter = mockCall("GetDiscoveryFilter", g_variant_new("(o)", adapterPath.c_str()));
    ASSERT_TRUE(filter);
    variantPtr dict(g_variant_get_child_value(filter.get(), 0));
    const gchar* transport = nullptr;
    gboolean duplicates = FALSE;
    // "&s" lends the string out of dict without a copy: it needs no free and is valid as long as
    // dict.
    EXPECT_TRUE(g_variant_lookup(dict.get(), "Transport", "&s", &transport));
    EXPECT_STREQ(transport, "le");
    EXPECT_TRUE(g_variant_lookup(dict.get(), "DuplicateData", "b", &duplicates));
    EXPECT_TRUE(duplicates);
    gint16 rssi = 0;
    EXPECT_TRUE(g_variant_lookup(dict.get(), "RSSI", "n", &rssi)) << "every change of signal strength is asked for";
    // The entry has to be present for small changes to be signalled; at -127 it shuts out none of
    // the strengths used in these tests.
    EXPECT_EQ(rssi, -127);

    const auto path = addDevice(deviceAddress, "Gimbal X", {"0000FFE0-0000-1000-8000-00805F9B34FB"}, -70);
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return a.size() >= 1; }));
    auto first = scan.adverts.snapshot().front();
    EXPECT_EQ(first.address, deviceNumber);
    EXPECT_EQ(first.rssi, -70);
    EXPECT_EQ(first.name, "Gimbal X");
    // Given in capitals above, it must come out in lower case, so that UUIDs can be compared as
    // text.
    EXPECT_EQ(first.uuids, std::vector<std::string>{"0000ffe0-0000-1000-8000-00805f9b34fb"});

    // A later advertisement without the name keeps it; UUIDs are joined.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "RSSI", g_variant_new_int16(-41));
    // Three entries, one addition: "180a" is the short form and becomes
    // 0000180a-0000-1000-8000-00805f9b34fb, the second is known already and must not appear twice,
    // and "junk" is dropped. The list therefore grows from one to two, with the known one first.
    g_variant_builder_add(&b, "{sv}", "UUIDs", strings({"180a", "0000ffe0-0000-1000-8000-00805f9b34fb", "junk"}));
    updateProperties(path, "org.bluez.Device1", g_variant_builder_end(&b));
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return a.size() >= 2; }));
    auto second = scan.adverts.snapshot().back();
    EXPECT_EQ(second.rssi, -41);
    EXPECT_EQ(second.name, "Gimbal X");
    EXPECT_EQ(second.uuids, (std::vector<std::string>{"0000ffe0-0000-1000-8000-00805f9b34fb",
                                                      "0000180a-0000-1000-8000-00805f9b34fb"}));

    // Link state changes are no advertisements.
    setProperty(path, "org.bluez.Device1", "Trusted", g_variant_new_boolean(TRUE));

    ASSERT_TRUE(adapter->stopScan());
    auto ended = scan.end();
    ASSERT_TRUE(ended) << "the scan did not end";
    // A scan ended by stopScan counts as a success; only an end from elsewhere is an error.
    EXPECT_TRUE(*ended) << ended->error().text;
    // Still two: the change of Trusted between them was not passed on as an advertisement.
    EXPECT_EQ(scan.adverts.snapshot().size(), 2u);
    // The stop has to reach BlueZ as well, or the radio would go on searching for nobody.
    EXPECT_TRUE(waitUntil(5s, [&] { return !boolProperty(adapterPath, "org.bluez.Adapter1", "Discovering"); }));
}

// BlueZ signals a name only when it changes and UUIDs only when new ones are
// added: in a later scan a device it knows shows only its signal strength, and
// is still passed on with its name and services.
TEST_F(BluezAdapterTest, ADeviceBlueZKnowsKeepsItsNameAndServicesInLaterScans) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    const std::vector<std::string> services{"0000ffe0-0000-1000-8000-00805f9b34fb"};
    // In the first round the device is new to BlueZ; in the second it is known, and only the
    // strength is signalled. The strengths are -61 and -62, so neither round can pass on the
    // other's value.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        runningScan scan(*adapter);
        ASSERT_TRUE(waitUntil(10s, [&] { return discovering(); }));
        EXPECT_TRUE(advertise(deviceAddress, "Gimbal X", {"0000FFE0-0000-1000-8000-00805F9B34FB"}, -60 - round));
        ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return !a.empty(); }));
        const auto adv = scan.adverts.snapshot().front();
        EXPECT_EQ(adv.rssi, -60 - round);
        EXPECT_EQ(adv.name, "Gimbal X");
        EXPECT_EQ(adv.uuids, services);
        ASSERT_TRUE(adapter->stopScan());
        ASSERT_TRUE(scan.end());
    }
    // A device BlueZ knew before the application started (paired, say).
    addDevice("C0:11:22:33:44:66", "Gimbal Y", {"0000ffe0-0000-1000-8000-00805f9b34fb"}, -70);
    runningScan scan(*adapter);
    ASSERT_TRUE(waitUntil(10s, [&] { return discovering(); }));
    // Sent without name and services, so those in the result can only come from what BlueZ holds
    // about the device.
    EXPECT_TRUE(advertise("C0:11:22:33:44:66", "", {}, -40));
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return !a.empty(); }));
    EXPECT_EQ(scan.adverts.snapshot().front().name, "Gimbal Y");
    EXPECT_EQ(scan.adverts.snapshot().front().uuids, services);
}

// Without an RSSI or Pathloss entry in the filter BlueZ signals only changes of
// 8 dBm or more.
TEST_F(BluezAdapterTest, EveryChangeOfSignalStrengthIsReported) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    runningScan scan(*adapter);
    ASSERT_TRUE(waitUntil(10s, [&] { return discovering(); }));
    // The steps are 3, 2 and 0 dBm, all below the 8 that BlueZ would wait for. The repeated -61
    // must be reported too, although the value does not change.
    for (const int rssi : {-60, -63, -61, -61})
        EXPECT_TRUE(advertise(deviceAddress, "Gimbal X", {}, rssi));
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return a.size() >= 4; }, 5s))
        << scan.adverts.snapshot().size() << " advertisements";
    std::vector<int> got;
    for (const auto& a : scan.adverts.snapshot()) got.push_back(a.rssi);
    // The order is checked too: advertisements may be neither merged nor overtaken.
    EXPECT_EQ(got, (std::vector<int>{-60, -63, -61, -61}));
}

// While another program keeps the adapter discovering, BlueZ holds the signal
// strength of the devices it heard and signals it again only when it changes:
// a scan started then passes those devices on at once.
TEST_F(BluezAdapterTest, AScanBesideAnotherProgramsDiscoveryReportsWhatBlueZHeardAlready) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    // Sent over the test's own connection, so for BlueZ it is another client's discovery and not
    // the adapter's.
    ASSERT_TRUE(call(adapterPath, "org.bluez.Adapter1", "StartDiscovery", nullptr));
    // Heard before the scan starts and not repeated, so the scan must pass on what BlueZ holds and
    // not wait for a signal.
    EXPECT_TRUE(advertise(deviceAddress, "Gimbal X", {"0000ffe0-0000-1000-8000-00805f9b34fb"}, -55));
    runningScan scan(*adapter);
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return !a.empty(); }));
    const auto adv = scan.adverts.snapshot().front();
    EXPECT_EQ(adv.address, deviceNumber);
    EXPECT_EQ(adv.rssi, -55);
    EXPECT_EQ(adv.name, "Gimbal X");
    EXPECT_EQ(adv.uuids, std::vector<std::string>{"0000ffe0-0000-1000-8000-00805f9b34fb"});
}

// bluetoothd 5.66 once left a StartDiscovery unanswered when another client's
// start overlapped it: the scan asks again rather than wait out the call's time.
TEST_F(BluezAdapterTest, AStartDiscoveryLeftUnansweredIsAskedAgain) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    // Prepared before the scan, since it applies to the next StartDiscovery, which is the scan's
    // first.
    mockCall("HoldNextStart", g_variant_new("(od)", adapterPath.c_str(), 4.0));
    runningScan scan(*adapter);
    ASSERT_TRUE(waitUntil(15s, [&] { return discovering(); }));
    auto starts = mockCall("CountStarts", g_variant_new("(o)", adapterPath.c_str()));
    guint32 count = 0;
    if (starts) g_variant_get(starts.get(), "(u)", &count);
    // The unanswered call and one repeat. Three would mean the adapter asks again although its
    // second call was answered.
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(advertise(deviceAddress, "Gimbal X", {}, -50));
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return !a.empty(); }));
}

TEST_F(BluezAdapterTest, ScanFailuresCarryTheirErrorCode) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    // What BlueZ answers to StartDiscovery, and the text and code that must come of it.
    struct failureCase {
        const char* errorName;
        const char* message;
        const char* expected;
        int code;
    };
    // The code follows from the error's name and also from its message: two rows carry
    // org.bluez.Error.Failed, but the one that mentions rfkill gives 7, while the other gives 0
    // and its text has no code added.
    const failureCase cases[] = {
        {"org.bluez.Error.NotReady", "Resource Not Ready", "failed to start scanning: Resource Not Ready (error code 1)", 1},
        {"org.bluez.Error.NotPermitted", "Not Permitted", "failed to start scanning: Not Permitted (error code 7)", 7},
        {"org.bluez.Error.Failed", "Blocked through rfkill", "failed to start scanning: Blocked through rfkill (error code 7)", 7},
        {"org.bluez.Error.NotSupported", "Not Supported", "failed to start scanning: Not Supported (error code 6)", 6},
        {"org.bluez.Error.Failed", "Operation failed", "failed to start scanning: Operation failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        mockCall("SetStartError", g_variant_new("(oss)", adapterPath.c_str(), c.errorName, c.message));
        // There is no wait for discovery here, because the scan never gets as far as running.
        runningScan scan(*adapter);
        auto r = scan.end();
        ASSERT_TRUE(r) << "the scan did not end";
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().text, c.expected);
        EXPECT_EQ(r->error().code, c.code);
    }
}

TEST_F(BluezAdapterTest, ScanEndedByTheSystemSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    struct endCase {
        const char* property;
        const char* expected;
        int code;
    };
    // Losing the power is a known cause and has code 1. When discovery merely stops while the
    // adapter stays on, the cause is unknown and the code is 0.
    const endCase cases[] = {
        {"Powered", "scanning stopped: the adapter is powered off (error code 1)", 1},
        {"Discovering", "scanning stopped by the system", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        // Each pass begins with the power on, because the first one turns it off.
        setProperty(adapterPath, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(TRUE));
        runningScan scan(*adapter);
        ASSERT_TRUE(waitUntil(10s, [&] { return boolProperty(adapterPath, "org.bluez.Adapter1", "Discovering"); }));
        if (std::string_view(c.property) == "Powered")  // as bluetoothd powers off: links, then the adapter
            mockCall("SetPowered", g_variant_new("(ob)", adapterPath.c_str(), FALSE));
        else
            setProperty(adapterPath, "org.bluez.Adapter1", c.property, g_variant_new_boolean(FALSE));
        auto ended = scan.end();
        ASSERT_TRUE(ended) << "the scan did not end";
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().text, c.expected);
        EXPECT_EQ(ended->error().code, c.code);
    }
    // Powered off from the start: refused with the same code.
    setProperty(adapterPath, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(FALSE));
    runningScan scan(*adapter);
    auto r = scan.end();
    ASSERT_TRUE(r) << "the scan did not end";
    ASSERT_FALSE(*r);
    // The same code as for a power-off during the scan, but the text says that it never started.
    EXPECT_EQ(r->error().text, "failed to start scanning: Resource Not Ready (error code 1)");
    EXPECT_EQ(r->error().code, 1);
}

TEST_F(BluezAdapterTest, BlueZGoingAwayEndsTheScanAndTheLinks) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    addDevice(deviceAddress, "Gimbal X", {}, -60);
    auto dev = adapter->connect(deviceNumber, 5s);
    ASSERT_TRUE(dev) << dev.error().text;
    runningScan scan(*adapter);
    ASSERT_TRUE(waitUntil(10s, [&] { return boolProperty(adapterPath, "org.bluez.Adapter1", "Discovering"); }));
    mock.reset();
    auto ended = scan.end();
    ASSERT_TRUE(ended) << "the scan did not end";
    ASSERT_FALSE(*ended);
    // Only the code is fixed here, not the wording. Code 1 is what a scan cut off by a lost
    // adapter or lost power carries as well.
    EXPECT_NE(ended->error().text.find("error code 1"), std::string::npos) << ended->error().text;
    EXPECT_EQ(ended->error().code, 1);
    ASSERT_TRUE(links.waitFor([](const auto& l) { return !l.empty(); }));
    EXPECT_EQ(links.snapshot().front().first.handle, dev->handle);
    // Asking about a handle whose BlueZ is gone is no error: the answer is simply that it is not
    // connected.
    auto on = adapter->connected(*dev);
    ASSERT_TRUE(on);
    EXPECT_FALSE(*on);
}

TEST_F(BluezAdapterTest, SignalsFromOthersThanBlueZAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    const auto path = addDevice(deviceAddress, "Gimbal X", {}, -60);
    auto dev = adapter->connect(deviceNumber, 5s);
    ASSERT_TRUE(dev) << dev.error().text;
    runningScan scan(*adapter);
    ASSERT_TRUE(waitUntil(10s, [&] { return boolProperty(adapterPath, "org.bluez.Adapter1", "Discovering"); }));

    GVariantBuilder fake;
    g_variant_builder_init(&fake, G_VARIANT_TYPE("a{sv}"));
    // Both values would leave a trace if believed: a link reported lost and an advertisement with
    // strength -1.
    g_variant_builder_add(&fake, "{sv}", "Connected", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&fake, "{sv}", "RSSI", g_variant_new_int16(-1));
    // No destination means a broadcast. Path, interface and contents look like BlueZ's own, so
    // only the sender's bus name tells them apart.
    ASSERT_TRUE(g_dbus_connection_emit_signal(client.get(), nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                                              "PropertiesChanged",
                                              g_variant_new("(s@a{sv}@as)", "org.bluez.Device1",
                                                            g_variant_builder_end(&fake), strings({})),
                                              nullptr));
    // BlueZ's own change comes after the impostor's on the bus.
    GVariantBuilder real;
    g_variant_builder_init(&real, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&real, "{sv}", "RSSI", g_variant_new_int16(-33));
    updateProperties(path, "org.bluez.Device1", g_variant_builder_end(&real));
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return !a.empty(); }));
    // The genuine -33 has arrived, so the forged signal sent before it has had its turn: a -1
    // would be in the list by now.
    for (const auto& adv : scan.adverts.snapshot()) EXPECT_EQ(adv.rssi, -33);
    EXPECT_TRUE(links.snapshot().empty());
    auto on = adapter->connected(*dev);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
}

// ---- connections ----

TEST_F(BluezAdapterTest, ConnectSucceedsOrFailsWithItsText) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    struct connectCase {
        const char* mode;
        std::chrono::milliseconds timeout;
        const char* expected;  // "" for success
        errorKind kind;
    };
    const connectCase cases[] = {
        {"ok", 5000ms, "", errorKind::failed},
        {"quiet", 5000ms, "", errorKind::failed},
        {"unresolved", 300ms, "timeout on Connect", errorKind::timedOut},
        {"slow", 200ms, "timeout on Connect", errorKind::timedOut},
        {"fail", 5000ms, "error connecting to device: Software caused connection abort", errorKind::failed},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        char addr[18];
        // The number goes up first, so the addresses end in 01 to 05. A device for each case keeps
        // an abandoned attempt from reaching into the next one. 17 characters and the terminator
        // fill the 18 bytes.
        std::snprintf(addr, sizeof addr, "C0:11:22:33:44:%02X", ++n);
        const auto path = addDevice(addr, "", {}, -60);
        mockCall("SetConnectMode", g_variant_new("(os)", path.c_str(), c.mode));
        auto dev = adapter->connect(*parseDeviceId(addr), c.timeout);
        if (!*c.expected) {
            ASSERT_TRUE(dev) << dev.error().text;
            EXPECT_EQ(dev->address, *parseDeviceId(addr));
            auto on = adapter->connected(*dev);
            ASSERT_TRUE(on);
            EXPECT_TRUE(*on);
            // A second connection to the same device is another handle.
            auto again = adapter->connect(*parseDeviceId(addr), c.timeout);
            ASSERT_TRUE(again) << again.error().text;
            // The handle names this one connection, not the device, so that either can be closed
            // without the other.
            EXPECT_NE(again->handle, dev->handle);
            continue;
        }
        ASSERT_FALSE(dev);
        EXPECT_EQ(dev.error().text, c.expected);
        EXPECT_EQ(dev.error().kind, c.kind);
        // Only the time-outs are followed up: there BlueZ may still be at work on the attempt,
        // whereas in the "fail" case it has already given its answer.
        if (std::string(c.expected) == "timeout on Connect") {
            // The attempt was given up: the device was told to disconnect.
            EXPECT_TRUE(waitUntil(10s, [&] { return disconnectsOf(path) > 0; }));
            EXPECT_TRUE(waitUntil(10s, [&] { return !boolProperty(path, "org.bluez.Device1", "Connected"); }));
        }
    }
    auto unknown = adapter->connect(0xC0FFEE999999ULL, 2s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "device with the given address was not found");
    // An unknown device has a kind of its own, apart from a time-out, although connect may spend
    // its time looking for it.
    EXPECT_EQ(unknown.error().kind, errorKind::notFound);
}

TEST_F(BluezAdapterTest, LostLinkAndDisconnectReachTheHandlerOnce) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    const auto path = addDevice(deviceAddress, "Gimbal X", {}, -60);

    auto dev = adapter->connect(deviceNumber, 5s);
    ASSERT_TRUE(dev) << dev.error().text;
    mockCall("DropLink", g_variant_new("(o)", path.c_str()));
    ASSERT_TRUE(links.waitFor([](const auto& l) { return !l.empty(); }));
    // The first entry is already the loss: a successful connect is not reported to the handler.
    auto lost = links.snapshot().front();
    EXPECT_EQ(lost.first.handle, dev->handle);
    EXPECT_EQ(lost.first.address, deviceNumber);
    EXPECT_FALSE(lost.second);
    auto on = adapter->connected(*dev);
    ASSERT_TRUE(on);
    EXPECT_FALSE(*on);

    // Disconnecting: told from within disconnect, not again by BlueZ's signal.
    auto again = adapter->connect(deviceNumber, 5s);
    ASSERT_TRUE(again) << again.error().text;
    // Cleared so that the counts below concern the second connection alone.
    links.clear();
    EXPECT_TRUE(adapter->disconnect(*again));
    // Read without waiting: the report has to be there when disconnect returns.
    EXPECT_EQ(links.snapshot().size(), 1u);
    EXPECT_TRUE(waitUntil(10s, [&] { return !boolProperty(path, "org.bluez.Device1", "Connected"); }));
    EXPECT_TRUE(adapter->disconnect(*again)) << "a second disconnect is harmless";
    // BlueZ's Connected=false has been handled once a later advertisement is.
    runningScan scan(*adapter);
    ASSERT_TRUE(waitUntil(10s, [&] { return boolProperty(adapterPath, "org.bluez.Adapter1", "Discovering"); }));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "RSSI", g_variant_new_int16(-50));
    // This change follows Connected=false from the same sender, so once it has arrived as an
    // advertisement, a second report of the disconnect would already be in the list.
    updateProperties(path, "org.bluez.Device1", g_variant_builder_end(&b));
    ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return !a.empty(); }));
    EXPECT_EQ(links.snapshot().size(), 1u);
}

// BlueZ's Disconnect only arms a timer (2 s) before the link goes down, and a
// Connect meanwhile succeeds at once on the dying link. A connect made while a
// disconnect of ours is under way must end with a link that lasts.
TEST_F(BluezAdapterTest, AConnectRightAfterADisconnectGetsALinkThatLasts) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    // The disconnect timer is cut to half a second to keep the test short; the 30 seconds keep the
    // device from being forgotten meanwhile.
    setTimers(0.5, 30);
    const auto path = addDevice(deviceAddress, "Gimbal X", {}, -60);
    // Covers both ways a new connect can meet the disconnect: after the call has returned, and
    // while it still runs on another thread.
    for (const bool fromAnotherThread : {false, true}) {
        SCOPED_TRACE(fromAnotherThread ? "disconnect still running" : "disconnect returned");
        auto first = adapter->connect(deviceNumber, 5s);
        ASSERT_TRUE(first) << first.error().text;
        // The count goes on over both passes, so each one compares with its own starting point.
        const unsigned before = disconnectsOf(path);
        // Deferred, the disconnect runs on this thread inside the wait below; async runs it on
        // another thread beside the second connect.
        auto closing = std::async(fromAnotherThread ? std::launch::async : std::launch::deferred,
                                  [&] { return adapter->disconnect(*first); });
        if (!fromAnotherThread) closing.wait();
        // The second connect must start only after BlueZ has received the Disconnect, or the case
        // under test would not arise.
        ASSERT_TRUE(waitUntil(5s, [&] { return disconnectsOf(path) > before; }));
        links.clear();
        auto second = adapter->connect(deviceNumber, 5s);
        ASSERT_TRUE(second) << second.error().text;
        // In the first pass the result is there already and this returns at once; in the second
        // the other thread has to be finished before the link is judged.
        closing.wait();
        // More than twice the half second set above, so a link still caught by the timer would be
        // down by now.
        std::this_thread::sleep_for(1200ms);  // past BlueZ's disconnect timer
        auto on = adapter->connected(*second);
        ASSERT_TRUE(on);
        EXPECT_TRUE(*on) << "the new link dropped";
        EXPECT_TRUE(boolProperty(path, "org.bluez.Device1", "Connected"));
        // A report for the first handle may still arrive in this time; one for the new handle
        // would mean that the link had dropped.
        for (const auto& [dev, up] : links.snapshot()) EXPECT_NE(dev.handle, second->handle);
        ASSERT_TRUE(adapter->disconnect(*second));
        // The next pass has to begin without a link, so this one waits until BlueZ has really
        // taken it down.
        ASSERT_TRUE(waitUntil(5s, [&] { return !boolProperty(path, "org.bluez.Device1", "Connected"); }));
    }
}

// bluetoothd keeps Connect waiting while the device does not advertise. A
// connect out of time calls the attempt off with Disconnect: the device must
// not connect behind the caller's back once it is in range again, and the
// next connect gets it.
TEST_F(BluezAdapterTest, AConnectOutOfTimeIsCalledOffAndTheNextOneConnects) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    const auto path = addDevice(deviceAddress, "Gimbal X", {}, -60);
    mockCall("SetConnectMode", g_variant_new("(os)", path.c_str(), "away"));
    const auto began = std::chrono::steady_clock::now();
    auto gone = adapter->connect(deviceNumber, 500ms);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, errorKind::timedOut);
    EXPECT_EQ(gone.error().text, "timeout on Connect");
    // The limit was 500 ms. The margin allows for a slow machine but not for waiting until BlueZ
    // answers.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    ASSERT_TRUE(waitUntil(5s, [&] { return disconnectsOf(path) > 0; })) << "the attempt was not called off";
    // Only after the attempt was seen to be called off, so that a Connect still pending cannot be
    // what connects next.
    mockCall("SetConnectMode", g_variant_new("(os)", path.c_str(), "ok"));  // in range again
    EXPECT_FALSE(boolProperty(path, "org.bluez.Device1", "Connected")) << "connected by the abandoned attempt";
    auto back = adapter->connect(deviceNumber, 5s);
    ASSERT_TRUE(back) << back.error().text;
    auto on = adapter->connected(*back);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    // Neither the abandoned attempt nor the successful connect may appear as a lost link, since
    // the caller never had one to lose.
    EXPECT_TRUE(links.snapshot().empty());
}

// BlueZ answers Disconnect only once the link is down, about 2 seconds later:
// closing several links must not wait for each answer, or those after the
// first never get their Disconnect before the process ends.
TEST_F(BluezAdapterTest, DisconnectsGoOutWithoutWaitingForTheLinksToDrop) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    // The real delay of 2 seconds, because the test is about not waiting for it.
    setTimers(2.0, 30);
    std::vector<std::string> paths;
    std::vector<device> devs;
    for (int i = 1; i <= 3; ++i) {
        char addr[18];
        // Addresses ending in 01, 02 and 03: three devices with three separate links.
        std::snprintf(addr, sizeof addr, "C0:11:22:33:44:%02X", i);
        paths.push_back(addDevice(addr, "", {}, -60));
        auto dev = adapter->connect(*parseDeviceId(addr), 5s);
        ASSERT_TRUE(dev) << dev.error().text;
        devs.push_back(*dev);
    }
    const auto began = std::chrono::steady_clock::now();
    for (const auto& dev : devs) EXPECT_TRUE(adapter->disconnect(dev));
    // Waiting for each link in turn would take about 6 seconds and for a single one about 2, so a
    // second rules out both.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    // Exactly one Disconnect for each device, and while the links are still up, since they drop
    // only after 2 seconds.
    EXPECT_TRUE(waitUntil(1s, [&] {
        return std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return disconnectsOf(p) == 1; });
    })) << "not every device got its Disconnect within a second";
    EXPECT_TRUE(waitUntil(10s, [&] {
        return std::none_of(paths.begin(), paths.end(),
                            [&](const auto& p) { return boolProperty(p, "org.bluez.Device1", "Connected"); });
    }));
    // Each disconnect reports its own handle once; BlueZ's later signals add nothing.
    EXPECT_EQ(links.snapshot().size(), 3u);
}

// bluetoothd forgets a device it has only heard some 30 s after last hearing
// it, and refuses the experimental ConnectDevice: a device it does not know is
// looked for with a discovery, then connected.
TEST_F(BluezAdapterTest, ADeviceBlueZHasForgottenIsLookedForAndConnected) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    // The device is forgotten 0.3 seconds after it was last heard, so the test need not wait the
    // real 30.
    setTimers(0.5, 0.3);
    // BlueZ names a device's object after its address, with underscores for the colons. The path
    // is written out here because the device comes from an advertisement and not from addDevice,
    // which would have returned it.
    const std::string path = adapterPath + "/dev_C0_11_22_33_44_55";
    {
        runningScan scan(*adapter);
        ASSERT_TRUE(waitUntil(10s, [&] { return discovering(); }));
        EXPECT_TRUE(advertise(deviceAddress, "Gimbal X", {}, -60));
        ASSERT_TRUE(scan.adverts.waitFor([](const auto& a) { return !a.empty(); }));
    }
    ASSERT_TRUE(waitUntil(5s, [&] { return !objectExists(path); })) << "the stand-in did not forget the device";
    // The device can be heard again but has no object yet, so connect has to find it through a
    // discovery of its own.
    mockCall("SetInRange", g_variant_new("(oss@asnu)", adapterPath.c_str(), deviceAddress, "Gimbal X", strings({}),
                                         static_cast<gint16>(-60), 100u));
    auto dev = adapter->connect(deviceNumber, 5s);
    ASSERT_TRUE(dev) << dev.error().text;
    EXPECT_TRUE(boolProperty(path, "org.bluez.Device1", "Connected"));
    // That discovery was started by connect, which must also end it, whatever the outcome.
    EXPECT_TRUE(waitUntil(5s, [&] { return !discovering(); })) << "the discovery was left running";

    // Not in range: not found once the time is up.
    const auto began = std::chrono::steady_clock::now();
    auto missing = adapter->connect(0xC0FFEE999999ULL, 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "device with the given address was not found");
    // Shows that the time was really used for looking. The bound lies a little under the full
    // second to allow for inexact timers.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
    EXPECT_TRUE(waitUntil(5s, [&] { return !discovering(); }));
}

TEST_F(BluezAdapterTest, DisconnectOfOneHandleKeepsTheOthersLink) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    const auto path = addDevice(deviceAddress, "Gimbal X", {}, -60);
    auto first = adapter->connect(deviceNumber, 5s);
    // Two handles on one BlueZ link: the link may go down only when the last of them is closed.
    auto second = adapter->connect(deviceNumber, 5s);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(adapter->disconnect(*first));
    EXPECT_TRUE(boolProperty(path, "org.bluez.Device1", "Connected"));
    auto on = adapter->connected(*second);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    // The closed handle must read as not connected although BlueZ's link is still up, so the
    // answer cannot simply be BlueZ's property.
    auto off = adapter->connected(*first);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
}

// ---- services, writes, notifications ----

TEST_F(BluezAdapterTest, ServicesAndCharacteristicsComeInHandleOrder) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    auto g = connectedGimbal();
    ASSERT_FALSE(g.dev.handle.empty());
    auto svcs = adapter->services(g.dev);
    ASSERT_TRUE(svcs) << svcs.error().text;
    ASSERT_EQ(svcs->size(), 2u) << "only primary services";
    // Handle 0x000a comes before 0x0020, although it was registered second.
    EXPECT_EQ((*svcs)[0].uuid, "0000ffe0-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ((*svcs)[1].uuid, "0000180f-0000-1000-8000-00805f9b34fb");

    auto chars = adapter->characteristics((*svcs)[0]);
    ASSERT_TRUE(chars) << chars.error().text;
    std::vector<std::pair<std::string, int>> got;
    // The four characters from position 4 are the short form: "0000ffe1-..." gives "ffe1".
    for (const auto& c : *chars) got.emplace_back(c.uuid.substr(4, 4), c.properties);
    // The bits are those of the Bluetooth standard: read 0x02 and write 0x08 give 0x0a for ffe1,
    // and the seven flags from broadcast to signed writes give 0x7f for ffe5. The encrypt-read of
    // ffe2 and the reliable-write of ffe5 add no bit. The entry with the unreadable UUID is
    // missing.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"ffe1", 0x0a}, {"ffe2", 0x04}, {"ffe3", 0x10}, {"ffe4", 0x20}, {"ffe5", 0x7f}}));
    auto battery = adapter->characteristics((*svcs)[1]);
    ASSERT_TRUE(battery);
    ASSERT_EQ(battery->size(), 1u);
    // Read 0x02 and notify 0x10.
    EXPECT_EQ(battery->front().properties, 0x12);

    ASSERT_TRUE(adapter->disconnect(g.dev));
    // Services belong to a connection: with its handle closed the call fails instead of giving a
    // remembered list.
    EXPECT_FALSE(adapter->services(g.dev));
}

TEST_F(BluezAdapterTest, WritesGoOutWithTheirTypeOrAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    auto g = connectedGimbal();
    const auto writeChr = characteristicAt(g.dev, g.writeChr);
    const auto quickChr = characteristicAt(g.dev, g.quickChr);
    const std::vector<std::uint8_t> command{0x01, 0xab, 0x00};

    ASSERT_TRUE(adapter->write(writeChr, command, true));
    ASSERT_TRUE(adapter->write(quickChr, command, false));
    // An empty value is a valid write and has to reach BlueZ like any other.
    ASSERT_TRUE(adapter->write(writeChr, {}, true));
    // A write with response goes out as "request", one without as "command".
    EXPECT_EQ(writesTo(g.writeChr), (std::vector<std::pair<std::vector<std::uint8_t>, std::string>>{
                                        {command, "request"}, {{}, "request"}}));
    EXPECT_EQ(writesTo(g.quickChr),
              (std::vector<std::pair<std::vector<std::uint8_t>, std::string>>{{command, "command"}}));

    struct refusal {
        const characteristic* chr;
        bool withResponse;
        const char* expected;
    };
    // The first flag makes writes to this characteristic fail, the second would do so for
    // subscribing. It is set only now, after the writes that must succeed.
    mockCall("SetGattErrors", g_variant_new("(obb)", g.writeChr.c_str(), TRUE, FALSE));
    // The first two are refused because the characteristic lacks the flag for that kind of write;
    // the third has the flag, and the refusal is BlueZ's.
    const refusal cases[] = {
        {&quickChr, true, "bluetooth: write not supported"},
        {&writeChr, false, "bluetooth: write without response not supported"},
        {&writeChr, true, "bluetooth: write failed"},
    };
    for (const auto& c : cases) {
        auto r = adapter->write(*c.chr, command, c.withResponse);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.expected);
    }
    // Still the one write from above: the unsupported kind was turned down without reaching BlueZ.
    EXPECT_EQ(writesTo(g.quickChr).size(), 1u);
}

TEST_F(BluezAdapterTest, ReadsDescriptorsAndIncludedServices) {
    using bytes = std::vector<std::uint8_t>;
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    auto g = connectedGimbal();
    ASSERT_FALSE(g.dev.handle.empty());
    auto setValue = [&](const std::string& path, const bytes& value, bool refused) {
        mockCall("SetReadValue", g_variant_new("(o@ayb)", path.c_str(),
                                               g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(),
                                                                         value.size(), 1),
                                               refused));
    };
    // Returns the descriptor's object path, which is also the handle the adapter must give it.
    auto addDescriptor = [&](const std::string& chr, int handle, const char* uuid, const bytes& value) {
        return text(mockCall("AddGattDescriptor",
                             g_variant_new("(oqs@ay)", chr.c_str(), static_cast<guint16>(handle), uuid,
                                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(),
                                                                     value.size(), 1))));
    };

    // Characteristic reads: the value, the peer's refusal, and no read property.
    const auto writeChr = characteristicAt(g.dev, g.writeChr);
    setValue(g.writeChr, {0x05, 0x06}, false);
    // value_or turns a failed read into an empty value, so it shows as a mismatch instead of
    // reaching into a result that is not there.
    EXPECT_EQ(adapter->read(writeChr).value_or(bytes{}), (bytes{0x05, 0x06}));
    setValue(g.writeChr, {}, false);
    auto empty = adapter->read(writeChr);
    // An empty value is a successful read and must not be confused with a failure.
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_TRUE(empty->empty());
    setValue(g.writeChr, {0x05}, true);
    auto refused = adapter->read(writeChr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "bluetooth: read failed");
    // The text is the general one, while the kind keeps the reason, so callers can tell a refusal
    // from other failures.
    EXPECT_EQ(refused.error().kind, errorKind::notPermitted);
    // This characteristic only has notify, so the read is refused for want of the flag.
    auto notReadable = adapter->read(characteristicAt(g.dev, g.notifyChr));
    ASSERT_FALSE(notReadable);
    EXPECT_EQ(notReadable.error().text, "bluetooth: read not supported");

    // Descriptors in handle order, of this characteristic only.
    const auto user = addDescriptor(g.notifyChr, 0x0013, "00002901-0000-1000-8000-00805f9b34fb", {'P', 'a', 'n'});
    // Added after 0x0013 but with the lower handle, 0x0011, so it has to come first in the list.
    const auto cccd = addDescriptor(g.notifyChr, 0x0011, "00002902-0000-1000-8000-00805F9B34FB", {0x01, 0x00});
    // Belongs to another characteristic and must not appear in the list for notifyChr.
    addDescriptor(g.writeChr, 0x000d, "00002904-0000-1000-8000-00805f9b34fb", {});
    const auto notifyChr = characteristicAt(g.dev, g.notifyChr);
    auto descs = adapter->descriptors(notifyChr);
    ASSERT_TRUE(descs) << descs.error().text;
    ASSERT_EQ(descs->size(), 2u);
    EXPECT_EQ((*descs)[0].uuid, "00002902-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ((*descs)[0].handle, cccd);
    EXPECT_EQ((*descs)[1].handle, user);
    // No descriptors is an empty list, not an error.
    auto none = adapter->descriptors(characteristicAt(g.dev, g.indicateChr));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    EXPECT_EQ(adapter->readDescriptor((*descs)[0]).value_or(bytes{}), (bytes{0x01, 0x00}));
    ASSERT_TRUE(adapter->writeDescriptor((*descs)[1], bytes{'T', 'i', 'l', 't'}));
    // Descriptor writes carry no type, hence the empty string.
    EXPECT_EQ(writesTo(user), (std::vector<std::pair<bytes, std::string>>{{{'T', 'i', 'l', 't'}, ""}}));
    EXPECT_EQ(adapter->readDescriptor((*descs)[1]).value_or(bytes{}), (bytes{'T', 'i', 'l', 't'}));
    // This descriptor, 2902, switches notifications on and off. Writing it directly is not
    // permitted; subscribing goes through enableNotifications.
    auto configured = adapter->writeDescriptor((*descs)[0], bytes{0x00, 0x00});
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().text, "bluetooth: write failed");
    EXPECT_EQ(configured.error().kind, errorKind::notPermitted);
    setValue(user, {}, true);
    EXPECT_EQ(adapter->readDescriptor((*descs)[1]).error().kind, errorKind::notPermitted);

    // Included services, a secondary one among them, in handle order.
    auto svcs = adapter->services(g.dev);
    ASSERT_TRUE(svcs && svcs->size() == 2u);
    const std::string secondary = g.devicePath + "/service0030";
    // Holds pointers into secondary and svcs, which both outlive the call. The higher handle
    // stands first on purpose.
    const std::array<const gchar*, 2> includes{secondary.c_str(), (*svcs)[1].handle.c_str()};
    mockCall("SetGattIncludes", g_variant_new("(o@ao)", (*svcs)[0].handle.c_str(),
                                              g_variant_new_objv(includes.data(), includes.size())));
    auto included = adapter->includedServices((*svcs)[0]);
    ASSERT_TRUE(included) << included.error().text;
    std::vector<std::string> uuids;
    for (const auto& s : *included) uuids.push_back(s.uuid.substr(4, 4));
    // Sorted by handle: 0x0020 is 180f and 0x0030 is 1801, the reverse of the order given above.
    EXPECT_EQ(uuids, (std::vector<std::string>{"180f", "1801"}));
    // An included service must be usable like a listed one, down to its characteristics.
    auto battery = adapter->characteristics(included->front());
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->size(), 1u);
    auto noneIncluded = adapter->includedServices((*svcs)[1]);
    ASSERT_TRUE(noneIncluded);
    EXPECT_TRUE(noneIncluded->empty());
}

TEST_F(BluezAdapterTest, NotificationsReachTheLatestCallbackUntilUnsubscribed) {
    ASSERT_NO_FATAL_FAILURE(startEnabled());
    auto g = connectedGimbal();
    const auto notifyChr = characteristicAt(g.dev, g.notifyChr);
    const auto indicateChr = characteristicAt(g.dev, g.indicateChr);
    const auto writeChr = characteristicAt(g.dev, g.writeChr);
    // Plays a notification from the device: BlueZ delivers one as a change of the characteristic's
    // Value property.
    auto value = [&](const std::string& path, std::initializer_list<std::uint8_t> bytes) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Value",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, std::data(bytes), bytes.size(), 1));
        updateProperties(path, "org.bluez.GattCharacteristic1", g_variant_builder_end(&b));
    };

    ASSERT_TRUE(adapter->enableNotifications(notifyChr, [&](auto v) { first.add(std::move(v)); }));
    // Read without waiting: the subscription must be in force in BlueZ when enableNotifications
    // returns.
    EXPECT_TRUE(boolProperty(g.notifyChr, "org.bluez.GattCharacteristic1", "Notifying"));
    value(g.notifyChr, {0xab, 0x01});
    ASSERT_TRUE(first.waitFor([](const auto& v) { return !v.empty(); }));
    EXPECT_EQ(first.snapshot().front(), (std::vector<std::uint8_t>{0xab, 0x01}));

    // Subscribing again replaces the callback.
    ASSERT_TRUE(adapter->enableNotifications(notifyChr, [&](auto v) { second.add(std::move(v)); }));
    value(g.notifyChr, {0x02});
    ASSERT_TRUE(second.waitFor([](const auto& v) { return !v.empty(); }));
    // Still one: the 0x02 went to the new callback alone.
    EXPECT_EQ(first.snapshot().size(), 1u);

    // An indicate-only characteristic subscribes too.
    ASSERT_TRUE(adapter->enableNotifications(indicateChr, [&](auto v) { indications.add(std::move(v)); }));
    value(g.indicateChr, {0x03});
    ASSERT_TRUE(indications.waitFor([](const auto& v) { return !v.empty(); }));

    // An empty callback means unsubscribe, and BlueZ has to be told as well.
    ASSERT_TRUE(adapter->enableNotifications(notifyChr, {}));
    EXPECT_FALSE(boolProperty(g.notifyChr, "org.bluez.GattCharacteristic1", "Notifying"));
    value(g.notifyChr, {0x04});
    value(g.indicateChr, {0x05});
    // The 0x05 serves as a marker: it was sent after the 0x04, so once it is here, a callback
    // still subscribed would have had the 0x04 too.
    ASSERT_TRUE(indications.waitFor([](const auto& v) { return v.size() >= 2; }));
    EXPECT_EQ(second.snapshot().size(), 1u);

    // Has neither notify nor indicate, so it is refused for want of the flag.
    auto refused = adapter->enableNotifications(writeChr, [](auto) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "bluetooth: notify or indicate not supported");
    // Now the second flag is set: subscribing fails in BlueZ itself, which gives a different text
    // from a missing flag.
    mockCall("SetGattErrors", g_variant_new("(obb)", g.notifyChr.c_str(), FALSE, TRUE));
    auto failed = adapter->enableNotifications(notifyChr, [](auto) {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "bluetooth: enable notifications failed");
}

}  // namespace
}  // namespace vantrel::ble
