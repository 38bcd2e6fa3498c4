// The scriptable simulation: its commands' answers, and the adapter the bridge
// sees while a script answers the page's operations.
#include "ble/scriptable_adapter.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace vantrel::ble {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::recorder;

// Tests the scriptable Bluetooth simulation from both of its sides: JSON commands go in and their
// answers are checked, while an adapter made from the same simulation runs the operations those
// commands answer. An adapter call that needs an answer blocks, so the tests start it on a second
// thread, wait for the event that reports it, and only then send the answering command; an answer
// sent with nothing waiting is refused. Events and callbacks arrive in recorders that outlive the
// simulation. The later fixture adds a connected adapter's helpers and a short answer limit, so
// that unanswered operations end quickly.
constexpr const char* heartRate = "0000180d-0000-1000-8000-00805f9b34fb";
constexpr const char* measurement = "00002a37-0000-1000-8000-00805f9b34fb";
constexpr const char* cccd = "00002902-0000-1000-8000-00805f9b34fb";
constexpr Address device1 = 0x090909090909ULL;

// Builds the one form of command text that the tests send when the envelope itself is meant to be
// valid; malformed envelopes are written out by hand.
std::string commandText(int id, const std::string& method, const json& params) {
    return json{{"id", id}, {"method", method}, {"params", params}}.dump();
}

// Base fixture: owns one simulation and turns its event texts into parsed JSON for nextEvent. The
// limit is how long an operation waits for the script's answer; a derived fixture can shorten it.
class AutomationTest : public ::testing::Test {
protected:
    explicit AutomationTest(std::chrono::milliseconds limit = 10s) : automation(BluetoothAutomation::options{limit}) {
        automation.setEventSink([this](const std::string& e) { events.add(json::parse(e)); });
    }

    // Each call takes a new id, and the answer comes back parsed but unchecked, so that callers
    // can expect errors too. Passing another simulation in on leaves the fixture's own untouched.
    json run(const std::string& method, const json& params, BluetoothAutomation* on = nullptr) {
        return json::parse((on ? *on : automation).command(commandText(++lastId, method, params)));
    }
    // A command that must succeed.
    void ok(const std::string& method, const json& params, BluetoothAutomation* on = nullptr) {
        // The ASSERT below leaves only this helper: a failed command marks the test as failed, but
        // the caller goes on with its next line.
        const auto answer = run(method, params, on);
        ASSERT_EQ(answer.value("type", ""), "success") << method << " " << params.dump() << " -> " << answer.dump();
    }

    // A powered adapter with one known device: a heart rate service whose
    // measurement can be read, written and notified, with one descriptor.
    void world(BluetoothAutomation* on = nullptr) {
        // The order matters: the table below shows that a device needs an adapter, a service needs
        // its device and a characteristic needs its service, each refused as an invalid argument
        // otherwise.
        ok("bluetooth.simulateAdapter", {{"context", "x"}, {"state", "powered-on"}}, on);
        ok("bluetooth.simulatePreconnectedPeripheral",
           {{"address", "09:09:09:09:09:09"},
            {"name", "Sensor"},
            {"manufacturerData", json::array({{{"key", 17}, {"data", "AQI="}}})},
            {"knownServiceUuids", {"180d"}}},
           on);
        ok("bluetooth.simulateService", {{"address", "09:09:09:09:09:09"}, {"uuid", heartRate}, {"type", "add"}}, on);
        ok("bluetooth.simulateCharacteristic",
           {{"address", "09:09:09:09:09:09"},
            {"serviceUuid", heartRate},
            {"characteristicUuid", measurement},
            {"characteristicProperties",
             {{"read", true}, {"write", true}, {"notify", true}, {"writeWithoutResponse", true}}},
            {"type", "add"}},
           on);
        ok("bluetooth.simulateDescriptor",
           {{"address", "09:09:09:09:09:09"},
            {"serviceUuid", heartRate},
            {"characteristicUuid", measurement},
            {"descriptorUuid", cccd},
            {"type", "add"}},
           on);
    }

    // The next event of this method, waited for.
    json nextEvent(const std::string& method) {
        // Stays null when the wait runs out. Callers may still index it: the non-const operator[]
        // turns a null into an object, so their comparisons fail instead of the test crashing.
        json found;
        EXPECT_TRUE(events.waitFor([&](const std::vector<json>& seen) {
            // The search starts after the last event handed out, so one event is never returned
            // twice. Events of other methods that lie before a match are skipped for good: with
            // taken at 2 and the match at index 4, taken becomes 5 and the events at 2 and 3 can
            // no longer be found. Tests therefore have to ask for events in the order they happen.
            for (std::size_t i = taken; i < seen.size(); ++i)
                if (seen[i].value("method", "") == method) {
                    found = seen[i];
                    taken = i + 1;
                    return true;
                }
            return false;
        })) << "no "
            << method;
        return found;
    }

