#pragma once
// A simulated radio with a few virtual gimbals, for demos and end-to-end tests.
//
// Three gimbals, "Gimbal A" to "Gimbal C" at C0:FF:EE:00:00:01 to :03, advertise
// their name, gimbalService and manufacturer data (company gimbalCompany: the
// bytes 56 54 and the gimbal's number, 1 to 3) every 100 ms while a scan runs. Each has one
// primary service with five characteristics: commandCharacteristic (write),
// quickCommandCharacteristic (write without response), notifyCharacteristic
// (notify), indicateCharacteristic (indicate) and statusCharacteristic (read).
// Whatever is written to either command characteristic comes back as a
// notification and as an indication to whoever subscribed, and is what the
// status characteristic reads until the next command (nothing at first).
// notifyCharacteristic has a client characteristic configuration descriptor,
// which reads 01 00 while notifications are on and refuses writes;
// statusCharacteristic has a user description, "Last command" until written. Callbacks come from the adapter's own thread; the radio
// handler hears the radio's state when it is set and on every "radio" line that
// changes it.
//
// It is steered by lines of text, through control() or a FIFO:
//   "out-of-range AA:BB:CC:DD:EE:FF"  the gimbal drops its links and falls silent
//   "in-range AA:BB:CC:DD:EE:FF"      it is back
//   "radio off" / "radio on"          the radio: off ends scans (error code 1),
//                                     drops every link and fails connects
//   "flood DEVICES PER_SECOND"        while a scan runs, PER_SECOND advertisements
//                                     a second in turn from DEVICES other devices
//                                     ("Flood 0"… at F1:00:00:00:00:00…), for load
//                                     tests; "flood off" ends it
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ble/adapter.h"

namespace vantrel::ble {

class SimulatedAdapter : public Adapter {
public:
    static constexpr const char* gimbalService = "5c6e0001-7a3b-4d2e-9f10-8b6c1d2e3f40";
    // The company identifier set aside for tests.
    static constexpr std::uint16_t gimbalCompany = 0xFFFF;
    static constexpr const char* commandCharacteristic = "5c6e0002-7a3b-4d2e-9f10-8b6c1d2e3f40";
    static constexpr const char* quickCommandCharacteristic = "5c6e0003-7a3b-4d2e-9f10-8b6c1d2e3f40";
    static constexpr const char* notifyCharacteristic = "5c6e0004-7a3b-4d2e-9f10-8b6c1d2e3f40";
    static constexpr const char* indicateCharacteristic = "5c6e0005-7a3b-4d2e-9f10-8b6c1d2e3f40";
    static constexpr const char* statusCharacteristic = "5c6e0006-7a3b-4d2e-9f10-8b6c1d2e3f40";
    static constexpr const char* clientConfigurationDescriptor = "00002902-0000-1000-8000-00805f9b34fb";
    static constexpr const char* userDescriptionDescriptor = "00002901-0000-1000-8000-00805f9b34fb";

    struct options {
        bool hasAdapter = true;    // false: enable fails as on a computer without Bluetooth
        std::string controlPath;  // a FIFO (made when missing) read for control lines; "" for none
    };

    SimulatedAdapter();
    explicit SimulatedAdapter(options opts);
    ~SimulatedAdapter() override;
    SimulatedAdapter(const SimulatedAdapter&) = delete;
    SimulatedAdapter& operator=(const SimulatedAdapter&) = delete;

    // Carries out one control line; false when it is not understood.
    bool control(std::string_view line);

    result<void> enable() override;
    void setConnectHandler(connectHandler handler) override;
    void setRadioHandler(radioHandler handler) override;
    result<void> scan(advertisementCallback callback) override;
    result<void> stopScan() override;
    result<device> connect(Address address, std::chrono::milliseconds timeout) override;
    result<void> disconnect(const device& dev) override;
    result<bool> connected(const device& dev) override;
    result<std::vector<service>> services(const device& dev) override;
    result<std::vector<characteristic>> characteristics(const service& svc) override;
    result<void> write(const characteristic& chr, std::span<const std::uint8_t> data,
                       bool withResponse) override;
    result<void> enableNotifications(const characteristic& chr, valueCallback callback) override;
    result<std::vector<std::uint8_t>> read(const characteristic& chr) override;
    result<std::vector<descriptor>> descriptors(const characteristic& chr) override;
    result<std::vector<std::uint8_t>> readDescriptor(const descriptor& desc) override;
    result<void> writeDescriptor(const descriptor& desc, std::span<const std::uint8_t> data) override;

    struct impl;

private:
    std::unique_ptr<impl> d;
};

// From the environment: VANTREL_SIMULATED_BLUETOOTH ("no-adapter" for a computer
// without Bluetooth) and VANTREL_SIMULATED_BLUETOOTH_CONTROL (the FIFO).
std::unique_ptr<Adapter> newSimulatedAdapter();

}  // namespace vantrel::ble
