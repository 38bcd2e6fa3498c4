#pragma once
// The Bluetooth bridge: the application's Bluetooth LE central, serving the page's
// Web Bluetooth requests through the Bluetooth LE component.
//
// Locks: `mu` guards the bridge's fields and each link's queue of writes; each
// link's `op` serialises the work on that link. A task holding an `op` may take
// `mu`, never the reverse. `answerMu` (taken after `op`, before `mu`) makes the
// generation check of an answer and its sending one step against a page reload,
// so an answer of the previous page can never reach the next one. The fields
// below say which lock guards them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/json.h"
#include "ble/adapter.h"
#include "bluetooth_bridge/grants.h"
#include "bluetooth_bridge/tasks.h"

namespace vantrel {

using sendFunction = std::function<void(const Message&)>;

// What the bridge uses of its surroundings besides the page and the radio; tests
// replace them. Empty members mean the steady clock and the process log.
struct bluetoothEnv {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::string_view)> log;
    // The page origin's granted devices; none: getDevices() finds none.
    std::shared_ptr<deviceGrants> grants;
};

class Bluetooth {
public:
    // A write the page asked for, waiting for its turn on the link.
    struct queuedWrite {
        std::int64_t req = 0;
        std::int64_t gen = 0;
        std::string key;  // "service uuid|characteristic uuid", as the page wrote them
        std::vector<std::uint8_t> data;
        bool withResponse = false;
        std::chrono::steady_clock::time_point deadline;  // the page has given up after this
    };

    // One connected device.
    struct link {
        std::mutex op;          // serialises close, discovery, writes and notification changes
        ble::device dev;        // set once
        bool up = true;         // under op; true until close
        std::optional<Message> services;                    // under op; the first discovery's answer
        std::map<std::string, ble::characteristic> chars;   // under op; "service uuid|characteristic uuid"
        std::map<std::string, ble::service> svcs;           // under op; by service uuid, included ones too
        std::map<std::string, ble::descriptor> descs;       // under op; "service|characteristic|descriptor uuid"
        // Under the bridge's mu: the page's writes in the order it asked, and
        // whether a task is carrying them out.
        std::deque<queuedWrite> writes;
        bool writing = false;

        explicit link(ble::device d) : dev(std::move(d)) {}
        // Ends the link; later calls do nothing. The component reports the loss to
        // the connect handler from within its disconnect, while op is held.
        void close(ble::Adapter& adapter);
    };

    // One "connect" in progress.
    struct attempt {
        std::int64_t req = 0;
        std::int64_t gen = 0;
        bool done = false;  // under the bridge's mu: answered or abandoned
    };

    Bluetooth(const Bluetooth&) = delete;
    Bluetooth& operator=(const Bluetooth&) = delete;
    // Ends the bridge's own waits and joins its tasks (see drain).
    ~Bluetooth();

    // A page message, on the UI thread.
    void handle(const Message& message);
    // Closes every link, waiting at most 1 second; the process ends right after.
    void shutdown();
    // Stops the start-up task's wait, cuts pauses short, ends a running scan and
    // joins every task. Connects and closes still blocked in the component are
    // waited for. The application ends without it (the process exits after
    // shutdown); tests and owners that outlive the bridge use it.
    void drain();

    // The text the page gets for a failed connect.
    static std::string connectError(const ble::error& error);

    // For tests: waits until the start-up task has enabled the component.
    void waitReadyForTesting();
    // For tests: the fields under mu, read in one step.
    struct testView {
        std::int64_t gen = 0;
        std::string state;
        bool scanning = false;
        std::size_t links = 0;
        std::size_t connecting = 0;
    };
    testView viewForTesting();
    // For tests: the id's link, or none.
    std::shared_ptr<link> linkForTesting(const std::string& id);

private:
    friend std::unique_ptr<Bluetooth> newBluetooth(sendFunction, std::unique_ptr<ble::Adapter>, bluetoothEnv);
    Bluetooth(sendFunction send, std::unique_ptr<ble::Adapter> adapter, bluetoothEnv env);

