// Reads, descriptors and included services on a connected device, and the
// GATT blocklist the bridge holds them to.
#include "bluetooth_bridge/gatt_blocklist.h"
#include "bluetooth_fixture.h"

namespace vantrel::testing {
namespace {

// Checks what a page can read, list and write on a connected device when some of its services,
// characteristics and descriptors are blocklisted. readablePeripheral() describes a fake device
// that mixes ordinary, refusing and blocklisted entries, and the fixture connects to it. Tables
// then pair requests with their complete answers. Order matters: services must be discovered
// before a characteristic is known, and a characteristic's descriptors listed before one of them
// can be used. The last test needs no bridge and asks the blocklist lookup directly.
const std::string readChr = "0000fff4-0000-1000-8000-00805f9b34fb";     // read, the peripheral refuses
const std::string privacyChr = "00002a02-0000-1000-8000-00805f9b34fb";  // blocklisted for writes
const std::string serialChr = "00002a25-0000-1000-8000-00805f9b34fb";   // blocklisted
const std::string hidSvc = "00001812-0000-1000-8000-00805f9b34fb";      // blocklisted
const std::string extraSvc = "0000fff8-0000-1000-8000-00805f9b34fb";    // secondary, included
const std::string extraChr = "0000fff7-0000-1000-8000-00805f9b34fb";
const std::string cccd = "00002902-0000-1000-8000-00805f9b34fb";        // blocklisted for writes
const std::string userDesc = "00002901-0000-1000-8000-00805f9b34fb";
const std::string brokenDesc = "00002904-0000-1000-8000-00805f9b34fb";  // the peripheral refuses

FakeAdapter::peripheral readablePeripheral() {
    using ble::property;
    FakeAdapter::peripheral p;
    FakeAdapter::gattChar command{commandChr, ble::bitsOf(property::write, property::notify)};
    // Each descriptor is a UUID, a value and an optional error. The fake gives the error of
    // brokenDesc for reading and for writing alike, so even a refused write answers "read failed"
    // below.
    command.descs = {{cccd, {0x01, 0x00}, std::nullopt},
                     {userDesc, {'P', 'a', 'n'}, std::nullopt},
                     {brokenDesc, {}, ble::error{ble::errorKind::notPermitted, 0, "bluetooth: read failed"}}};
    FakeAdapter::gattChar status{statusChr, ble::bitsOf(property::read, property::indicate), {0x01, 0xfe}};
    FakeAdapter::gattChar refused{readChr, ble::bitsOf(property::read), {}};
    refused.readError = ble::error{ble::errorKind::notPermitted, 0, "bluetooth: read failed"};
    // A text different from the read error tells a refused listing of descriptors from a refused
    // read.
    refused.descsError = ble::error{ble::errorKind::failed, 0, "bluetooth: descriptors not found"};
    // controlSvc includes extraSvc, a secondary service, and hidSvc, a blocklisted one, so a
    // request for included services has one entry to answer with and one to leave out.
    p.services = {
        {controlSvc,
         {command, status, refused, {configChr, ble::bitsOf(property::write)},
          {privacyChr, ble::bitsOf(property::read, property::write), {0x00}},
          {serialChr, ble::bitsOf(property::read), {'4', '2'}}},
         std::nullopt,
         {extraSvc, hidSvc}},
        {hidSvc, {{"00002a4d-0000-1000-8000-00805f9b34fb", ble::bitsOf(property::read)}}, std::nullopt},
        {extraSvc, {{extraChr, ble::bitsOf(property::read), {0x07}}}, std::nullopt, {}, true},
    };
    return p;
}

struct BluetoothRead : BluetoothTest {
    std::int64_t req = 100;

