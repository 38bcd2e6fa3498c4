/*
 * Picks the Bluetooth backend at run time: a non-empty VANTREL_SIMULATED_BLUETOOTH selects the
 * simulated adapter, otherwise BlueZ.
 */
#include <cstdlib>

#include "ble/adapter.h"
#include "ble/bluez_adapter.h"
#include "ble/simulated_adapter.h"

namespace vantrel::ble {

std::unique_ptr<Adapter> newDefaultAdapter() {
    const char* simulated = std::getenv("VANTREL_SIMULATED_BLUETOOTH");
    if (simulated && *simulated) return newSimulatedAdapter();
    return newBluezAdapter();
}

}  // namespace vantrel::ble