    sendFunction send;                        // set once
    std::unique_ptr<ble::Adapter> adapter;    // set once
    oneShot ready;                            // opens once enable has run and the handler is set
    std::optional<failure> enableErr;         // written once, before enableFailed and ready
    std::atomic<bool> enableFailed{false};
    std::mutex mu;
    // Guarded by mu, as is the `done` of every attempt.
    std::int64_t gen = 0;
    std::map<std::string, std::shared_ptr<link>> links;
    std::map<std::string, std::shared_ptr<attempt>> connecting;
    std::map<std::string, std::string> names;
    std::map<std::string, std::chrono::steady_clock::time_point> lastAdv;
    std::set<std::string> lost;  // ids whose link was lost and not given up since: a connect reconnects
    bool wantScan = false;
    bool scanning = false;
    std::string state = "unknown";

    bluetoothEnv env;     // set once
    std::mutex answerMu;  // see the top of this file
    taskGroup tasks;      // last: its tasks use everything above

    // Page messages and answers.
    void reply(std::int64_t gen, std::int64_t req, const Message& extra);
    void fail(std::int64_t gen, std::int64_t req, const std::string& text);
    // A failure the page reports as the error named, not as a network error.
    void fail(std::int64_t gen, std::int64_t req, const std::string& text, const std::string& errorName);
    void answer(std::int64_t gen, const Message& message);
    void setState(const std::string& s);
    void radioChanged(ble::radioState s);
    void reset();

    // The devices the page's origin was granted: "grant", "devices" and "forget".
    void granted(const std::string& t, const Message& message, std::int64_t req, std::int64_t gen);

    // Scanning and advertisements.
    void setScan(bool on);
    void scanLoop();
    void stopScan();
    void advert(const ble::advertisement& result);

    // Connections.
    void connect(const std::string& id, std::int64_t req, std::int64_t gen);
    void disconnect(const std::string& id);
    void linkChanged(const ble::device& dev, bool connected);
    // Takes the id's link out of `links` when it is still the one of dev, tells
    // the page it was lost and closes it.
    void dropLost(const std::string& id, const ble::device& dev);
    std::shared_ptr<link> linkFor(const std::string& id);

    // Services, writes and notifications.
    struct heldCharacteristic {
        std::shared_ptr<link> lnk;
        std::unique_lock<std::mutex> op;  // the link's op, held
        ble::characteristic chr;
    };
    struct heldDescriptor {
        std::shared_ptr<link> lnk;
        std::unique_lock<std::mutex> op;  // the link's op, held
        ble::descriptor desc;
    };
    void services(const std::string& id, std::int64_t req, std::int64_t gen);
    // The service's page form with its characteristics, which join the link's
    // map; blocklisted characteristics are left out. Under the link's op.
    Message describeService(link& l, const ble::service& svc, const std::string& uuid);
    result<heldCharacteristic> characteristic(const Message& message);
    result<heldDescriptor> descriptor(const Message& message);
    // Reads, descriptors and included services; each runs as a task of its own.
    void read(const Message& message, std::int64_t req, std::int64_t gen);
    void descriptors(const Message& message, std::int64_t req, std::int64_t gen);
    void readDescriptor(const Message& message, std::int64_t req, std::int64_t gen);
    void writeDescriptor(const Message& message, std::int64_t req, std::int64_t gen);
    void included(const Message& message, std::int64_t req, std::int64_t gen);
    // Queues a write on its link (UI thread); the link's one writing task
    // carries out its writes in order.
    void write(const Message& message, std::int64_t req, std::int64_t gen);
    void writeQueued(const std::shared_ptr<link>& l);
    void notify(const Message& message, std::int64_t req, std::int64_t gen);

    // The start-up task: enable, connect handler, ready, then stay.
    void startUp();
    bool startTask(std::string_view name, std::function<void()> fn);
    std::chrono::steady_clock::time_point now();
    void logLine(const std::string& text);
};

// Returns at once; the start-up task enables the adapter on a thread of its own.
std::unique_ptr<Bluetooth> newBluetooth(sendFunction send, std::unique_ptr<ble::Adapter> adapter,
                                        bluetoothEnv env = {});

}  // namespace vantrel
