// The page bridge's intake with any text from any address, dispatching into the
// real Bluetooth bridge over the scripted Bluetooth LE component of the unit
// tests, and out again through the bridge's own encoder and delivery script.
//
// Input: lines. The first is the address of the posting document; every other
// line is one posted text, except lines starting with "!", which are the radio's
// doing: "!adv" (both devices advertise), "!drop" (the gimbal goes out of range),
// "!value" (a notification on the command characteristic), "!endscan" (the
// system ends the scan).
//
// Every request that starts work (connect, services, write, notify) must be
// answered exactly once: the fuzzer waits for its answer before the next line.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "bluetooth_bridge/bluetooth.h"
#include "fake_adapter.h"
#include "main/page_bridge.h"

using namespace vantrel;
using testing::FakeAdapter;
using namespace std::chrono_literals;

namespace {

constexpr ble::Address gimbal = 0xA1B2C3D4E5F6;
constexpr ble::Address other = 0x0000000000AB;
const std::string controlSvc = "0000fff0-0000-1000-8000-00805f9b34fb";
const std::string commandChr = "0000fff1-0000-1000-8000-00805f9b34fb";

FakeAdapter::peripheral gimbalPeripheral() {
    FakeAdapter::peripheral p;
    p.services = {
        {controlSvc,
         {{commandChr, ble::bitsOf(ble::property::write, ble::property::writeWithoutResponse, ble::property::notify)},
          {"0000fff2-0000-1000-8000-00805f9b34fb", ble::bitsOf(ble::property::indicate, ble::property::read)},
          {"0000fff3-0000-1000-8000-00805f9b34fb", ble::bitsOf(ble::property::write)}},
         std::nullopt},
        {"0000180a-0000-1000-8000-00805f9b34fb", {{"00002a29-0000-1000-8000-00805f9b34fb", ble::bitsOf(ble::property::read)}},
         "bluetooth: read failed"},
    };
    return p;
}

// Counts the answers the page was sent.
struct answers {
    std::mutex m;
    std::condition_variable cv;
    std::size_t count = 0;

    void saw(const Message& message) {
        if (json::text(message, "t") != "res") return;
        {
            std::lock_guard lock(m);
            ++count;
        }
        cv.notify_all();
    }
    std::size_t now() {
        std::lock_guard lock(m);
        return count;
    }
    bool waitBeyond(std::size_t before, std::chrono::milliseconds bound) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] { return count > before; });
    }
};

bool startsWork(const std::string& text, const std::string& source, const url& page) {
    const auto from = parseUrl(source);
    if (!from || from->scheme != page.scheme || !sameHost(from->hostWithPort(), page.hostWithPort())) return false;
    auto decoded = json::decode(text);
    if (!decoded || !decoded->is_object()) return false;
    const auto t = decoded->find("t");
    if (t == decoded->end() || !t->is_string()) return false;
    const auto kind = t->get<std::string>();
    return kind == "connect" || kind == "services" || kind == "write" || kind == "notify";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const url page = *parseUrl("https://vantrel.app/");
    std::vector<std::string> lines;
    {
        std::string_view rest(reinterpret_cast<const char*>(data), size);
        for (;;) {
            const auto end = rest.find('\n');
            lines.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (lines.size() > 64) lines.resize(64);  // each line may start a thread
    const std::string source = lines.front();

    auto owned = std::make_unique<FakeAdapter>();
    FakeAdapter& fake = *owned;
    fake.devices[gimbal] = gimbalPeripheral();
    fake.devices[other] = {};

    answers seen;
    std::unique_ptr<Bluetooth> bt;
    std::size_t scripts = 0;
    pageBridgeHooks hooks;
    hooks.ready = [] { return true; };
    hooks.executeScript = [&](const std::string& script) { scripts += !script.empty(); };
    hooks.shellOpen = [](const std::string& target) {
        if (target.empty()) std::abort();
    };
    hooks.bluetooth = [&](const Message& message) { bt->handle(message); };
    hooks.ndi = [](Message message) {
        if (!message.is_object()) std::abort();
    };
    PageBridge bridge(page, hooks);

    bluetoothEnv env;
    env.log = [](std::string_view) {};
    bt = newBluetooth(
        [&](const Message& message) {
            seen.saw(message);
            bridge.send(message);
        },
        std::move(owned), env);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == "!adv") {
            if (fake.waitFor([&] { return fake.scanActive; }, 200ms)) {
                fake.advertise(ble::advertisement{gimbal, -50, "Gimbal", {controlSvc}});
                fake.advertise(ble::advertisement{other, -90, "", {}});
            }
        } else if (line == "!drop") {
            fake.dropLink(gimbal);
        } else if (line == "!value") {
            fake.emitValue(FakeAdapter::charHandle(gimbal, controlSvc, commandChr), {0x01, 0x02, 0xff});
        } else if (line == "!endscan") {
            fake.endScan(ble::error{ble::errorKind::failed, 0, "scanning stopped by the system"});
        } else {
            const bool work = startsWork(line, source, page);
            const std::size_t before = seen.now();
            bridge.onMessage(line, source);
            // A request left unanswered would leave the page waiting forever.
            if (work && !seen.waitBeyond(before, 5s)) std::abort();
        }
        bridge.flush();
    }

    fake.releaseAll();
    bt.reset();
    bridge.flush();
    (void)scripts;
    return 0;
}