    // What callbacks record, declared before the simulation, which finishes its
    // callbacks as it goes.
    recorder<json> events;
    recorder<std::pair<device, bool>> links;
    recorder<std::vector<std::uint8_t>> values;
    recorder<std::optional<std::string>> answers;
    std::size_t taken = 0;
    int lastId = 0;
    BluetoothAutomation automation;
};

// Names the measurement that world() creates. Cases add to it or override parts of it through
// with(), which works on a copy.
const json charParams = {
    {"address", "09:09:09:09:09:09"}, {"serviceUuid", heartRate}, {"characteristicUuid", measurement}};

// Keys in extra replace those in base: giving characteristicUuid "2a38" over charParams names a
// second characteristic of the same service, while address and serviceUuid stay.
json with(json base, const json& extra) {
    for (auto& [k, v] : extra.items()) base[k] = v;
    return base;
}

// One row of the command table: the starting state, the command and the expected error.
struct commandCase {
    const char* what;
    bool fresh;  // without the world: no adapter yet
    std::string method;
    json params;
    std::string error;  // "" for success
};

TEST_F(AutomationTest, EachCommandAnswersSuccessOrTheModulesError) {
    // Rows that differ in one detail pin down one rule each. Adding service "180d" is refused
    // although world() added it by its 128-bit UUID, so both forms name the same service.
    // Manufacturer key 70000 does not fit 16 bits, and data value 256 does not fit a byte. Empty
    // lists are written json::array(), because empty braces would give null.
    const std::vector<commandCase> cases = {
        {"adapter on", true, "bluetooth.simulateAdapter", {{"state", "powered-on"}, {"leSupported", false}}, ""},
        {"adapter absent", false, "bluetooth.simulateAdapter", {{"state", "absent"}}, ""},
        {"adapter state unknown", false, "bluetooth.simulateAdapter", {{"state", "on"}}, "invalid argument"},
        {"adapter state missing", true, "bluetooth.simulateAdapter", json::object(), "invalid argument"},
        {"leSupported once made",
         false,
         "bluetooth.simulateAdapter",
         {{"state", "powered-on"}, {"leSupported", true}},
         "invalid argument"},
        {"leSupported not boolean",
         true,
         "bluetooth.simulateAdapter",
         {{"state", "powered-on"}, {"leSupported", 1}},
         "invalid argument"},
        {"disable", false, "bluetooth.disableSimulation", {{"context", "x"}}, ""},
        {"disable without adapter", true, "bluetooth.disableSimulation", json::object(), ""},
        {"preconnected",
         false,
         "bluetooth.simulatePreconnectedPeripheral",
         {{"address", "0a:0b:0c:0d:0e:0f"},
          {"name", ""},
          {"manufacturerData", json::array()},
          {"knownServiceUuids", json::array()}},
         ""},
        {"preconnected twice",
         false,
         "bluetooth.simulatePreconnectedPeripheral",
         {{"address", "09:09:09:09:09:09"},
          {"name", "x"},
          {"manufacturerData", json::array()},
          {"knownServiceUuids", json::array()}},
         "invalid argument"},
        {"preconnected without adapter",
         true,
         "bluetooth.simulatePreconnectedPeripheral",
         {{"address", "0A:0B:0C:0D:0E:0F"},
          {"name", "x"},
          {"manufacturerData", json::array()},
          {"knownServiceUuids", json::array()}},
         "invalid argument"},
        {"preconnected bad address",
         false,
         "bluetooth.simulatePreconnectedPeripheral",
         {{"address", "09:09:09:09:09"},
          {"name", "x"},
          {"manufacturerData", json::array()},
          {"knownServiceUuids", json::array()}},
         "invalid argument"},
        {"preconnected bad service uuid",
         false,
         "bluetooth.simulatePreconnectedPeripheral",
         {{"address", "0A:0B:0C:0D:0E:0F"},
          {"name", "x"},
          {"manufacturerData", json::array()},
          {"knownServiceUuids", {"heart"}}},
         "invalid argument"},
        {"preconnected manufacturer key too big",
         false,
         "bluetooth.simulatePreconnectedPeripheral",
         {{"address", "0A:0B:0C:0D:0E:0F"},
          {"name", "x"},
          {"manufacturerData", json::array({{{"key", 70000}, {"data", ""}}})},
          {"knownServiceUuids", json::array()}},
         "invalid argument"},
        {"advertisement of a new device",
         false,
         "bluetooth.simulateAdvertisement",
         {{"scanEntry",
           {{"deviceAddress", "0A:0B:0C:0D:0E:0F"},
            {"rssi", -60},
            {"scanRecord", {{"name", "New"}, {"uuids", {"180d"}}}}}}},
         ""},
        {"advertisement rssi not a number",
         false,
         "bluetooth.simulateAdvertisement",
         {{"scanEntry", {{"deviceAddress", "0A:0B:0C:0D:0E:0F"}, {"rssi", "-60"}, {"scanRecord", json::object()}}}},
         "invalid argument"},
        {"advertisement without entry", false, "bluetooth.simulateAdvertisement", json::object(), "invalid argument"},
        {"advertisement without adapter",
         true,
         "bluetooth.simulateAdvertisement",
         {{"scanEntry", {{"deviceAddress", "0A:0B:0C:0D:0E:0F"}, {"rssi", -60}, {"scanRecord", json::object()}}}},
         "invalid argument"},
        {"connection answer with none waiting",
         false,
         "bluetooth.simulateGattConnectionResponse",
         {{"address", "09:09:09:09:09:09"}, {"code", 0}},
         "invalid argument"},
        {"connection answer unknown device",
         false,
         "bluetooth.simulateGattConnectionResponse",
         {{"address", "01:02:03:04:05:06"}, {"code", 0}},
         "invalid argument"},
        {"connection answer negative code",
         false,
         "bluetooth.simulateGattConnectionResponse",
         {{"address", "09:09:09:09:09:09"}, {"code", -1}},
         "invalid argument"},
        {"disconnection", false, "bluetooth.simulateGattDisconnection", {{"address", "09:09:09:09:09:09"}}, ""},
        {"disconnection unknown device",
         false,
         "bluetooth.simulateGattDisconnection",
         {{"address", "01:02:03:04:05:06"}},
         "invalid argument"},
        {"service added",
         false,
         "bluetooth.simulateService",
         {{"address", "09:09:09:09:09:09"}, {"uuid", "180f"}, {"type", "add"}},
         ""},
        {"service added twice",
         false,
         "bluetooth.simulateService",
         {{"address", "09:09:09:09:09:09"}, {"uuid", "180d"}, {"type", "add"}},
         "invalid argument"},
        {"service removed",
         false,
         "bluetooth.simulateService",
         {{"address", "09:09:09:09:09:09"}, {"uuid", heartRate}, {"type", "remove"}},
         ""},
        {"missing service removed",
         false,
         "bluetooth.simulateService",
         {{"address", "09:09:09:09:09:09"}, {"uuid", "180f"}, {"type", "remove"}},
         "invalid argument"},
        {"service bad type",
         false,
         "bluetooth.simulateService",
         {{"address", "09:09:09:09:09:09"}, {"uuid", "180f"}, {"type", "change"}},
         "invalid argument"},
        {"service bad uuid",
         false,
         "bluetooth.simulateService",
         {{"address", "09:09:09:09:09:09"}, {"uuid", "nope"}, {"type", "add"}},
         "invalid argument"},
        {"service of unknown device",
         false,
         "bluetooth.simulateService",
         {{"address", "01:02:03:04:05:06"}, {"uuid", "180f"}, {"type", "add"}},
         "invalid argument"},
        {"characteristic added", false, "bluetooth.simulateCharacteristic",
         with(charParams,
              {{"characteristicUuid", "2a38"}, {"characteristicProperties", {{"read", true}}}, {"type", "add"}}),
         ""},
        {"characteristic added twice", false, "bluetooth.simulateCharacteristic",
         with(charParams, {{"characteristicProperties", json::object()}, {"type", "add"}}), "invalid argument"},
        {"characteristic added without properties", false, "bluetooth.simulateCharacteristic",
         with(charParams, {{"characteristicUuid", "2a38"}, {"type", "add"}}), "invalid argument"},
        {"characteristic property not boolean", false, "bluetooth.simulateCharacteristic",
         with(charParams,
              {{"characteristicUuid", "2a38"}, {"characteristicProperties", {{"read", "yes"}}}, {"type", "add"}}),
         "invalid argument"},
        {"characteristic removed", false, "bluetooth.simulateCharacteristic", with(charParams, {{"type", "remove"}}),
         ""},
        {"characteristic removed with properties", false, "bluetooth.simulateCharacteristic",
         with(charParams, {{"characteristicProperties", json::object()}, {"type", "remove"}}), "invalid argument"},
        {"characteristic of missing service", false, "bluetooth.simulateCharacteristic",
         with(charParams, {{"serviceUuid", "1810"}, {"characteristicProperties", json::object()}, {"type", "add"}}),
         "invalid argument"},
        {"read answer with none waiting", false, "bluetooth.simulateCharacteristicResponse",
         with(charParams, {{"type", "read"}, {"code", 0}, {"data", {1}}}), "invalid argument"},
        {"write answer with data", false, "bluetooth.simulateCharacteristicResponse",
         with(charParams, {{"type", "write"}, {"code", 0}, {"data", {1}}}), "invalid argument"},
        {"read answer with a byte too big", false, "bluetooth.simulateCharacteristicResponse",
         with(charParams, {{"type", "read"}, {"code", 0}, {"data", {256}}}), "invalid argument"},
        {"answer for a missing characteristic", false, "bluetooth.simulateCharacteristicResponse",
         with(charParams, {{"characteristicUuid", "2a38"}, {"type", "write"}, {"code", 0}}), "invalid argument"},
        {"answer of unknown type", false, "bluetooth.simulateCharacteristicResponse",
         with(charParams, {{"type", "notify"}, {"code", 0}}), "invalid argument"},
        {"unsubscribe answer", false, "bluetooth.simulateCharacteristicResponse",
         with(charParams, {{"type", "unsubscribe-from-notifications"}, {"code", 0}}), ""},
        {"descriptor added", false, "bluetooth.simulateDescriptor",
         with(charParams, {{"descriptorUuid", "2901"}, {"type", "add"}}), ""},
        {"descriptor added twice", false, "bluetooth.simulateDescriptor",
         with(charParams, {{"descriptorUuid", "2902"}, {"type", "add"}}), "invalid argument"},
        {"descriptor removed", false, "bluetooth.simulateDescriptor",
         with(charParams, {{"descriptorUuid", cccd}, {"type", "remove"}}), ""},
        {"missing descriptor removed", false, "bluetooth.simulateDescriptor",
         with(charParams, {{"descriptorUuid", "2901"}, {"type", "remove"}}), "invalid argument"},
        {"descriptor answer with none waiting", false, "bluetooth.simulateDescriptorResponse",
         with(charParams, {{"descriptorUuid", cccd}, {"type", "read"}, {"code", 0}}), "invalid argument"},
        {"answer for a missing descriptor", false, "bluetooth.simulateDescriptorResponse",
         with(charParams, {{"descriptorUuid", "2901"}, {"type", "write"}, {"code", 0}}), "invalid argument"},
        {"prompt not open",
         false,
         "bluetooth.handleRequestDevicePrompt",
         {{"prompt", "p"}, {"accept", false}},
         "no such prompt"},
        {"prompt accept not boolean",
         false,
         "bluetooth.handleRequestDevicePrompt",
         {{"prompt", "p"}, {"accept", "yes"}},
         "invalid argument"},
        {"prompt accepted without device",
         false,
         "bluetooth.handleRequestDevicePrompt",
         {{"prompt", "p"}, {"accept", true}},
         "invalid argument"},
        {"notification without subscriber", false, "vantrel:bluetooth.simulateNotification",
         with(charParams, {{"data", {1}}}), "invalid argument"},
        {"unknown method", false, "bluetooth.simulateEverything", json::object(), "unknown command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row gets its own simulation, so that what one command adds or removes cannot
        // decide the outcome of a later row.
        BluetoothAutomation target;
        if (!c.fresh) world(&target);
        const auto answer = json::parse(target.command(commandText(77, c.method, c.params)));
        // The answer has to echo the id of the command, here a fixed 77.
        EXPECT_EQ(answer["id"], 77);
        if (c.error.empty()) {
            EXPECT_EQ(answer["type"], "success") << answer.dump();
            // Success carries an empty object as its result, not null and not a missing key.
            EXPECT_EQ(answer["result"], json::object());
        } else {
            EXPECT_EQ(answer["type"], "error");
            EXPECT_EQ(answer["error"], c.error) << answer.dump();
            // The error field is a fixed code that scripts can compare; the message only has to be
            // there and say something, so its wording stays free to change.
            EXPECT_TRUE(answer["message"].is_string() && !answer["message"].get<std::string>().empty());
        }
    }
}

// Every malformed text still gets an answer that parses. The id is echoed when the envelope is
// readable and the id is a whole non-negative number, as for 3, 4 and 5; otherwise it is null.
// Text with invalid UTF-8 is refused as a whole, so even its readable id 6 is not echoed.
TEST_F(AutomationTest, MalformedInputIsRefusedWithoutAnId) {
    const struct {
        const char* what;
        std::string text;
        json id;
    } cases[] = {
        {"empty", "", nullptr},
        {"not JSON", "{\"id\": 1, ", nullptr},
        {"a list", "[1, 2]", nullptr},
        {"no id", R"({"method": "bluetooth.disableSimulation", "params": {}})", nullptr},
        {"negative id", R"({"id": -1, "method": "bluetooth.disableSimulation", "params": {}})", nullptr},
        {"fractional id", R"({"id": 1.5, "method": "bluetooth.disableSimulation", "params": {}})", nullptr},
        {"method not text", R"({"id": 3, "method": 5, "params": {}})", 3},
        {"no params", R"({"id": 4, "method": "bluetooth.disableSimulation"})", 4},
        {"params a list", R"({"id": 5, "method": "bluetooth.disableSimulation", "params": []})", 5},
        {"nested too deep", std::string(200, '[') + std::string(200, ']'), nullptr},
        {"invalid UTF-8", "{\"id\": 6, \"method\": \"\xff\", \"params\": {}}", nullptr},
    };
    // All the texts go to the same simulation, so a refused one must also leave it able to answer
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = json::parse(automation.command(c.text));
        EXPECT_EQ(answer["type"], "error");
        EXPECT_EQ(answer["id"], c.id);
        EXPECT_EQ(answer["error"], "invalid argument");
    }
}

