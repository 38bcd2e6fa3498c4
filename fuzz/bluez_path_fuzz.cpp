// Object paths as the bus gives them: the BlueZ backend's path parsing (device
// address from "dev_…", parent checks, GATT attribute handles) on any valid path.
//
// Input: the path, then optionally "\n" and the parent to compare with.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ble/bluez_properties.h"
#include "base/ids.h"

using namespace vantrel::ble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const std::string path(input.substr(0, split));
    const std::string parent(split == std::string_view::npos ? "/org/bluez/hci0" : input.substr(split + 1));
    // GDBus refuses a signal or answer whose paths are not valid object paths.
    if (!g_variant_is_object_path(path.c_str()) || !g_variant_is_object_path(parent.c_str())) return 0;

    if (const auto address = addressFromPath(path)) {
        // The address reads back from the device object's name.
        std::string leaf = "dev_" + vantrel::deviceId(*address);
        for (char& c : leaf)
            if (c == ':') c = '_';
        if (addressFromPath(parent + "/" + leaf) != address) std::abort();
    }
    const bool child = isChildOf(path, parent);
    const bool under = isUnder(path, parent);
    if (child && !under) std::abort();  // a child is always under its parent
    if (const auto h = handleOf(path, "service"); h && *h > 0xFFFFFFFFul) std::abort();
    (void)handleOf(path, "char");
    (void)parseAddress(path);
    return 0;
}
