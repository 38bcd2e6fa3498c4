#pragma once
// The Bluetooth bridge: the application's Bluetooth LE central, serving the page's
// Web Bluetooth requests through the Bluetooth LE component.
#include <functional>
#include <memory>

#include "base/json.h"
#include "ble/adapter.h"

namespace vantrel {

using sendFunction = std::function<void(const Message&)>;

class Bluetooth;

// Returns at once; the start-up task enables the adapter on a thread of its own.
std::unique_ptr<Bluetooth> newBluetooth(sendFunction send, std::unique_ptr<ble::Adapter> adapter);

// (Full declaration of Bluetooth lives here; the bridge's owner fills it in.)

}  // namespace vantrel
