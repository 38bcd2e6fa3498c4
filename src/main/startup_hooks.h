#pragma once
// The parts start-up creates that live in other components: the after-update
// clean-up and the Bluetooth bridge. Each is a small seam so that start-up reads
// in its order whether or not the component is part of the build.
#include <functional>
#include <memory>

#include "base/json.h"

namespace vantrel {

// Tidies up after a self-update restart; runs before the data folder and the log
// exist. Self-update is not part of this build yet: nothing to tidy.
void afterUpdateCleanUp();

// The Bluetooth bridge as start-up and the page bridge see it.
class bluetoothService {
public:
    virtual ~bluetoothService() = default;
    virtual void handle(const Message& message) = 0;  // UI thread
    virtual void shutdown() = 0;                      // after the main loop
};

// Creates the bridge with the system's Bluetooth LE adapter; it answers the page
// only through `send`. None when the build has no Bluetooth bridge.
std::unique_ptr<bluetoothService> newBluetoothService(std::function<void(const Message&)> send);

}  // namespace vantrel