TEST_F(AutomationTest, ARefusedCommandChangesNothing) {
    world();
    // A list with one bad UUID adds no device: the address stays free.
    const json device = {{"address", "0A:0B:0C:0D:0E:0F"}, {"name", "x"}, {"manufacturerData", json::array()}};
    // The first UUID is valid and the second is not, so a command that added the device while
    // still reading the list would be caught by the next step.
    EXPECT_EQ(
        run("bluetooth.simulatePreconnectedPeripheral", with(device, {{"knownServiceUuids", {"180d", "bad"}}}))["type"],
        "error");
    // This can only succeed if the refused command left the address free, since adding a known
    // address a second time is an error.
    ok("bluetooth.simulatePreconnectedPeripheral", with(device, {{"knownServiceUuids", {"180d"}}}));
    // A bad property adds no characteristic.
    const json added = with(charParams, {{"characteristicUuid", "2a38"}, {"type", "add"}});
    // Again a good value comes before the bad one: read is a boolean, write is the number 2. The
    // characteristic must not exist afterwards, or the add that follows would be refused as a
    // duplicate.
    EXPECT_EQ(run("bluetooth.simulateCharacteristic",
                  with(added, {{"characteristicProperties", {{"read", true}, {"write", 2}}}}))["type"],
              "error");
    ok("bluetooth.simulateCharacteristic", with(added, {{"characteristicProperties", {{"read", true}}}}));
    // leSupported refused on a running adapter leaves its state as it was.
    EXPECT_EQ(run("bluetooth.simulateAdapter", {{"state", "powered-off"}, {"leSupported", true}})["type"], "error");
    auto adapter = automation.newAdapter();
    // Declared after the adapter and so destroyed before it, which is why the handler that refers
    // to it has to be cleared at the end of the test.
    recorder<radioState> radio;
    adapter->setRadioHandler([&](radioState r) { radio.add(r); });
    // Nothing changes the radio after the handler is set, so this relies on the handler being told
    // the current state as well as later changes.
    EXPECT_TRUE(radio.waitFor([](const auto& seen) { return !seen.empty(); }));
    // The refused command asked for powered-off; the first report shows whether any of it took
    // effect.
    EXPECT_EQ(radio.snapshot().front(), radioState::on);
    adapter->setRadioHandler({});  // no report reaches `radio` after this
}

