// The BlueZ backend's scenarios shared by the stand-in's suite and the real
// daemon's (see bluez_scenarios.h). Against the real daemon they run in this
// order on one VM: the scenarios that end links in unusual ways come last.
#include "bluez_scenarios.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vantrel::ble::scenarios {

using namespace std::chrono_literals;
using testsupport::waitUntil;

void BluezScenario::SetUp() {
    env = GetParam()();
    if (const auto why = env->unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(env->start());
    GError* e = nullptr;
    client.reset(g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e));
    ASSERT_TRUE(client) << (e ? e->message : "");
    g_dbus_connection_set_exit_on_close(client.get(), FALSE);
    adapter = std::make_unique<BluezAdapter>();
    auto r = adapter->enable();
    ASSERT_TRUE(r) << r.error().text;
    adapter->setConnectHandler([this](const device& dev, bool up) { links.add({dev, up}); });
}

void BluezScenario::TearDown() {
    adapter.reset();
    client.reset();
    if (env) env->finish(HasFailure());
}

std::optional<advertisement> BluezScenario::findGimbal(const std::string& name) {
    runningScan scan(*adapter);
    const auto named = [&](const advertisement& a) { return a.name == name; };
    const bool found =
        scan.adverts.waitFor([&](const auto& all) { return std::any_of(all.begin(), all.end(), named); }, 60s);
    EXPECT_TRUE(adapter->stopScan());
    const auto ended = scan.end();
    EXPECT_TRUE(ended && *ended) << (ended ? ended->error().text : "the scan did not end");
    if (!found) return std::nullopt;
    const auto all = scan.adverts.snapshot();
    return *std::find_if(all.begin(), all.end(), named);
}

std::map<std::string, characteristic> BluezScenario::characteristicsOf(const device& dev) {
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

variantPtr BluezScenario::bluezValue(const std::string& path, const char* iface, const char* name) {
    variantPtr r(g_dbus_connection_call_sync(client.get(), "org.bluez", path.c_str(), "org.freedesktop.DBus.Properties",
                                             "Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r.get(), "(v)", &v);
    return variantPtr(v);
}

bool BluezScenario::boolProperty(const std::string& path, const char* iface, const char* name) {
    auto v = bluezValue(path, iface, name);
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v.get());
}

std::string BluezScenario::stringProperty(const std::string& path, const char* iface, const char* name) {
    auto v = bluezValue(path, iface, name);
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(v.get(), nullptr) : "";
}

bool BluezScenario::disconnectAndSeeItDown(const device& dev) {
    if (!adapter->disconnect(dev)) return false;
    return waitUntil(10s, [&] { return !boolProperty(devicePath(dev.address), "org.bluez.Device1", "Connected"); });
}

std::string BluezScenario::devicePath(Address address) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev_%02X_%02X_%02X_%02X_%02X_%02X", unsigned(address >> 40 & 0xff),
                  unsigned(address >> 32 & 0xff), unsigned(address >> 24 & 0xff), unsigned(address >> 16 & 0xff),
                  unsigned(address >> 8 & 0xff), unsigned(address & 0xff));
    return std::string(centralAdapter) + text;
}

