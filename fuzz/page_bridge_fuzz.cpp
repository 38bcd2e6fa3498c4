// The page bridge's intake with any text from any address, dispatching into the
// real Bluetooth bridge over the scripted Bluetooth LE component of the unit
// tests and into the real NDI worker over the simulated NDI runtime, and out
// again through the bridge's own encoder and delivery script.
//
// Input: lines. The first is the address of the posting document; every other
// line is one posted text, except lines starting with "!", which are the radio's
// doing: "!adv" (both devices advertise), "!drop" (the gimbal goes out of range),
// "!value" (a notification on the command characteristic), "!endscan" (the
// system ends the scan); and "!frame", which waits (up to 0.3 s, twice an input at
// most) for the NDI worker's next frame.
//
// Every request that starts work (connect, services, write, notify) must be
// answered exactly once: the fuzzer waits for its answer before the next line.
// The NDI worker lives for the whole run, as in the application, and is reset
// after each input as a page load resets it. Everything it sends must be an
// "ndi" Message with an "op", and every receiver must have given back every
// frame when it ends (the simulated runtime's record).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "bluetooth_bridge/bluetooth.h"
#include "fake_adapter.h"
#include "input_lines.h"
#include "main/page_bridge.h"
#include "ndi/worker.h"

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

struct ndiSide;
ndiSide* ndiRun = nullptr;

// The NDI worker and the bridge of the input now running, which its messages go to.
struct ndiSide {
    std::mutex m;
    std::condition_variable cv;
    PageBridge* bridge = nullptr;
    std::size_t frames = 0;
    bool loaded = false;
    std::filesystem::path folder;
    std::filesystem::path record;
    std::size_t recordRead = 0;
    std::unique_ptr<ndi::NDI> worker;

    ndiSide() {
        // The simulated runtime's configuration and record in a folder of its own.
        char folder[] = "/tmp/vantrel-fuzz-ndi-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        const std::filesystem::path dir = folder;
        this->folder = dir;
        record = dir / "record";
        std::ofstream(dir / "ndi-sim.conf")
            << "record=" << record.string() << "\n"
            << "[Cam]\nwidth=64\nheight=36\nfps=120\nptz=1\nmeta=<ndi_product long_name=\"Cam\"/>\n"
               "frame_meta=<tally on_program=\"true\"/>\nframe_meta=\\xff\\xfe\nstatus_every=5\n"
               "[Wide]\nwidth=40\nheight=10\naspect=4\nfps=60\nfourcc=BGRA\npadding=12\n"
               "[Odd]\nwidth=3\nheight=1\nfourcc=UYVY\nfps=60\n";
        setenv("VANTREL_NDI_SIM", (dir / "ndi-sim.conf").c_str(), 1);
        setenv("NDI_RUNTIME_DIR_V6", VANTREL_NDI_SIM_DIR, 1);
        worker = ndi::newNDI([this](Message message) {
            const auto* op = json::field(message, "op");
            if (json::text(message, "t") != "ndi" || !op || !op->is_string()) std::abort();
            std::lock_guard lock(m);
            if (op->get_ref<const std::string&>() == "frame") ++frames;
            if (op->get_ref<const std::string&>() == "status") loaded = true;
            cv.notify_all();
            if (bridge) bridge->send(message);
        });
        // The runtime is loaded now, so that the worker can be ended at exit before
        // the runtime's own globals go (handlers registered later run first).
        worker->handle(Message{{"op", "find"}});
        worker->handle(Message{{"op", "find"}, {"on", false}});
        {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, 10s, [&] { return loaded; })) std::abort();
        }
        std::atexit([] {
            ndiRun->worker.reset();
            std::error_code ignored;
            std::filesystem::remove_all(ndiRun->folder, ignored);
        });
    }

    void attach(PageBridge* b) {
        std::lock_guard lock(m);
        bridge = b;
    }
    bool waitForFrame(std::chrono::milliseconds bound) {
        std::unique_lock lock(m);
        const auto before = frames;
        return cv.wait_for(lock, bound, [&] { return frames > before; });
    }
    // Receivers that ended since the last look gave back every frame, once.
    void checkRecord() {
        std::ifstream in(record);
        in.seekg(static_cast<std::streamoff>(recordRead));
        static const std::regex clean(R"( video_out=0 bad_free=0$)");
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            recordRead += line.size() + 1;
            if (line.starts_with("recv_destroy ") && !std::regex_search(line, clean)) {
                std::fprintf(stderr, "NDI receiver ended holding frames: %s\n", line.c_str());
                std::abort();
            }
        }
    }
};

ndiSide& ndiWorker() {
    if (!ndiRun) ndiRun = new ndiSide();  // lives for the whole run, as the application's
    return *ndiRun;
}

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
    const auto lines = fuzz::inputLines(data, size, 64);  // each line may start a thread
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
    ndiSide& ndi = ndiWorker();
    ndi.checkRecord();
    hooks.ndi = [&](Message message) {
        if (!message.is_object()) std::abort();
        ndi.worker->handle(std::move(message));
    };
    PageBridge bridge(page, hooks);
    ndi.attach(&bridge);
    int frameWaits = 0;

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
        } else if (line == "!frame") {
            if (frameWaits++ < 2) ndi.waitForFrame(300ms);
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
    // The next page starts afresh, as after a page load.
    ndi.worker->reset();
    ndi.attach(nullptr);
    bridge.flush();
    (void)scripts;
    return 0;
}
