/*
 * Turns failures of D-Bus calls into the component's own errors. A GError, or a text of our own,
 * first becomes a dbusError whose kind is worked out from the remote name and the message;
 * withCode and connectFailure then build the final error from a kind or from that struct. Nothing
 * is kept between calls.
 */
#include "ble/bluez_errors.h"

#include <gio/gio.h>

#include <utility>

#include "base/glib_ptr.h"

namespace vantrel::ble {

errorKind kindOfDbusError(std::string_view name, std::string_view message) {
    static const std::pair<std::string_view, errorKind> byName[] = {
        {"org.bluez.Error.NotReady", errorKind::notReady},
        {"org.bluez.Error.NotPermitted", errorKind::notPermitted},
        {"org.bluez.Error.Blocked", errorKind::notPermitted},
        {"org.freedesktop.DBus.Error.ServiceUnknown", errorKind::noService},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", errorKind::noService},
        {"org.freedesktop.DBus.Error.UnknownObject", errorKind::unknownObject},
        {"org.freedesktop.DBus.Error.UnknownMethod", errorKind::unknownObject},
        {"org.bluez.Error.InProgress", errorKind::inProgress},
        {"org.bluez.Error.AlreadyConnected", errorKind::alreadyConnected},
    };
    for (const auto& [n, kind] : byName)
        if (name == n) return kind;
    // Tried after the table, so a NotReady whose message mentions rfkill stays notReady, while
    // org.bluez.Error.Failed with "Blocked through rfkill" becomes notPermitted. NotSupported
    // comes later still, so a block in its message wins over that name.
    if (message.find("Blocked") != std::string_view::npos || message.find("rfkill") != std::string_view::npos)
        return errorKind::notPermitted;
    if (name == "org.bluez.Error.NotSupported") return errorKind::notSupported;
    return errorKind::failed;
}

dbusError toDbusError(GError* e) {
    dbusError out;
    if (!e) {
        out.message = "unknown D-Bus failure";
        return out;
    }
    out.timedOut = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (g_dbus_error_is_remote_error(e)) {
        // The name has to be read before the strip, which cuts it out of the message in place. The
        // GError itself is not freed here.
        textPtr name(g_dbus_error_get_remote_error(e));
        if (name) out.name = name.get();
        g_dbus_error_strip_remote_error(e);
    }
    out.message = e->message ? e->message : "";
    out.kind = kindOfDbusError(out.name, out.message);
    return out;
}

dbusError localDbusError(std::string message) {
    dbusError out;
    out.message = std::move(message);
    out.kind = kindOfDbusError("", out.message);
    return out;
}

int bluetoothCodeOf(errorKind kind) {
    switch (kind) {
        case errorKind::notReady: return 1;
        case errorKind::notSupported: return 6;
        case errorKind::notPermitted: return 7;
        default: return 0;
    }
}

error withCode(errorKind kind, std::string text) {
    const int code = bluetoothCodeOf(kind);
    if (code) text += " (error code " + std::to_string(code) + ")";
    return error{kind, code, std::move(text)};
}

error connectFailure(const dbusError& e) {
    std::string text = "error connecting to device: " + e.message;
    // "not found" is looked for first, so a message with both phrases counts as notFound; with
    // neither, the kind already worked out is kept.
    if (e.message.find("not found") != std::string::npos) return error{errorKind::notFound, 0, std::move(text)};
    if (e.message.find("timeout") != std::string::npos) return error{errorKind::timedOut, 0, std::move(text)};
    return error{e.kind, 0, std::move(text)};
}

}  // namespace vantrel::ble