    void SetUp() override {
        fake.devices[gimbal] = readablePeripheral();
        start();
        connectOk(gimbalId, 1);
    }
    // The answer to the next request, without its number.
    Message next(Message message) {
        // Filled in only when missing, so a row can aim at another device by giving its own id.
        if (!message.contains("id")) message["id"] = gimbalId;
        Message res = ask(message, ++req);
        EXPECT_EQ(res.value("req", std::int64_t(-1)), req) << res.dump();
        if (res.is_object()) res.erase("req");
        return res;
    }
    static Message at(const std::string& t, const std::string& chr, Message more = Message::object()) {
        Message m{{"t", t}, {"svc", controlSvc}, {"chr", chr}};
        for (auto& [k, v] : more.items()) m[k] = v;
        return m;
    }
};

Message good(Message extra = Message::object()) {
    Message m{{"t", "res"}, {"ok", true}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}
Message bad(const std::string& text, const std::string& name = "") {
    Message m{{"t", "res"}, {"ok", false}, {"error", text}};
    // The member appears only when a name is given, so a comparison with a plain bad() also proves
    // that the answer carries no errorName.
    if (!name.empty()) m["errorName"] = name;
    return m;
}

TEST_F(BluetoothRead, DiscoveryLeavesOutBlocklistedServicesAndCharacteristicsAndNamesThem) {
    const Message res = next(Message{{"t", "services"}});
    ASSERT_EQ(res["ok"], true) << res.dump();
    std::vector<std::string> services, chars;
    for (const auto& s : res["services"]) {
        services.push_back(s["uuid"]);
        for (const auto& c : s["chars"]) chars.push_back(c["uuid"]);
    }
    EXPECT_EQ(services, std::vector<std::string>{controlSvc}) << "no blocklisted, no secondary service";
    // The characteristics keep the device's order. serialChr is gone because it is blocked
    // altogether, while privacyChr stays because it is blocked for writes only and may still be
    // read.
    EXPECT_EQ(chars, (std::vector<std::string>{commandChr, statusChr, readChr, configChr, privacyChr}));
    const auto blockedList = res["blocked"].get<std::vector<std::string>>();
    // The answer names the whole set of excluded UUIDs, not just those found on this device.
    EXPECT_EQ(blockedList, excludedUuids());
    for (const auto& u : {hidSvc, serialChr})
        EXPECT_NE(std::ranges::find(blockedList, u), blockedList.end()) << u;
    for (const auto& u : {privacyChr, cccd})
        EXPECT_EQ(std::ranges::find(blockedList, u), blockedList.end()) << u << " is only kept from writes";
}

TEST_F(BluetoothRead, OperationsAnswerWithValuesAndTheComponentsOrTheBlocklistsErrors) {
    const std::string notConnected = "GATT Server is disconnected.";
    struct row {
        const char* what;
        Message message;
        Message answer;
    } before[] = {
        // Nothing is known of a device before its discovery.
        {"read before discovery", at("read", statusChr), bad(notConnected)},
        {"descriptors before discovery", at("descriptors", commandChr), bad(notConnected)},
        {"included before discovery", Message{{"t", "included"}, {"svc", controlSvc}}, bad(notConnected)},
    };
    // These have to run first: once the services request below has been answered, the same three
    // requests succeed.
    for (const auto& r : before) EXPECT_EQ(next(r.message), r.answer) << r.what;
    ASSERT_EQ(next(Message{{"t", "services"}})["ok"], true);
    // userDesc does exist on the device, and the same request succeeds in the table below; only
    // the listing in between makes the difference.
    EXPECT_EQ(next(at("readDescriptor", commandChr, {{"dsc", userDesc}})), bad(notConnected))
        << "a descriptor is known once its characteristic's descriptors were listed";
    // This call also prepares the table: without it the descriptor rows that expect a value or a
    // write would answer as unknown. cccd is listed although it is blocked for writes.
    EXPECT_EQ(next(at("descriptors", commandChr)),
              good({{"descriptors", Message::array({{{"uuid", cccd}}, {{"uuid", userDesc}}, {{"uuid", brokenDesc}}})}}));

    // The two kinds of block answer differently. serialChr is blocked altogether and treated as if
    // it did not exist, so it gives the disconnected error; privacyChr and cccd can be read and
    // refuse only writes, with a SecurityError. Data travels as hexadecimal text: 50616e is 'P',
    // 'a', 'n' and 54696c74 is 'T', 'i', 'l', 't'. A lone digit such as 5 is bad data, whereas
    // missing data counts as the empty value.
    row rows[] = {
        {"read", at("read", statusChr), good({{"data", "01fe"}})},
        {"read, empty value", at("read", privacyChr), good({{"data", "00"}})},
        {"read, not readable", at("read", configChr), bad("bluetooth: read not supported")},
        {"read, refused", at("read", readChr), bad("bluetooth: read failed")},
        {"read, blocklisted characteristic", at("read", serialChr), bad(notConnected)},
        {"read, other device", at("read", statusChr, {{"id", otherId}}), bad(notConnected)},
        {"read, unknown service", Message{{"t", "read"}, {"svc", hidSvc}, {"chr", statusChr}}, bad(notConnected)},
        {"write, blocklisted for writes", at("write", privacyChr, {{"data", "01"}}),
         bad("bluetooth: " + privacyChr + " is blocklisted for writes", "SecurityError")},
        {"descriptors, refused", at("descriptors", readChr), bad("bluetooth: descriptors not found")},
        {"descriptors, none", at("descriptors", statusChr), good({{"descriptors", Message::array()}})},
        {"descriptor read", at("readDescriptor", commandChr, {{"dsc", userDesc}}), good({{"data", "50616e"}})},
        {"descriptor read, blocklisted for writes only", at("readDescriptor", commandChr, {{"dsc", cccd}}),
         good({{"data", "0100"}})},
        {"descriptor read, refused", at("readDescriptor", commandChr, {{"dsc", brokenDesc}}),
         bad("bluetooth: read failed")},
        {"descriptor read, unknown", at("readDescriptor", commandChr, {{"dsc", "00002905-0000-1000-8000-00805f9b34fb"}}),
         bad(notConnected)},
        {"descriptor read, other characteristic", at("readDescriptor", statusChr, {{"dsc", userDesc}}),
         bad(notConnected)},
        {"descriptor write", at("writeDescriptor", commandChr, {{"dsc", userDesc}, {"data", "54696c74"}}), good()},
        {"descriptor write, empty", at("writeDescriptor", commandChr, {{"dsc", userDesc}, {"data", ""}}), good()},
        {"descriptor write, blocklisted", at("writeDescriptor", commandChr, {{"dsc", cccd}, {"data", "0100"}}),
         bad("bluetooth: " + cccd + " is blocklisted for writes", "SecurityError")},
        {"descriptor write, refused", at("writeDescriptor", commandChr, {{"dsc", brokenDesc}, {"data", "00"}}),
         bad("bluetooth: read failed")},
        {"descriptor write, bad data", at("writeDescriptor", commandChr, {{"dsc", userDesc}, {"data", "5"}}),
         bad("Bad data.")},
        {"descriptor write, no data", at("writeDescriptor", commandChr, {{"dsc", userDesc}}), good()},
        {"included", Message{{"t", "included"}, {"svc", controlSvc}},
         good({{"services", Message::array({{{"uuid", extraSvc},
                                             {"chars", Message::array({{{"uuid", extraChr},
                                                                        {"props", {{"broadcast", false},
                                                                                   {"read", true},
                                                                                   {"writeWithoutResponse", false},
                                                                                   {"write", false},
                                                                                   {"notify", false},
                                                                                   {"indicate", false},
                                                                                   {"authenticatedSignedWrites", false}}}}})}}})}})},
        {"included, none", Message{{"t", "included"}, {"svc", extraSvc}}, good({{"services", Message::array()}})},
        {"included service's characteristic read", Message{{"t", "read"}, {"svc", extraSvc}, {"chr", extraChr}},
         good({{"data", "07"}})},
        {"included, unknown service", Message{{"t", "included"}, {"svc", hidSvc}}, bad(notConnected)},
    };
    for (const auto& r : rows) EXPECT_EQ(next(r.message), r.answer) << r.what;

    bt->drain();
    std::lock_guard lock(fake.m);
    std::vector<std::vector<std::uint8_t>> written;
    for (const auto& w : fake.descriptorWrites) written.push_back(w.data);
    // Of the six descriptor writes in the table three are recorded: the text, the empty value and
    // the one without data. The blocklisted, the refused and the badly formed one leave no entry.
    EXPECT_EQ(written, (std::vector<std::vector<std::uint8_t>>{{'T', 'i', 'l', 't'}, {}, {}}));
    EXPECT_TRUE(fake.writes.empty()) << "the blocklisted write never reached the component";
    // A recorded read is a text that names its characteristic, so searching it for the UUID shows
    // whether a blocked read was passed on.
    for (const auto& r : fake.reads) EXPECT_EQ(r.find(serialChr), std::string::npos) << r;
}

TEST_F(BluetoothRead, ALostLinkEndsReadsAndDescriptors) {
    ASSERT_EQ(next(Message{{"t", "services"}})["ok"], true);
    // Without this listing the descriptor requests below would get the same error for being
    // unknown, and would prove nothing about the lost link.
    ASSERT_EQ(next(at("descriptors", commandChr))["ok"], true);
    fake.dropLink(gimbal);
    // Both sides have to have noticed the loss, the fake by having no open link and the page by
    // its message; a request sent sooner might still find the link up.
    ASSERT_TRUE(fake.waitFor([&] { return fake.open.empty(); }));
    ASSERT_TRUE(out.waitKind("disconnected"));
    for (const auto& m : {at("read", statusChr), at("readDescriptor", commandChr, {{"dsc", userDesc}}),
                          at("writeDescriptor", commandChr, {{"dsc", userDesc}, {"data", "00"}}),
                          Message{{"t", "included"}, {"svc", controlSvc}}})
        EXPECT_EQ(next(m), bad("GATT Server is disconnected.")) << m.dump();
}

TEST(GattBlocklist, LooksUpAnyFormOfAUuid) {
    // The test brings its own list, so that the three kinds of block are covered whatever the
    // built-in list holds.
    constexpr blocklistEntry list[] = {
        {"0000aaaa-0000-1000-8000-00805f9b34fb", blocked::all},
        {"0000bbbb-0000-1000-8000-00805f9b34fb", blocked::reads},
        {"0000cccc-0000-1000-8000-00805f9b34fb", blocked::writes},
    };
    struct row {
        std::string uuid;
        blocked expected;
        bool readable, writable;
    } rows[] = {
        {"0000aaaa-0000-1000-8000-00805f9b34fb", blocked::all, false, false},
        {"0000AAAA-0000-1000-8000-00805F9B34FB", blocked::all, false, false},
        {"aaaa", blocked::all, false, false},
        {"0000bbbb-0000-1000-8000-00805f9b34fb", blocked::reads, false, true},
        {"cccc", blocked::writes, true, false},
        {"0000dddd-0000-1000-8000-00805f9b34fb", blocked::no, true, true},
        {"not a uuid", blocked::no, true, true},
        {"", blocked::no, true, true},
    };
    for (const auto& r : rows) {
        // The lookup accepts upper case and short forms: aaaa is taken as
        // 0000aaaa-0000-1000-8000-00805f9b34fb and finds the first entry. A text that is no UUID,
        // or is empty, matches nothing and so blocks nothing.
        const blocked b = blocklisted(r.uuid, list);
        EXPECT_EQ(b, r.expected) << r.uuid;
        // blocked::all has to count for both questions, reads and writes for one each, and no for
        // neither.
        EXPECT_EQ(!readBlocked(b), r.readable) << r.uuid;
        EXPECT_EQ(!writeBlocked(b), r.writable) << r.uuid;
    }
    // Without a second argument the built-in list is used. The first three are the short forms of
    // hidSvc, privacyChr and cccd; 2a29 lies close to the blocked 2a25 and must stay usable.
    EXPECT_EQ(blocklisted("1812"), blocked::all);
    EXPECT_EQ(blocklisted("2a02"), blocked::writes);
    EXPECT_EQ(blocklisted("2902"), blocked::writes);
    EXPECT_EQ(blocklisted("2a29"), blocked::no);
}

}  // namespace
}  // namespace vantrel::testing
