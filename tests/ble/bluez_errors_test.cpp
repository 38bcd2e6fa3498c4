// The BlueZ backend's one mapping of D-Bus failures to the component's error
// kinds and codes, without a bus: errors as GDBus hands them over.
#include "ble/bluez_errors.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/glib_ptr.h"

namespace vantrel::ble {
namespace {

using enum errorKind;

// A remote error as GDBus makes it from an error reply.
dbusError remote(const char* name, const char* message) {
    // g_dbus_error_new_for_dbus_error puts the remote name in front of the message, as GDBus does
    // for an error reply. The GError is freed on return, so the dbusError must hold its own copies
    // of both texts.
    errorPtr e(g_dbus_error_new_for_dbus_error(name, message));
    return toDbusError(e.get());
}

// The message can outrank the name: Failed and NotSupported become notPermitted when the text
// speaks of rfkill, while NotReady with the same text stays notReady. The whole name counts, so
// NotReady under com.example is plain failed.
TEST(BluezErrors, NamesMapToKindsAndCodes) {
    struct row {
        const char* name;
        const char* message;
        errorKind kind;
        // Zero stands for no code, and the failure text then gets no suffix.
        int code;  // the system's code a scan failure with it carries
    } rows[] = {
        {"org.bluez.Error.NotReady", "Resource Not Ready", notReady, 1},
        {"org.bluez.Error.NotReady", "Blocked through rfkill", notReady, 1},
        {"org.bluez.Error.NotPermitted", "Not Permitted", notPermitted, 7},
        {"org.bluez.Error.Blocked", "Blocked", notPermitted, 7},
        {"org.bluez.Error.Failed", "Blocked through rfkill", notPermitted, 7},
        {"org.bluez.Error.Failed", "rfkill", notPermitted, 7},
        {"org.bluez.Error.NotSupported", "Not Supported", notSupported, 6},
        {"org.bluez.Error.NotSupported", "Blocked through rfkill", notPermitted, 7},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "The name org.bluez was not provided", noService, 0},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "No owner", noService, 0},
        {"org.freedesktop.DBus.Error.UnknownObject", "No such object path", unknownObject, 0},
        {"org.freedesktop.DBus.Error.UnknownMethod", "Unknown method", unknownObject, 0},
        {"org.bluez.Error.InProgress", "Operation already in progress", inProgress, 0},
        {"org.bluez.Error.AlreadyConnected", "Already Connected", alreadyConnected, 0},
        {"org.bluez.Error.Failed", "Operation failed", failed, 0},
        {"org.bluez.Error.Failed", "br-connection-page-timeout", failed, 0},
        {"org.bluez.Error.NotAvailable", "Operation currently not available", failed, 0},
        {"com.example.Error.NotReady", "Resource Not Ready", failed, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + ": " + r.message);
        const auto e = remote(r.name, r.message);
        EXPECT_EQ(e.name, r.name);
        EXPECT_EQ(e.message, r.message) << "GDBus's prefix is taken off";
        EXPECT_FALSE(e.timedOut);
        EXPECT_EQ(e.kind, r.kind);
        // The bare name and message must give the same kind without a GError as they did through
        // toDbusError.
        EXPECT_EQ(kindOfDbusError(r.name, r.message), r.kind);

        const auto scanFailure = withCode(e.kind, "failed to start scanning: " + e.message);
        EXPECT_EQ(scanFailure.kind, r.kind);
        EXPECT_EQ(scanFailure.code, r.code);
        // The first row ends as "failed to start scanning: Resource Not Ready (error code 1)";
        // "Operation failed" has code 0 and ends right after the message.
        EXPECT_EQ(scanFailure.text, "failed to start scanning: " + e.message +
                                        (r.code ? " (error code " + std::to_string(r.code) + ")" : ""));
    }
}

TEST(BluezErrors, LocalFailures) {
    // An error in the G_IO_ERROR domain carries no D-Bus name, so the name stays empty and the
    // message is kept whole. The time-out shows in the timedOut flag, while the kind is still
    // failed.
    errorPtr timeout(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"));
    const auto t = toDbusError(timeout.get());
    EXPECT_TRUE(t.timedOut);
    EXPECT_EQ(t.name, "");
    EXPECT_EQ(t.message, "Timeout was reached");
    EXPECT_EQ(t.kind, failed);

    // A null error is accepted and gives a fixed text, so there is a message to report even when
    // no error was set.
    const auto none = toDbusError(nullptr);
    EXPECT_EQ(none.message, "unknown D-Bus failure");
    EXPECT_EQ(none.kind, failed);
    EXPECT_EQ(localDbusError("the adapter was closed").kind, failed);
}

// A failed connect step reaches the bridge as "error connecting to device: …";
// BlueZ's reasons that name a time-out or a missing device count as those.
TEST(BluezErrors, ConnectFailures) {
    // "timeout: device not found" names both reasons, and the missing device wins over the
    // time-out. The last row is a local time-out: its timedOut flag is set, yet the kind stays
    // failed. A kind already known from the name, such as notReady, is kept.
    struct row {
        dbusError error;
        errorKind kind;
    } rows[] = {
        {remote("org.bluez.Error.Failed", "br-connection-page-timeout"), timedOut},
        {remote("org.bluez.Error.Failed", "timeout: device not found"), notFound},
        {remote("org.bluez.Error.Failed", "Software caused connection abort"), failed},
        {remote("org.bluez.Error.NotReady", "Resource Not Ready"), notReady},
        {dbusError{"", "Timeout was reached", true, failed}, failed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error.message);
        const auto f = connectFailure(r.error);
        EXPECT_EQ(f.text, "error connecting to device: " + r.error.message);
        EXPECT_EQ(f.kind, r.kind);
        // Connect failures carry no code, even for notReady, which gives a scan failure code 1.
        EXPECT_EQ(f.code, 0);
    }
}

}  // namespace
}  // namespace vantrel::ble