// ---- the adapter while a script answers ----

class ScriptedAdapterTest : public AutomationTest {
protected:
    ScriptedAdapterTest() : AutomationTest(3s) {}
    void SetUp() override {
        // The adapter object already exists at this point, made during construction; the simulated
        // hardware behind it comes only with world(), so enable() has to follow it.
        world();
        ASSERT_TRUE(adapter->enable());
        adapter->setConnectHandler([this](const device& dev, bool up) { links.add({dev, up}); });
    }

    // Connects, the script accepting.
    device connected() {
        // connect() returns only once the script has answered, so it runs on its own thread while
        // this one plays the script.
        auto attempt = std::async(std::launch::async, [&] { return adapter->connect(device1, 10s); });
        // Waiting for the event makes sure that the attempt is pending. Answering sooner could
        // find none waiting and be refused, which would leave the connect to run into its limit.
        EXPECT_EQ(nextEvent("bluetooth.gattConnectionAttempted")["params"]["address"], "09:09:09:09:09:09");
        ok("bluetooth.simulateGattConnectionResponse", {{"address", "09:09:09:09:09:09"}, {"code", 0}});
        auto dev = attempt.get();
        EXPECT_TRUE(dev);
        // A failed connect gives an empty device, so the caller goes on with a handle that is not
        // connected; the failure above has already been recorded.
        return dev ? *dev : device{};
    }
    characteristic measured(const device& dev) {
        // Expects exactly the one service and one characteristic from world(), so a test that adds
        // more cannot use this helper. The checks are non-fatal, hence the guards before each
        // front().
        auto svcs = adapter->services(dev);
        EXPECT_TRUE(svcs && svcs->size() == 1 && svcs->front().uuid == heartRate);
        if (!svcs || svcs->empty()) return {};
        auto chars = adapter->characteristics(svcs->front());
        EXPECT_TRUE(chars && chars->size() == 1);
        return chars && !chars->empty() ? chars->front() : characteristic{};
    }

