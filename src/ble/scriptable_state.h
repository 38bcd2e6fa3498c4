#pragma once
// The scriptable simulation's state, shared by its adapter and its commands.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble/scriptable_adapter.h"

namespace vantrel::ble {

struct BluetoothAutomation::state {
    struct descriptorSim {
        std::string uuid;
        std::string handle;
    };
    struct characteristicSim {
        std::string uuid;
        std::uint8_t properties = 0;
        std::string handle;
        std::vector<descriptorSim> descriptors;
        std::shared_ptr<valueCallback> subscriber;
    };
    struct serviceSim {
        std::string uuid;
        std::string handle;
        std::vector<characteristicSim> characteristics;
    };
    struct peripheral {
        Address address = 0;
        std::string name;
        std::vector<std::string> uuids;
        bool preconnected = false;
        std::vector<serviceSim> services;
    };
    // A page's operation waiting for the script's answer.
    struct waiter {
        bool done = false;
        int code = 0;
        std::vector<std::uint8_t> data;
        std::string ended;  // why it ended unanswered; "" when answered
    };
    struct scanState {
        advertisementCallback callback;
        bool stopRequested = false;
        std::optional<error> endError;
    };
    enum class radio : std::uint8_t { none, absent, off, on };

    explicit state(options o);
    ~state();

    const options opts;
    std::mutex mu;
    std::condition_variable changed;
    // Guarded by mu.
    radio adapterState = radio::none;
    bool leSupported = true;
    bool closing = false;
    std::map<Address, peripheral> peripherals;
    std::map<std::string, Address> links;                         // live connections by handle
    std::uint64_t serial = 0;                                     // for handles and prompt ids
    std::multimap<std::string, std::shared_ptr<waiter>> pending;  // by operation key, oldest first
    std::shared_ptr<scanState> scanning;
    std::shared_ptr<connectHandler> linkHandler;
    std::shared_ptr<radioHandler> radioReport;
    std::shared_ptr<eventSink> sink;
    std::string promptId;
    std::shared_ptr<promptAnswer> promptCallback;
    std::vector<promptDevice> promptDevices;
    // Advertisements sent while a prompt is open and the page's scan for it is not
    // yet running (the prompt is reported as the page asks, before its scan
    // starts); the scan hears them when it starts. At most maxHeld.
    std::vector<advertisement> heldForPrompt;
    static constexpr std::size_t maxHeld = 64;

    // The simulation's thread: callbacks run there in order.
    std::mutex taskMu;
    std::condition_variable taskReady;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread worker;
    std::thread::id workerId;

    void post(std::function<void()> fn);
    // Waits until everything posted so far has run.
    void settle();

    // Under mu: the event's line goes to the sink once the lock is let go.
    void emit(std::unique_lock<std::mutex>& lock, const char* method, nlohmann::ordered_json params);
    // Under mu: the radio handler hears the state on the simulation's thread.
    void tellRadio();
    radioState radioNow() const;
    // Under mu: ends the links of `address` (every link when nothing), with their
    // subscriptions and waiting operations; the link handler hears of them.
    void dropLinks(std::optional<Address> address, const std::string& why);
    // Under mu: ends the waiting operations whose key starts with `prefix`.
    void endPending(const std::string& prefix, const std::string& why);
    // Under mu: the scan ends with this failure.
    void endScan(error why);
    // Waits for the script's answer to the operation `key`, after the event.
    // Called with the lock held; returns with it held.
    std::shared_ptr<waiter> await(std::unique_lock<std::mutex>& lock, const std::string& key, const char* method,
                                  nlohmann::ordered_json params);
    // Under mu: the oldest operation waiting under `key` gets the answer; false when none waits.
    bool answer(const std::string& key, int code, std::vector<std::uint8_t> data);
    bool isLive(Address address) const;

    // Lookups by handle, under mu.
    struct charRef {
        peripheral* p = nullptr;
        serviceSim* svc = nullptr;
        characteristicSim* chr = nullptr;
    };
    serviceSim* serviceByHandle(const std::string& handle, peripheral** owner = nullptr);
    charRef characteristicByHandle(const std::string& handle);
    struct descRef {
        charRef c;
        descriptorSim* desc = nullptr;
    };
    descRef descriptorByHandle(const std::string& handle);
    std::string newHandle(Address address, const std::string& what);
};

// Operation keys: "AA:BB:CC:DD:EE:FF|service|characteristic|descriptor|type".
std::string operationKey(Address address, const std::string& service = {}, const std::string& characteristic = {},
                         const std::string& descriptor = {}, const std::string& type = {});

}  // namespace vantrel::ble