namespace {

std::string hex(const std::vector<std::uint8_t>& v) {
    std::string s;
    for (auto b : v) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
    return s;
}

bool has(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

}  // namespace

// The scan passes the gimbal on with its service and name (what the site's
// chooser filters on); BlueZ then knows the device: once connected it keeps
// its name (the GAP name, here the same), a new advertised name reaches a
// later scan with the services, and the services come from BlueZ's cache on
// the next connection.
TEST_P(BluezScenario, TheGimbalIsFoundByServiceAndNameAndKnownThereafter) {
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    EXPECT_TRUE(has(adv->uuids, gimbalService));
    EXPECT_TRUE(adv->name.starts_with("Gimbal"));
    const auto path = devicePath(adv->address);

    auto dev = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(dev) << dev.error().text;
    EXPECT_EQ(characteristicsOf(*dev).size(), 5u);
    EXPECT_EQ(stringProperty(path, "org.bluez.Device1", "Name"), gimbalName);
    ASSERT_TRUE(adapter->disconnect(*dev));
    ASSERT_TRUE(waitUntil(10s, [&] { return !boolProperty(path, "org.bluez.Device1", "Connected"); }));

    struct renamed {
        environment& env;
        ~renamed() { EXPECT_TRUE(env.control(std::string("name ") + gimbalName)); }
    } restore{*env};
    ASSERT_TRUE(env->control("name Gimbal C"));
    const auto later = findGimbal("Gimbal C");
    ASSERT_TRUE(later) << "the new name did not reach a later scan";
    EXPECT_EQ(later->address, adv->address);
    EXPECT_TRUE(has(later->uuids, gimbalService));

    auto again = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(again) << again.error().text;
    const auto chars = characteristicsOf(*again);
    EXPECT_EQ(chars.size(), 5u);
    EXPECT_EQ(stringProperty(path, "org.bluez.Device1", "Name"), "Gimbal C");
    ASSERT_TRUE(adapter->disconnect(*again));
}

// Once connected, BlueZ names the device by the GAP device name it read from
// it; the advertised name is the device's name again when it is next heard,
// and a scan passes that on.
// The gimbal's status reads the last command; its user description is read
// and rewritten; the notify characteristic's configuration is bluetoothd's own
// and refuses writes.
TEST_P(BluezScenario, ReadsAndDescriptorsReachTheGimbal) {
    using bytes = std::vector<std::uint8_t>;
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    auto dev = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(dev) << dev.error().text;
    auto chars = characteristicsOf(*dev);
    ASSERT_TRUE(chars.contains(statusUuid) && chars.contains(commandUuid) && chars.contains(notifyUuid));
    EXPECT_EQ(chars[statusUuid].properties, bitsOf(property::read));

    ASSERT_TRUE(adapter->write(chars[commandUuid], bytes{0x21, 0x07}, true));
    auto status = adapter->read(chars[statusUuid]);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(*status, (bytes{0x21, 0x07}));
    EXPECT_EQ(adapter->read(chars[commandUuid]).error().text, "bluetooth: read not supported");

    auto described = adapter->descriptors(chars[statusUuid]);
    ASSERT_TRUE(described) << described.error().text;
    ASSERT_EQ(described->size(), 1u);
    EXPECT_EQ(described->front().uuid, userDescriptionUuid);
    ASSERT_TRUE(adapter->readDescriptor(described->front()));
    const std::string renamed = "Pan and tilt";
    auto written = adapter->writeDescriptor(described->front(), bytes(renamed.begin(), renamed.end()));
    ASSERT_TRUE(written) << written.error().text;
    auto reread = adapter->readDescriptor(described->front());
    ASSERT_TRUE(reread) << reread.error().text;
    EXPECT_EQ(std::string(reread->begin(), reread->end()), renamed);

    auto configuration = adapter->descriptors(chars[notifyUuid]);
    ASSERT_TRUE(configuration) << configuration.error().text;
    ASSERT_EQ(configuration->size(), 1u);
    EXPECT_EQ(configuration->front().uuid, clientConfigurationUuid);
    auto refused = adapter->writeDescriptor(configuration->front(), bytes{0x01, 0x00});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, errorKind::notPermitted) << refused.error().text;
    ASSERT_TRUE(disconnectAndSeeItDown(*dev));
}

TEST_P(BluezScenario, ConnectedBlueZUsesTheGapNameUntilTheAdvertisedOneIsHeardAgain) {
    struct restored {
        environment& env;
        ~restored() { EXPECT_TRUE(env.control(std::string("gap-name ") + gimbalName)); }
    } restore{*env};
    ASSERT_TRUE(env->control("gap-name GAP-Gimbal"));
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    const auto path = devicePath(adv->address);
    auto dev = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(dev) << dev.error().text;
    EXPECT_TRUE(waitUntil(10s, [&] { return stringProperty(path, "org.bluez.Device1", "Name") == "GAP-Gimbal"; }))
        << stringProperty(path, "org.bluez.Device1", "Name");
    EXPECT_EQ(stringProperty(path, "org.bluez.Device1", "Alias"), "GAP-Gimbal");
    ASSERT_TRUE(adapter->disconnect(*dev));
    ASSERT_TRUE(waitUntil(10s, [&] { return !boolProperty(path, "org.bluez.Device1", "Connected"); }));
    const auto later = findGimbal();
    ASSERT_TRUE(later) << "the advertised name did not come back";
    EXPECT_EQ(later->address, adv->address);
    EXPECT_EQ(stringProperty(path, "org.bluez.Device1", "Name"), gimbalName);
}

