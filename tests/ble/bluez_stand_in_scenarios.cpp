// The shared BlueZ scenarios against the stand-in: a private bus per test, the
// stand-in with adapter hci0 and the gimbal as a peripheral on its radio.
#include <cstdio>

#include "bluez_scenarios.h"
#include "stand_in_bus.h"

namespace vantrel::ble::scenarios {
namespace {

constexpr const char* peerAddress = "C0:11:22:33:44:55";

// The result is a floating reference; the "@as" in the callers' format strings takes it over, so
// no caller unrefs it.
GVariant* strings(std::initializer_list<const char*> items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const char* s : items) g_variant_builder_add(&b, "s", s);
    return g_variant_builder_end(&b);
}

class standInEnvironment : public environment {
public:
    std::string unavailable() override {
        return testsupport::haveDbusmock() ? ""
                                           : "/usr/bin/python3 has no dbusmock module (python3-dbusmock is not installed)";
    }

    void start() override {
        const auto why = bus.startBus();
        ASSERT_TRUE(why.empty()) << why;
        ASSERT_NO_FATAL_FAILURE(startStandIn());
    }

    bool control(const std::string& line) override {
        return ok(bus.mockCall("PeripheralControl", g_variant_new("(ss)", peerAddress, line.c_str())), line);
    }

    std::string peerLog() override {
        auto r = bus.mockCall("PeripheralLog", g_variant_new("(s)", peerAddress));
        // "&s" borrows the text from r, so the returned std::string has to be built while r still
        // lives. A failed call leaves the empty text.
        const gchar* text = "";
        if (r) g_variant_get(r.get(), "(&s)", &text);
        return text;
    }

    // Through BlueZ as a user does (Adapter1's Powered set); the stand-in has
    // no kernel below it: a controller switched below bluetoothd is signalled
    // as one switched through it.
    bool power(bool on, powerSwitch how) override {
        if (how == powerSwitch::controller)
            return ok(bus.mockCall("SetPowered", g_variant_new("(ob)", centralAdapter, on)), "SetPowered");
        GError* e = nullptr;
        variantPtr r(g_dbus_connection_call_sync(
            bus.client.get(), "org.bluez", centralAdapter, "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean(on)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e));
        if (e) {
            ADD_FAILURE() << "setting Powered: " << e->message;
            g_error_free(e);
        }
        return r != nullptr;
    }

    // bluetoothd ending and starting again: it knows no device it had only
    // heard or connected (none is paired here).
    bool restartBluez() override {
        bus.standIn.reset();
        startStandIn();
        // The ASSERTs in startStandIn leave only that function, and it returns nothing, so the
        // outcome is read from the test's state. A fatal failure from earlier in the test counts
        // too.
        return !::testing::Test::HasFatalFailure();
    }

    void finish(bool failed) override {
        if (failed) std::fprintf(stderr, "stand-in log:\n%s\n", bus.dir.read("mock.log").c_str());
    }

private:
    static bool ok(const variantPtr& r, const std::string& what) {
        // A non-fatal failure: the test is marked failed, and the caller still gets false to act
        // on.
        if (!r) ADD_FAILURE() << what << ": the stand-in refused";
        return r != nullptr;
    }

    void startStandIn() {
        const auto why = bus.startStandIn(std::string(VANTREL_BLE_TEST_DIR) + "/bluez_stand_in.py");
        ASSERT_TRUE(why.empty()) << why;
        std::string error;
        ASSERT_TRUE(bus.mockCall("AddLeAdapter", g_variant_new("(s)", "hci0"), &error)) << error;
        // g_variant_new reads its arguments as the signature says, without converting them:
        // gint16(-60) is there for "n" and 100u for "u". The adapter has to exist by now, since
        // its path is the first argument.
        ASSERT_TRUE(bus.mockCall("AddPeripheral", g_variant_new("(oss@asnu)", centralAdapter, peerAddress, gimbalName,
                                                                strings({gimbalService}), gint16(-60), 100u),
                                 &error))
            << error;
        GVariantBuilder chars;
        g_variant_builder_init(&chars, G_VARIANT_TYPE("a(sas)"));
        g_variant_builder_add(&chars, "(s@as)", commandUuid, strings({"write"}));
        g_variant_builder_add(&chars, "(s@as)", quickUuid, strings({"write-without-response"}));
        g_variant_builder_add(&chars, "(s@as)", notifyUuid, strings({"notify"}));
        g_variant_builder_add(&chars, "(s@as)", indicateUuid, strings({"indicate"}));
        g_variant_builder_add(&chars, "(s@as)", statusUuid, strings({"read"}));
        ASSERT_TRUE(bus.mockCall("SetPeripheralGatt",
                                 g_variant_new("(ss@a(sas))", peerAddress, gimbalService, g_variant_builder_end(&chars)),
                                 &error))
            << error;
    }

    testsupport::standInBus bus;
};

std::unique_ptr<environment> standIn() { return std::make_unique<standInEnvironment>(); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(StandIn, BluezScenario, ::testing::Values(&standIn));

}  // namespace vantrel::ble::scenarios
