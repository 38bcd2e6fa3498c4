#pragma once
// A bridge on the scripted component, with its messages, log lines and (when
// asked) a clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bluetooth_bridge/bluetooth.h"
#include "fake_adapter.h"

namespace vantrel::testing {

using namespace std::chrono_literals;

// What the bridge sent, in order.
struct recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Message> sent;

    sendFunction sender() {
        return [this](const Message& message) {
            {
                std::lock_guard lock(m);
                sent.push_back(message);
            }
            cv.notify_all();
        };
    }
    std::vector<Message> all() {
        std::lock_guard lock(m);
        return sent;
    }
    std::vector<Message> ofKind(const std::string& t) {
        std::vector<Message> out;
        for (auto& message : all())
            if (message.value("t", "") == t) out.push_back(message);
        return out;
    }
    std::vector<Message> answersTo(std::int64_t req) {
        std::vector<Message> out;
        for (auto& message : ofKind("res"))
            if (message.value("req", std::int64_t(-1)) == req) out.push_back(message);
        return out;
    }
    // The first answer to req, waiting for it; null after the bound.
    Message answer(std::int64_t req, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(m);
        Message found;
        cv.wait_for(lock, bound, [&] {
            for (auto& message : sent)
                if (message.value("t", "") == "res" && message.value("req", std::int64_t(-1)) == req) {
                    found = message;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Waits until `count` messages of kind t have been sent.
    bool waitKind(const std::string& t, std::size_t count = 1, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] {
            std::size_t n = 0;
            for (auto& message : sent) n += message.value("t", "") == t;
            return n >= count;
        });
    }
};

inline Message failed(std::int64_t req, const std::string& text) {
    return Message{{"t", "res"}, {"req", req}, {"ok", false}, {"error", text}};
}
inline Message succeeded(std::int64_t req, Message extra = Message::object()) {
    Message m{{"t", "res"}, {"req", req}, {"ok", true}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

constexpr ble::Address gimbal = 0xA1B2C3D4E5F6;
inline const std::string gimbalId = "A1:B2:C3:D4:E5:F6";
constexpr ble::Address other = 0x0000000000AB;
inline const std::string otherId = "00:00:00:00:00:AB";

inline const std::string controlSvc = "0000fff0-0000-1000-8000-00805f9b34fb";
inline const std::string commandChr = "0000fff1-0000-1000-8000-00805f9b34fb";  // write, no-response, notify
inline const std::string statusChr = "0000fff2-0000-1000-8000-00805f9b34fb";   // indicate only
inline const std::string configChr = "0000fff3-0000-1000-8000-00805f9b34fb";   // write only
inline const std::string infoSvc = "0000180a-0000-1000-8000-00805f9b34fb";     // characteristics fail

// A gimbal with a control service and a service whose characteristics can't be read.
inline FakeAdapter::peripheral gimbalPeripheral() {
    FakeAdapter::peripheral p;
    p.services = {
        {controlSvc,
         {{commandChr, ble::bitsOf(ble::property::write, ble::property::writeWithoutResponse, ble::property::notify)},
          {statusChr, ble::bitsOf(ble::property::indicate, ble::property::read)},
          {configChr, ble::bitsOf(ble::property::write)}},
         std::nullopt},
        {infoSvc, {{"00002a29-0000-1000-8000-00805f9b34fb", ble::bitsOf(ble::property::read)}}, "bluetooth: read failed"},
    };
    return p;
}

struct harness {
    std::unique_ptr<FakeAdapter> owned = std::make_unique<FakeAdapter>();
    FakeAdapter& fake = *owned;
    recorder out;
    std::unique_ptr<Bluetooth> bt;
    std::atomic<std::int64_t> clockMs{1'000'000};
    std::mutex logMu;
    std::vector<std::string> logs;
    bool processLog = false;  // the bridge writes into the process's log, not logs
    std::shared_ptr<deviceGrants> grants;  // the granted devices' record the bridge gets, if any

    // Starts the bridge; with a manual clock, now() is clockMs.
    void start(bool manualClock = false) {
        bluetoothEnv env;
        if (!processLog)
            env.log = [this](std::string_view text) {
                std::lock_guard lock(logMu);
                logs.emplace_back(text);
            };
        if (manualClock)
            env.now = [this] {
                return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs.load()));
            };
        env.grants = grants;
        bt = newBluetooth(out.sender(), std::move(owned), env);
    }
    harness() = default;
    harness(const harness&) = delete;
    harness& operator=(const harness&) = delete;
    ~harness() { finish(); }
    // Opens every blocking point of the fake and takes the bridge down.
    void finish() {
        if (!bt) return;
        fake.releaseAll();
        bt.reset();
    }
    void handle(const Message& message) { bt->handle(message); }
    std::vector<std::string> logLines() {
        std::lock_guard lock(logMu);
        return logs;
    }
    // Connects the id and checks the answer.
    void connectOk(const std::string& id, std::int64_t req) {
        handle(Message{{"t", "connect"}, {"req", req}, {"id", id}});
        const Message res = out.answer(req);
        ASSERT_EQ(res.value("ok", false), true) << res.dump();
    }
    Message ask(Message message, std::int64_t req) {
        message["req"] = req;
        handle(message);
        return out.answer(req);
    }
    std::size_t linkCount() { return bt->viewForTesting().links; }
};

struct BluetoothTest : ::testing::Test, harness {};

}  // namespace vantrel::testing
