#pragma once
// D-Bus failures as the BlueZ backend sees them, mapped once to the component's
// error kinds.
#include <glib.h>

#include <string>
#include <string_view>

#include "ble/adapter.h"

namespace vantrel::ble {

struct dbusError {
    std::string name;     // the remote error name, "" for local failures
    std::string message;  // without GDBus's "GDBus.Error:name: " prefix
    bool timedOut = false;  // the call had no answer in time
    errorKind kind = errorKind::failed;
};

// The kind of a D-Bus error, from its name; a message about rfkill or a block
// counts as not permitted whatever the name.
errorKind kindOfDbusError(std::string_view name, std::string_view message);
// The failure of a call (or a local one); null gives "unknown D-Bus failure".
dbusError toDbusError(GError* e);
// A failure of our own, without a D-Bus name.
dbusError localDbusError(std::string message);

// The system's BluetoothError code of a kind: 1 not ready, 6 not supported,
// 7 not permitted; 0 for the others.
int bluetoothCodeOf(errorKind kind);
// The failure with the code of its kind, in the field and as "(error code N)"
// after the text when there is one.
error withCode(errorKind kind, std::string text);

// A connect step that failed, as "error connecting to device: " and the message.
// BlueZ's reasons that name a time-out ("br-connection-page-timeout") or a
// missing device count as those.
error connectFailure(const dbusError& e);

}  // namespace vantrel::ble