    // As a member of the derived class it is destroyed before the simulation and the recorders in
    // the base, which its handlers use.
    std::unique_ptr<Adapter> adapter = automation.newAdapter();
};

TEST_F(ScriptedAdapterTest, AConnectWaitsForTheScriptsAnswer) {
    auto refused = std::async(std::launch::async, [&] { return adapter->connect(device1, 10s); });
    nextEvent("bluetooth.gattConnectionAttempted");
    // Any code but 0 refuses the connection.
    ok("bluetooth.simulateGattConnectionResponse", {{"address", "09:09:09:09:09:09"}, {"code", 0x3e}});
    auto first = refused.get();
    ASSERT_FALSE(first);
    // The script's code shows up in the error text in hexadecimal, so a page's failure can be
    // traced back to the answer that caused it.
    EXPECT_NE(first.error().text.find("0x3e"), std::string::npos);

    // A refusal leaves nothing behind: the same device can be connected right afterwards.
    const auto dev = connected();
    EXPECT_EQ(adapter->connected(dev).value_or(false), true);

    // Unanswered, a connect ends when the answer limit passes.
    auto unanswered = adapter->connect(device1, 10s);
    // The call itself allows 10 s, but the simulation was built with an answer limit of 3 s, and
    // the shorter one applies. No event is awaited and no answer is sent, so this can run on the
    // test's own thread.
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().kind, errorKind::timedOut);
    // The attempt that timed out is no longer waiting, so a late answer is refused rather than
    // kept for the next connect.
    EXPECT_EQ(run("bluetooth.simulateGattConnectionResponse", {{"address", "09:09:09:09:09:09"}, {"code", 0}})["type"],
              "error");

    // An address the simulation does not know fails as not found, with no script answer involved.
    EXPECT_EQ(adapter->connect(0x010203040506ULL, 1s).error().kind, errorKind::notFound);
}

