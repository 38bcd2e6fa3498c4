#include "main/startup_hooks.h"

#ifdef VANTREL_WITH_BLUETOOTH
#include "ble/adapter.h"
#include "bluetooth/bluetooth.h"
#endif

namespace vantrel {

void afterUpdateCleanUp() {}

#ifdef VANTREL_WITH_BLUETOOTH
namespace {

class bridgeService final : public bluetoothService {
public:
    explicit bridgeService(std::unique_ptr<Bluetooth> b) : bridge_(std::move(b)) {}
    void handle(const Message& message) override { bridge_->handle(message); }
    void shutdown() override { bridge_->shutdown(); }

private:
    std::unique_ptr<Bluetooth> bridge_;
};

}  // namespace

std::unique_ptr<bluetoothService> newBluetoothService(std::function<void(const Message&)> send) {
    return std::make_unique<bridgeService>(newBluetooth(std::move(send), ble::newDefaultAdapter()));
}
#else
// HOOK: the build has no Bluetooth bridge yet; page messages for it are dropped.
std::unique_ptr<bluetoothService> newBluetoothService(std::function<void(const Message&)>) {
    return nullptr;
}
#endif

}  // namespace vantrel
