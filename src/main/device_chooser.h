#pragma once
// The app's own device chooser: a dialog over the window for a page that asks
// for a Bluetooth device without a chooser of its own. It names the origin
// asking and lists the matching devices as they are found, with their name and
// signal strength; Pair gives the chosen one, Cancel (or closing) none.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

struct chooserDevice {
    std::string id;
    std::string name;  // "" when the device has none
    int rssi = 0;      // dBm; 0 when not known
};

class DeviceChooser {
public:
    using answerFunction = std::function<void(std::optional<std::string> id)>;

    // Shows the dialog over parent (a GtkWindow*); answer is called once, on the
    // UI thread, unless the chooser is destroyed first.
    DeviceChooser(void* parent, const std::string& origin, answerFunction answer);
    ~DeviceChooser();
    DeviceChooser(const DeviceChooser&) = delete;
    DeviceChooser& operator=(const DeviceChooser&) = delete;

    // The devices found so far; the chosen row stays chosen.
    void update(const std::vector<chooserDevice>& devices);

    struct impl;

private:
    impl* d;
};

}  // namespace vantrel