TEST_F(ScriptedAdapterTest, ReadsWritesAndNotificationsAreAnsweredByTheScript) {
    const auto dev = connected();
    const auto chr = measured(dev);

    auto write = std::async(std::launch::async, [&] {
        // The array lives inside the lambda, which does not return before write() does, so the
        // bytes stay valid for the whole wait.
        const std::uint8_t bytes[] = {1, 2};
        return adapter->write(chr, bytes, true);
    });
    // The event shows the script what was written, and its arrival means that the write is now
    // waiting for an answer.
    const auto written = nextEvent("bluetooth.characteristicEventGenerated")["params"];
    EXPECT_EQ(written["type"], "write-with-response");
    EXPECT_EQ(written["data"], json({1, 2}));
    EXPECT_EQ(written["characteristicUuid"], measurement);
    // A code other than 0 makes the write fail. Unlike a refused connect, the error text checked
    // below is fixed and does not include the code.
    ok("bluetooth.simulateCharacteristicResponse", with(charParams, {{"type", "write"}, {"code", 0x80}}));
    auto w = write.get();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, "bluetooth: write failed");

    const std::uint8_t quick[] = {9};
    // Without a response there is nothing to wait for, so the call is made directly here; the
    // script still gets an event for it.
    EXPECT_TRUE(adapter->write(chr, quick, false));
    EXPECT_EQ(nextEvent("bluetooth.characteristicEventGenerated")["params"]["type"], "write-without-response");

    auto read = std::async(std::launch::async, [&] { return adapter->read(chr); });
    EXPECT_EQ(nextEvent("bluetooth.characteristicEventGenerated")["params"]["type"], "read");
    // The bytes are sent as JSON numbers from 0 to 255; the 255 checks the upper end of that
    // range.
    ok("bluetooth.simulateCharacteristicResponse",
       with(charParams, {{"type", "read"}, {"code", 0}, {"data", {7, 8, 255}}}));
    // A failed read turns into an empty vector here, which then fails the comparison.
    EXPECT_EQ(read.get().value_or(std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{7, 8, 255}));

    // Subscribing waits for the script too. The handler writes to a recorder of the base fixture,
    // since it stays registered after this lambda has returned.
    auto subscribe = std::async(std::launch::async, [&] {
        return adapter->enableNotifications(chr, [&](std::vector<std::uint8_t> v) { values.add(std::move(v)); });
    });
    EXPECT_EQ(nextEvent("bluetooth.characteristicEventGenerated")["params"]["type"], "subscribe-to-notifications");
    ok("bluetooth.simulateCharacteristicResponse",
       with(charParams, {{"type", "subscribe-to-notifications"}, {"code", 0}}));
    ASSERT_TRUE(subscribe.get());
    // This has to come after the accepted subscription: with no subscriber the command is refused,
    // as the command table shows.
    ok("vantrel:bluetooth.simulateNotification", with(charParams, {{"data", {42}}}));
    // The notification may reach the handler on another thread, after the command has been
    // answered, so the value is waited for.
    EXPECT_TRUE(values.waitFor([](const auto& v) { return v.size() == 1 && v[0] == std::vector<std::uint8_t>{42}; }));

    auto descs = adapter->descriptors(chr);
    ASSERT_TRUE(descs && descs->size() == 1);
    // Descriptors follow the same pattern with an event and a response command of their own; the
    // answer names the descriptor as well as its characteristic.
    auto descRead = std::async(std::launch::async, [&] { return adapter->readDescriptor(descs->front()); });
    EXPECT_EQ(nextEvent("bluetooth.descriptorEventGenerated")["params"]["descriptorUuid"], cccd);
    ok("bluetooth.simulateDescriptorResponse",
       with(charParams, {{"descriptorUuid", cccd}, {"type", "read"}, {"code", 0}, {"data", {1, 0}}}));
    EXPECT_EQ(descRead.get().value_or(std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{1, 0}));

    // Unanswered, a read fails once the answer limit passes.
    EXPECT_EQ(adapter->read(chr).error().text, "bluetooth: read failed");
}