// Connect, services, both writes (a Write Request and a Write Command on the
// air), the echo as notification and indication, a refused write, and a
// disconnect that reaches the handler once and BlueZ in its time.
TEST_P(BluezScenario, ConnectServicesWritesNotificationsAndDisconnect) {
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    auto dev = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(dev) << dev.error().text;
    auto on = adapter->connected(*dev);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    // Beside the gimbal's own service, those bluetoothd serves on every
    // peripheral (GATT, Device Information), in handle order.
    auto services = adapter->services(*dev);
    ASSERT_TRUE(services) << services.error().text;
    std::vector<std::string> serviceUuids;
    for (const auto& svc : *services) serviceUuids.push_back(svc.uuid);
    EXPECT_EQ(serviceUuids, (std::vector<std::string>{"00001801-0000-1000-8000-00805f9b34fb",
                                                      "0000180a-0000-1000-8000-00805f9b34fb", gimbalService}));
    auto chars = characteristicsOf(*dev);
    ASSERT_EQ(chars.size(), 5u);
    EXPECT_EQ(chars[commandUuid].properties, bitsOf(property::write));
    EXPECT_EQ(chars[quickUuid].properties, bitsOf(property::writeWithoutResponse));
    EXPECT_EQ(chars[notifyUuid].properties, bitsOf(property::notify));
    EXPECT_EQ(chars[indicateUuid].properties, bitsOf(property::indicate));

    testsupport::recorder<std::string> values;
    for (const char* uuid : {notifyUuid, indicateUuid}) {
        auto r = adapter->enableNotifications(chars[uuid], [&values, uuid](std::vector<std::uint8_t> v) {
            values.add(std::string(uuid).substr(7, 1) + ":" + hex(v));
        });
        ASSERT_TRUE(r) << r.error().text;
    }
    const std::vector<std::uint8_t> first{0x01, 0x02, 0xab};
    const std::vector<std::uint8_t> second{0x7f, 0x00};
    auto w1 = adapter->write(chars[commandUuid], first, true);
    ASSERT_TRUE(w1) << w1.error().text;
    auto w2 = adapter->write(chars[quickUuid], second, false);
    ASSERT_TRUE(w2) << w2.error().text;
    EXPECT_TRUE(values.waitFor([](const auto& v) { return v.size() >= 4; }, 20s));
    const auto echoes = values.snapshot();
    for (const char* want : {"4:0102ab", "5:0102ab", "4:7f00", "5:7f00"}) EXPECT_TRUE(has(echoes, want)) << want;
    EXPECT_TRUE(waitUntil(10s, [&] {
        const auto log = env->peerLog();
        return log.find(std::string("WRITE ") + commandUuid + " 0102ab request") != std::string::npos &&
               log.find(std::string("WRITE ") + quickUuid + " 7f00 command") != std::string::npos;
    })) << env->peerLog();

    // A write the peer refuses fails; the link stays.
    ASSERT_TRUE(env->control("refuse-writes"));
    auto refused = adapter->write(chars[commandUuid], first, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "bluetooth: write failed");
    ASSERT_TRUE(env->control("accept-writes"));
    EXPECT_NE(env->peerLog().find(std::string("REFUSED ") + commandUuid + " 0102ab"), std::string::npos);
    ASSERT_TRUE(adapter->write(chars[commandUuid], second, true));

    links.clear();
    ASSERT_TRUE(adapter->disconnect(*dev));
    ASSERT_EQ(links.snapshot().size(), 1u);
    EXPECT_EQ(links.snapshot().front().first.handle, dev->handle);
    EXPECT_FALSE(links.snapshot().front().second);
    EXPECT_TRUE(waitUntil(10s, [&] { return !boolProperty(devicePath(adv->address), "org.bluez.Device1", "Connected"); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(links.snapshot().size(), 1u) << "BlueZ's own end of the link was reported again";
    EXPECT_FALSE(adapter->services(*dev));
}

// BlueZ keeps a link up about 2 s after Disconnect, and a Connect meanwhile
// succeeds at once on the dying link: a connect right after a disconnect, or
// during BlueZ's pending one, must still end with a link that lasts.
TEST_P(BluezScenario, AConnectRightAfterADisconnectGetsALinkThatLasts) {
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    for (const auto pause : {0ms, 500ms}) {
        SCOPED_TRACE(pause.count());
        auto dev = adapter->connect(adv->address, 30s);
        ASSERT_TRUE(dev) << dev.error().text;
        ASSERT_TRUE(adapter->disconnect(*dev));
        std::this_thread::sleep_for(pause);
        auto again = adapter->connect(adv->address, 30s);
        ASSERT_TRUE(again) << again.error().text;
        links.clear();
        std::this_thread::sleep_for(4s);  // past BlueZ's disconnect timer
        auto on = adapter->connected(*again);
        ASSERT_TRUE(on);
        EXPECT_TRUE(*on) << "the new link dropped";
        EXPECT_TRUE(boolProperty(devicePath(adv->address), "org.bluez.Device1", "Connected"));
        EXPECT_TRUE(links.snapshot().empty());
        EXPECT_EQ(characteristicsOf(*again).size(), 5u);
        ASSERT_TRUE(disconnectAndSeeItDown(*again));
    }
}

// Quitting: the application disconnects every link and ends at once; each
// Disconnect has gone out, so BlueZ ends the link without us.
TEST_P(BluezScenario, QuittingRightAfterDisconnectingEveryLinkLeavesBlueZDisconnected) {
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    std::vector<device> devs;
    for (int i = 0; i < 2; ++i) {
        auto dev = adapter->connect(adv->address, 30s);
        ASSERT_TRUE(dev) << dev.error().text;
        devs.push_back(*dev);
    }
    for (const auto& dev : devs) EXPECT_TRUE(adapter->disconnect(dev));
    adapter.reset();
    EXPECT_TRUE(waitUntil(10s, [&] {
        return !boolProperty(devicePath(adv->address), "org.bluez.Device1", "Connected");
    })) << "BlueZ kept the link after the application ended";
}

// The adapter powered off, through BlueZ or below it: the running scan ends
// with code 1, the link is reported lost, a scan meanwhile is refused; powered
// on again, the gimbal is found and connected as before.
TEST_P(BluezScenario, AnAdapterPoweredOffEndsScanAndLinkAndWorksAgainWhenBack) {
    using powerSwitch = environment::powerSwitch;
    for (const auto how : {powerSwitch::bluez, powerSwitch::controller}) {
        SCOPED_TRACE(how == powerSwitch::bluez ? "through BlueZ" : "the controller");
        links.clear();
        const auto adv = findGimbal();
        ASSERT_TRUE(adv);
        auto dev = adapter->connect(adv->address, 30s);
        ASSERT_TRUE(dev) << dev.error().text;
        {
            runningScan scan(*adapter);
            ASSERT_TRUE(
                waitUntil(10s, [&] { return boolProperty(centralAdapter, "org.bluez.Adapter1", "Discovering"); }));
            std::this_thread::sleep_for(500ms);  // the scan has taken up its discovery
            ASSERT_TRUE(env->power(false, how));
            auto ended = scan.end(20s);
            ASSERT_TRUE(ended) << "the scan did not end";
            ASSERT_FALSE(*ended);
            EXPECT_EQ(ended->error().text, "scanning stopped: the adapter is powered off (error code 1)");
            EXPECT_EQ(ended->error().code, 1);
        }
        ASSERT_TRUE(links.waitFor([](const auto& l) { return !l.empty(); }, 10s)) << "the link was not reported lost";
        EXPECT_EQ(links.snapshot().front().first.handle, dev->handle);
        EXPECT_FALSE(links.snapshot().front().second);
        {
            runningScan refused(*adapter);
            auto r = refused.end();
            ASSERT_TRUE(r) << "the scan did not end";
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().text, "failed to start scanning: Resource Not Ready (error code 1)");
        }
        ASSERT_TRUE(env->power(true, how));
        ASSERT_TRUE(waitUntil(10s, [&] { return boolProperty(centralAdapter, "org.bluez.Adapter1", "Powered"); }));
        const auto back = findGimbal();
        ASSERT_TRUE(back);
        auto again = adapter->connect(back->address, 30s);
        ASSERT_TRUE(again) << again.error().text;
        EXPECT_EQ(characteristicsOf(*again).size(), 5u);
        ASSERT_TRUE(disconnectAndSeeItDown(*again));
    }
}

// The radio's state as the backend reports it: on at first; off and on again
// as the adapter is powered off and on, through BlueZ or below it; no adapter
// while BlueZ is gone, and on once it is back with its adapter.
TEST_P(BluezScenario, TheRadioStateFollowsThePowerAndBlueZ) {
    using powerSwitch = environment::powerSwitch;
    testsupport::recorder<radioState> states;
    adapter->setRadioHandler([&](radioState s) { states.add(s); });
    struct unset {
        Adapter& a;
        ~unset() { a.setRadioHandler({}); }
    } unsetAtEnd{*adapter};
    const auto last = [&](radioState wanted) {
        return states.waitFor([&](const auto& v) { return !v.empty() && v.back() == wanted; }, 20s);
    };
    ASSERT_TRUE(last(radioState::on)) << "the state at first";
    for (const auto how : {powerSwitch::bluez, powerSwitch::controller}) {
        SCOPED_TRACE(how == powerSwitch::bluez ? "through BlueZ" : "the controller");
        ASSERT_TRUE(env->power(false, how));
        ASSERT_TRUE(last(radioState::off));
        ASSERT_TRUE(env->power(true, how));
        ASSERT_TRUE(last(radioState::on));
    }
    EXPECT_EQ(states.snapshot(), (std::vector<radioState>{radioState::on, radioState::off, radioState::on,
                                                          radioState::off, radioState::on}));
    states.clear();
    ASSERT_TRUE(env->restartBluez());
    ASSERT_TRUE(last(radioState::on)) << "BlueZ back with its adapter";
    const auto seen = states.snapshot();
    EXPECT_NE(std::find(seen.begin(), seen.end(), radioState::absent), seen.end()) << "no adapter while BlueZ was gone";
    // The gimbal is found again with the radio that came back.
    EXPECT_TRUE(findGimbal());
}

// BlueZ restarting: the scan ends with code 1 and the link is reported lost;
// afterwards the backend follows the new BlueZ without being enabled again.
TEST_P(BluezScenario, BlueZRestartingEndsScanAndLinkAndWorksAgainAfterwards) {
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    auto dev = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(dev) << dev.error().text;
    {
        runningScan scan(*adapter);
        ASSERT_TRUE(waitUntil(10s, [&] { return boolProperty(centralAdapter, "org.bluez.Adapter1", "Discovering"); }));
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(env->restartBluez());
        auto ended = scan.end(20s);
        ASSERT_TRUE(ended) << "the scan did not end";
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().code, 1) << ended->error().text;
    }
    ASSERT_TRUE(links.waitFor([](const auto& l) { return !l.empty(); }, 10s)) << "the link was not reported lost";
    EXPECT_EQ(links.snapshot().front().first.handle, dev->handle);
    EXPECT_EQ(links.snapshot().size(), 1u);
    auto on = adapter->connected(*dev);
    ASSERT_TRUE(on);
    EXPECT_FALSE(*on);
    const auto back = findGimbal();
    ASSERT_TRUE(back);
    auto again = adapter->connect(back->address, 30s);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(characteristicsOf(*again).size(), 5u);
    ASSERT_TRUE(adapter->disconnect(*again));
}

// A link the gimbal ends is reported once, and BlueZ shows it down.
TEST_P(BluezScenario, ALinkThePeerDropsIsReportedOnce) {
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    auto dev = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(dev) << dev.error().text;
    ASSERT_TRUE(env->control("drop"));
    ASSERT_TRUE(links.waitFor([](const auto& l) { return !l.empty(); }, 30s));
    EXPECT_EQ(links.snapshot().front().first.handle, dev->handle);
    EXPECT_FALSE(links.snapshot().front().second);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(links.snapshot().size(), 1u);
    auto on = adapter->connected(*dev);
    ASSERT_TRUE(on);
    EXPECT_FALSE(*on);
    EXPECT_FALSE(boolProperty(devicePath(adv->address), "org.bluez.Device1", "Connected"));
}

// Another program's Disconnect: BlueZ takes the link down some 2 s later and,
// meanwhile, answers a Connect at once on the dying link and refuses
// subscriptions. Our connect succeeds, notifications are refused with the
// usual failure, and the loss reaches the handler once for each handle.
TEST_P(BluezScenario, ALinkAnotherProgramIsTakingDownRefusesNotificationsAndIsReportedLost) {
    const auto adv = findGimbal();
    ASSERT_TRUE(adv);
    auto first = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(first) << first.error().text;
    const auto path = devicePath(adv->address);
    // BlueZ answers Disconnect only once the link is down: not waited for. A call
    // after it on the same connection returns once BlueZ has handled it.
    g_dbus_connection_call(client.get(), "org.bluez", path.c_str(), "org.bluez.Device1", "Disconnect", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr, nullptr);
    ASSERT_TRUE(boolProperty(path, "org.bluez.Device1", "Connected"));

    auto second = adapter->connect(adv->address, 30s);
    ASSERT_TRUE(second) << second.error().text;
    const auto chars = characteristicsOf(*second);
    ASSERT_EQ(chars.count(notifyUuid), 1u);
    const auto r = adapter->enableNotifications(chars.at(notifyUuid), [](std::vector<std::uint8_t>) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "bluetooth: enable notifications failed");

    ASSERT_TRUE(links.waitFor([](const auto& l) { return l.size() >= 2; }, 10s));
    std::this_thread::sleep_for(1s);
    const auto lost = links.snapshot();
    ASSERT_EQ(lost.size(), 2u);
    std::vector<std::string> handles;
    for (const auto& [dev, up] : lost) {
        EXPECT_FALSE(up);
        handles.push_back(dev.handle);
    }
    std::sort(handles.begin(), handles.end());
    std::vector<std::string> expected{first->handle, second->handle};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(handles, expected);
    EXPECT_FALSE(boolProperty(path, "org.bluez.Device1", "Connected"));
}

}  // namespace vantrel::ble::scenarios
