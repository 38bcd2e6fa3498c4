#pragma once
// The Bluetooth LE component over BlueZ's D-Bus API on the system bus (the
// address in DBUS_SYSTEM_BUS_ADDRESS, else the standard socket). D-Bus signals
// are served on a thread of the backend's own, which also makes every callback;
// every method may be called from any thread. BlueZ and its adapters may start
// later and come and go: each scan and connect uses the first adapter BlueZ
// lists at the time.
#include <memory>

#include "ble/adapter.h"

namespace vantrel::ble {

class BluezAdapter : public Adapter {
public:
    BluezAdapter();
    ~BluezAdapter() override;
    BluezAdapter(const BluezAdapter&) = delete;
    BluezAdapter& operator=(const BluezAdapter&) = delete;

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
    result<std::vector<service>> includedServices(const service& svc) override;

    struct impl;

private:
    std::unique_ptr<impl> d;
};

std::unique_ptr<Adapter> newBluezAdapter();

}  // namespace vantrel::ble