TEST_F(ScriptedAdapterTest, ADisconnectionEndsTheLinkAndWhatWaitsOnIt) {
    const auto dev = connected();
    const auto chr = measured(dev);
    auto read = std::async(std::launch::async, [&] { return adapter->read(chr); });
    // Makes sure that the read is already waiting when the link drops; otherwise it might only
    // start on a dead link and fail for another reason.
    nextEvent("bluetooth.characteristicEventGenerated");
    ok("bluetooth.simulateGattDisconnection", {{"address", "09:09:09:09:09:09"}});
    // With the answer limit at 3 s, a read that ends within 2 s was ended by the disconnection and
    // not by the limit.
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready);  // well before the answer limit
    EXPECT_FALSE(read.get());
    // Exactly one report is expected, the link going down: the connect the page made itself does
    // not reach the handler.
    EXPECT_TRUE(links.waitFor(
        [&](const auto& seen) { return seen.size() == 1 && !seen[0].second && seen[0].first.handle == dev.handle; }));
    // The fallback is true, so an error from connected() fails the check instead of passing for a
    // link that is down.
    EXPECT_EQ(adapter->connected(dev).value_or(true), false);
    // A device object from before the disconnection stays usable as an argument, but asking for
    // its services now fails.
    EXPECT_FALSE(adapter->services(dev));
}

TEST_F(ScriptedAdapterTest, ScansHearKnownDevicesAndAdvertisementsUntilTheRadioGoesOff) {
    // Declared before the scan's future, whose destructor waits for the thread, so the callback
    // cannot outlive the recorder, even when an ASSERT leaves the test early.
    recorder<advertisement> heard;
    auto scan =
        std::async(std::launch::async, [&] { return adapter->scan([&](const advertisement& a) { heard.add(a); }); });
    // The device from world() is heard although no advertisement was sent for it.
    EXPECT_TRUE(heard.waitFor(
        [](const auto& seen) { return !seen.empty() && seen[0].address == device1 && seen[0].name == "Sensor"; }));
    // Sent only once the scan is known to be running, because an advertisement that no scan hears
    // is lost.
    ok("bluetooth.simulateAdvertisement", {{"scanEntry",
                                            {{"deviceAddress", "0a:0b:0c:0d:0e:0f"},
                                             {"rssi", -70},
                                             {"scanRecord", {{"name", "Band"}, {"uuids", {"180d"}}}}}}});
    EXPECT_TRUE(heard.waitFor([](const auto& seen) {
        // The script's text forms arrive in the adapter's own: the address as a number, and the
        // short "180d" as the full 128-bit UUID.
        return seen.size() == 2 && seen[1].address == 0x0A0B0C0D0E0FULL && seen[1].rssi == -70 &&
               seen[1].uuids == std::vector<std::string>{heartRate};
    }));
    ok("bluetooth.simulateAdapter", {{"state", "powered-off"}});
    // Switching the radio off has to end the scan by itself; nothing here calls stopScan().
    ASSERT_EQ(scan.wait_for(5s), std::future_status::ready);
    auto ended = scan.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, 1);
    // A scan started while the radio is off fails with the same code as one that was cut off by
    // it.
    EXPECT_EQ(adapter->scan([](const advertisement&) {}).error().code, 1);
    ok("bluetooth.disableSimulation", json::object());
    // With the simulation disabled the code is a different one, so callers can tell a missing
    // adapter from one that is switched off.
    EXPECT_EQ(adapter->scan([](const advertisement&) {}).error().code, 6);
}

