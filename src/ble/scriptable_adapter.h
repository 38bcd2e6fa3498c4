#pragma once
// A simulated radio that a test script drives: site developers (and the Web
// Bluetooth test suites) describe peripherals, their services, characteristics
// and descriptors, and answer each operation the page starts, with WebDriver
// BiDi's Bluetooth commands as JSON text.
//
// The simulation starts without an adapter ("absent") until bluetooth.simulateAdapter
// makes one. Operations the page starts (connects, reads, writes with response,
// subscriptions, descriptor reads and writes) are reported as events and wait for
// the script's answer, at most `answerLimit`; a disconnection or the end of the
// simulation ends them at once.
//
// Everything here is thread-safe. Events go to the sink from the thread that
// caused them (an adapter call, or a command), one encoded JSON object each;
// the adapter's callbacks (advertisements, link changes, radio states,
// notifications) come from the simulation's own thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/adapter.h"

namespace vantrel::ble {

class BluetoothAutomation {
public:
    struct options {
        std::chrono::milliseconds answerLimit{10000};  // how long a page's operation waits for the script
    };
    using eventSink = std::function<void(const std::string& event)>;

    BluetoothAutomation();
    explicit BluetoothAutomation(options opts);
    ~BluetoothAutomation();
    BluetoothAutomation(const BluetoothAutomation&) = delete;
    BluetoothAutomation& operator=(const BluetoothAutomation&) = delete;

    void setEventSink(eventSink sink);
    // One command, {"id": N, "method": "bluetooth.…", "params": {…}}, and its answer:
    // {"type": "success", "id": N, "result": {}} or {"type": "error", "id": N,
    // "error": CODE, "message": TEXT}. Any text is accepted; bad input gets an
    // error answer (id null when the id cannot be read) and changes nothing.
    std::string command(std::string_view text);

    // An adapter over this simulation, for the Bluetooth bridge. It may outlive
    // this object; it then behaves as a computer without Bluetooth.
    std::unique_ptr<Adapter> newAdapter();

    // The device prompt of requestDevice(): each open and each change of its
    // devices is reported (bluetooth.requestDevicePromptUpdated);
    // bluetooth.handleRequestDevicePrompt calls `answer` once, with the chosen
    // device's id or nothing for a cancel. Opening a prompt ends an earlier one
    // unanswered.
    struct promptDevice {
        std::string id;    // the device id the page knows ("AA:BB:CC:DD:EE:FF")
        std::string name;  // "" when it has none
    };
    using promptAnswer = std::function<void(std::optional<std::string> deviceId)>;
    std::string openPrompt(promptAnswer answer);
    void updatePrompt(const std::string& prompt, std::vector<promptDevice> devices);
    // Ends the prompt without calling its answer (the page stopped waiting).
    void closePrompt(const std::string& prompt);

    struct state;

private:
    std::shared_ptr<state> s;
};

}  // namespace vantrel::ble
