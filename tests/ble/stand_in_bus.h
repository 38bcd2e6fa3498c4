/*
 * Runs a D-Bus daemon of the test's own in a temporary folder and puts a python-dbusmock process
 * on it that owns org.bluez. startBus has to succeed first: startStandIn needs its client
 * connection, and the mock process finds the bus through the environment variable set there.
 * mockCall then drives the mock over that same connection.
 */
#pragma once
// A private system bus with the BlueZ stand-in (dbusmock with bluez_stand_in.py)
// on it, and a client connection for driving the stand-in.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "base/glib_ptr.h"
#include "test_support.h"

namespace vantrel::ble::testsupport {

// The system bus's policy without its restrictions: the stand-in may own org.bluez.
inline constexpr const char* busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

class standInBus {
public:
    // Starts the bus and points DBUS_SYSTEM_BUS_ADDRESS at it; "" or why not.
    std::string startBus() {
        std::string config = busConfig;
        // The socket goes into the temporary folder; 5 is the length of "@DIR@".
        config.replace(config.find("@DIR@"), 5, dir.path.string());
        dir.write("bus.conf", config);
        // With --nofork the daemon stays our direct child, so the signals childProcess sends on
        // destruction reach it.
        daemon.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1",
                                                "--config-file=" + (dir.path / "bus.conf").string()},
                       output::pipe, (dir.path / "bus.log").string());
        // Also empty as soon as the daemon's output closes, so a daemon that fails to start is
        // noticed before the 10 seconds are up.
        address = daemon->readLine(std::chrono::seconds(10));
        if (address.empty()) return "dbus-daemon gave no address";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        GError* e = nullptr;
        client.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e));
        if (!client) return std::string("cannot connect to the bus: ") + (e ? e->message : "");
        // Losing the bus must not end the test process.
        g_dbus_connection_set_exit_on_close(client.get(), FALSE);
        return {};
    }

    // Starts the stand-in (again); "" or why not.
    std::string startStandIn(const std::string& template_) {
        // On a restart, emplace first ends and reaps the old process, then starts the new one.
        standIn.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", template_},
                        output::file, (dir.path / "mock.log").string());
        // The limit is checked between tries, and one try may block for 2 s, so this can take
        // about 22 s.
        const bool up = waitUntil(std::chrono::seconds(20), [&] {
            variantPtr r(g_dbus_connection_call_sync(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameHasOwner",
                                                     g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"),
                                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
            gboolean owned = FALSE;
            // A failed call leaves owned FALSE and counts as not up yet.
            if (r) g_variant_get(r.get(), "(b)", &owned);
            return owned != FALSE;
        });
        return up ? "" : "the BlueZ stand-in did not come up";
    }

    // A call to the stand-in's org.bluez.Mock on "/"; the error's text in *why.
    variantPtr mockCall(const char* method, GVariant* params, std::string* why = nullptr) {
        GError* e = nullptr;
        // A floating params is consumed by the call; the result is null on failure.
        variantPtr r(g_dbus_connection_call_sync(client.get(), "org.bluez", "/", "org.bluez.Mock", method, params,
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e));
        // Cleared on success, so a reused string keeps no old error.
        if (why) *why = e ? e->message : "";
        if (e) g_error_free(e);
        return r;
    }

    // Declared first, so destroyed last: the processes end before their folder is removed.
    tempDir dir;
    std::optional<childProcess> daemon;
    std::string address;
    objectPtr<GDBusConnection> client;
    std::optional<childProcess> standIn;
};

}  // namespace vantrel::ble::testsupport