// The prompt is reported as the page asks for a device, before the page's scan
// runs: what the script advertises for it meanwhile reaches that scan. Without a
// prompt an advertisement no scan hears is gone, as on a radio.
TEST_F(ScriptedAdapterTest, AdvertisementsForAnOpenPromptReachItsScan) {
    // Each call uses an address of its own, so the two advertisements come from separate new
    // devices and can be told apart by name.
    const auto advertise = [&](const char* address, const char* name) {
        ok("bluetooth.simulateAdvertisement",
           {{"scanEntry", {{"deviceAddress", address}, {"rssi", -60}, {"scanRecord", {{"name", name}}}}}});
    };
    // Neither a scan nor a prompt is open yet, so this one must not turn up later.
    advertise("0a:0b:0c:0d:0e:01", "Unheard");
    const auto prompt = automation.openPrompt([](std::optional<std::string>) {});
    // The prompt is open but the scan has not started: this advertisement has to be kept until it
    // does.
    advertise("0a:0b:0c:0d:0e:02", "Heard");
    recorder<advertisement> heard;
    auto scan =
        std::async(std::launch::async, [&] { return adapter->scan([&](const advertisement& a) { heard.add(a); }); });
    EXPECT_TRUE(heard.waitFor([](const auto& seen) {
        // Looks through everything heard, because the known device from world() is reported to the
        // scan as well and the order is not what is tested.
        return std::ranges::any_of(seen, [](const advertisement& a) { return a.name == "Heard"; });
    }));
    ASSERT_TRUE(adapter->stopScan());
    // A scan ended by stopScan() counts as a success, unlike one ended by the radio going off.
    ASSERT_TRUE(scan.get());
    // Checked only after the scan has ended, when no further advertisement can be added to the
    // recorder.
    for (const auto& a : heard.snapshot()) EXPECT_NE(a.name, "Unheard");
    automation.closePrompt(prompt);
}

TEST_F(AutomationTest, ThePromptReportsItsDevicesAndTakesOneAnswer) {
    const auto prompt = automation.openPrompt([&](std::optional<std::string> id) { answers.add(std::move(id)); });
    // Opening a prompt reports it at once with an empty list, which is how the script learns its
    // id.
    EXPECT_EQ(nextEvent("bluetooth.requestDevicePromptUpdated")["params"]["devices"], json::array());
    automation.updatePrompt(prompt, {{"09:09:09:09:09:09", "Sensor"}, {"0A:0B:0C:0D:0E:0F", ""}});
    const auto updated = nextEvent("bluetooth.requestDevicePromptUpdated")["params"];
    EXPECT_EQ(updated["prompt"], prompt);
    // An empty name becomes null in the event, so a script can tell an unnamed device from a named
    // one.
    EXPECT_EQ(updated["devices"],
              json::parse(R"([{"id":"09:09:09:09:09:09","name":"Sensor"},{"id":"0A:0B:0C:0D:0E:0F","name":null}])"));

    EXPECT_EQ(run("bluetooth.handleRequestDevicePrompt", {{"prompt", prompt + "x"}, {"accept", false}})["error"],
              "no such prompt");
    // Only a device listed by the prompt can be chosen. The refusal leaves the prompt open, or the
    // valid answer that follows would fail.
    EXPECT_EQ(run("bluetooth.handleRequestDevicePrompt",
                  {{"prompt", prompt}, {"accept", true}, {"device", "01:02:03:04:05:06"}})["error"],
              "invalid argument");
    ok("bluetooth.handleRequestDevicePrompt", {{"prompt", prompt}, {"accept", true}, {"device", "0A:0B:0C:0D:0E:0F"}});
    EXPECT_TRUE(answers.waitFor([](const auto& seen) { return seen.size() == 1 && seen[0] == "0A:0B:0C:0D:0E:0F"; }));
    // The accepted answer used the prompt up, so even a cancel now finds no prompt.
    EXPECT_EQ(run("bluetooth.handleRequestDevicePrompt", {{"prompt", prompt}, {"accept", false}})["error"],
              "no such prompt");

    const auto next = automation.openPrompt([&](std::optional<std::string> id) { answers.add(std::move(id)); });
    // Ids are not reused from one prompt to the next, so a late answer to the first cannot land on
    // the second.
    EXPECT_NE(next, prompt);
    ok("bluetooth.handleRequestDevicePrompt", {{"prompt", next}, {"accept", false}});
    // Declining calls the callback with no device; it is the second answer recorded, after the one
    // accepted above.
    EXPECT_TRUE(answers.waitFor([](const auto& seen) { return seen.size() == 2 && !seen[1]; }));

    const auto closed = automation.openPrompt([&](std::optional<std::string> id) { answers.add(std::move(id)); });
    // Closing from the page's side ends the prompt without any answer from the script, and the id
    // is invalid from then on.
    automation.closePrompt(closed);
    EXPECT_EQ(run("bluetooth.handleRequestDevicePrompt", {{"prompt", closed}, {"accept", false}})["error"],
              "no such prompt");
}

}  // namespace
}  // namespace vantrel::ble
