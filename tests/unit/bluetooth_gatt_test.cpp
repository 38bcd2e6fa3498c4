// Services, writes and notifications on a connected device.
#include "bluetooth_bridge/gatt_blocklist.h"
#include "bluetooth_fixture.h"

namespace vantrel::testing {
namespace {

// Sends request messages to a bridge with a fake adapter behind it and compares whole answers, for
// service discovery, writes and notifications on one connected gimbal. SetUp() connects the
// device, but write() and notify() find a characteristic only after discover(). These helpers go
// through next(), which numbers each request and strips the number again, so that answers can be
// compared with good() and bad(). BluetoothWriteQueue builds on the same fixture, holds writes
// inside the fake and posts without waiting, which makes the queue's order, expiry and size limit
// visible.
struct BluetoothGatt : BluetoothTest {
    std::int64_t req = 100;
    // SetUp() passes this to start(), so a derived fixture has to set it in its constructor; a
    // change made after BluetoothGatt::SetUp() comes too late.
    bool clockByHand = false;

    // The answer to the next request, checked for its number and shown without it.
    Message next(const Message& message) {
        const Message res = ask(message, ++req);
        EXPECT_EQ(res.value("req", std::int64_t(-1)), req) << res.dump();
        Message shown = res;
        if (shown.is_object()) shown.erase("req");
        return shown;
    }
    static Message bad(const std::string& text) { return Message{{"t", "res"}, {"ok", false}, {"error", text}}; }
    static Message good(Message extra = Message::object()) {
        Message m{{"t", "res"}, {"ok", true}};
        for (auto& [k, v] : extra.items()) m[k] = v;
        return m;
    }

    void SetUp() override {
        fake.devices[gimbal] = gimbalPeripheral();
        start(clockByHand);
        connectOk(gimbalId, 1);
    }
    Message discover() { return next(Message{{"t", "services"}, {"id", gimbalId}}); }
    Message write(const Message& data, Message more = Message::object()) {
        Message m{{"t", "write"}, {"id", gimbalId}, {"svc", controlSvc}, {"chr", commandChr}};
        // A null leaves the member out of the request, which is a different case from the empty
        // text: HexData sends both.
        if (!data.is_null()) m["data"] = data;
        for (auto& [k, v] : more.items()) m[k] = v;
        return next(m);
    }
    Message notify(const std::string& chr, Message on) {
        Message m{{"t", "notify"}, {"id", gimbalId}, {"svc", controlSvc}, {"chr", chr}};
        if (!on.is_null()) m["on"] = on;
        return next(m);
    }
    std::vector<FakeAdapter::writeCall> writes() {
        std::lock_guard lock(fake.m);
        return fake.writes;
    }
};

// Spells a mask of property bits out as the named flags of an answer. For example 0x1C is 0x04 +
// 0x08 + 0x10, so writeWithoutResponse, write and notify are true and the other four false; 0x22
// is read and indicate.
Message props(std::uint8_t bits) {
    return Message{{"broadcast", (bits & 0x01) != 0}, {"read", (bits & 0x02) != 0},
                   {"writeWithoutResponse", (bits & 0x04) != 0}, {"write", (bits & 0x08) != 0},
                   {"notify", (bits & 0x10) != 0}, {"indicate", (bits & 0x20) != 0},
                   {"authenticatedSignedWrites", (bits & 0x40) != 0}};
}

TEST_F(BluetoothGatt, ServicesAreDiscoveredOnceAndUnreadableCharacteristicsLogged) {
    const Message first = discover();
    const Message second = discover();
    const Message services = Message::array({
        {{"uuid", controlSvc},
         {"chars", Message::array({{{"uuid", commandChr}, {"props", props(0x1C)}},
                                   {{"uuid", statusChr}, {"props", props(0x22)}},
                                   {{"uuid", configChr}, {"props", props(0x08)}}})}},
        {{"uuid", infoSvc}, {"chars", Message::array()}},
    });
    EXPECT_EQ(first, good({{"services", services}, {"blocked", excludedUuids()}}));
    EXPECT_EQ(second["services"], first["services"]);
    bt->drain();
    EXPECT_EQ(fake.serviceDiscoveries, 1);
    // infoSvc fails to list its characteristics, yet the discovery succeeds: the service is
    // answered with an empty list and the cause is logged once for the two requests.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"Bluetooth: connected to " + gimbalId,
                                        "Bluetooth: characteristics of " + infoSvc + ": bluetooth: read failed"}));
}

TEST_F(BluetoothGatt, AFailedDiscoveryIsNotCached) {
    {
        std::lock_guard lock(fake.m);
        fake.devices[gimbal].servicesError = "could not retrieve device services: HRESULT 0x80004005";
    }
    EXPECT_EQ(discover(), bad("could not retrieve device services: HRESULT 0x80004005"));
    {
        std::lock_guard lock(fake.m);
        fake.devices[gimbal].servicesError.reset();
    }
    EXPECT_EQ(discover()["ok"], true);
    bt->drain();
    // One failed and one successful attempt. Had the failure been kept, the second request would
    // have repeated it and the count would be 1.
    EXPECT_EQ(fake.serviceDiscoveries, 2);
}

TEST_F(BluetoothGatt, CharacteristicsNeedAnEarlierDiscoveryAndExactTexts) {
    EXPECT_EQ(write("01"), bad("GATT Server is disconnected.")) << "before any services";
    EXPECT_EQ(notify(commandChr, true), bad("GATT Server is disconnected."));
    discover();
    struct row {
        std::string id, svc, chr;
    } rows[] = {
        {gimbalId, "0000FFF0-0000-1000-8000-00805F9B34FB", commandChr},
        {gimbalId, controlSvc, "0000FFF1-0000-1000-8000-00805F9B34FB"},
        {gimbalId, "fff0", commandChr},
        {otherId, controlSvc, commandChr},
        {gimbalId, "", ""},
    };
    // Each row misses the known characteristic by a text or by the device: upper case, the short
    // form fff0, a device that is not connected, empty texts. None may be normalised into a match.
    for (const auto& r : rows) {
        Message m{{"t", "write"}, {"id", r.id}, {"svc", r.svc}, {"chr", r.chr}, {"data", "01"}};
        EXPECT_EQ(next(m), bad("GATT Server is disconnected.")) << r.svc << " " << r.chr;
        m["t"] = "notify";
        m["on"] = true;
        EXPECT_EQ(next(m), bad("GATT Server is disconnected.")) << r.svc << " " << r.chr;
    }
    EXPECT_TRUE(writes().empty());
}

TEST_F(BluetoothGatt, HexData) {
    discover();
    struct row {
        Message data;  // null: absent
        std::optional<std::vector<std::uint8_t>> written;  // none: "Bad data."
    } rows[] = {
        {"0A0b", std::vector<std::uint8_t>{0x0a, 0x0b}},
        {"ff00", std::vector<std::uint8_t>{0xff, 0x00}},
        {"", std::vector<std::uint8_t>{}},
        {nullptr, std::vector<std::uint8_t>{}},
        {12, std::vector<std::uint8_t>{}},  // not a text: the empty text
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0a 0b", std::nullopt},
        {"0x0a", std::nullopt},
    };
    for (const auto& r : rows) {
        // The fake keeps the writes of earlier rows, so each row is judged by growth: one more for
        // good data, none for bad.
        const auto before = writes().size();
        const Message res = write(r.data);
        if (!r.written) {
            EXPECT_EQ(res, bad("Bad data.")) << r.data.dump();
            EXPECT_EQ(writes().size(), before);
        } else {
            EXPECT_EQ(res, good()) << r.data.dump();
            ASSERT_EQ(writes().size(), before + 1);
            EXPECT_EQ(writes().back().data, *r.written) << r.data.dump();
        }
    }
    // Bad data is found before the device is looked up.
    EXPECT_EQ(next(Message{{"t", "write"}, {"id", otherId}, {"data", "1"}}), bad("Bad data."));
}

TEST_F(BluetoothGatt, WritesWithResponseOnlyForTheBooleanTrue) {
    discover();
    struct row {
        std::string chr;
        Message response;  // null: absent
        std::string error;  // empty: written
        bool withResponse;
    } rows[] = {
        {commandChr, true, "", true},
        {commandChr, false, "", false},
        {commandChr, nullptr, "", false},
        {commandChr, "true", "", false},
        {commandChr, 1, "", false},
        {configChr, nullptr, "bluetooth: write without response not supported", false},
        {configChr, true, "", true},
        {statusChr, true, "bluetooth: write not supported", true},
    };
    // commandChr (0x1C) takes both kinds of write, configChr (0x08) only the kind with response
    // and statusChr (0x22) neither. So the text "true" and the number 1 still give a write without
    // response on commandChr, while on configChr a missing member is refused.
    for (const auto& r : rows) {
        Message more{{"chr", r.chr}};
        if (!r.response.is_null()) more["response"] = r.response;
        const auto before = writes().size();
        const Message res = write("01", more);
        if (!r.error.empty()) {
            EXPECT_EQ(res, bad(r.error)) << r.chr << " " << r.response.dump();
            EXPECT_EQ(writes().size(), before);
        } else {
            EXPECT_EQ(res, good()) << r.chr << " " << r.response.dump();
            ASSERT_EQ(writes().size(), before + 1);
            EXPECT_EQ(writes().back().withResponse, r.withResponse) << r.response.dump();
        }
    }
}

TEST_F(BluetoothGatt, NotificationsAndIndicationsArriveAsValues) {
    discover();
    EXPECT_EQ(notify(commandChr, true), good());
    EXPECT_EQ(notify(statusChr, true), good());
    EXPECT_EQ(notify(configChr, true), bad("bluetooth: notify or indicate not supported"));
    {
        std::lock_guard lock(fake.m);
        // The request does not name the kind; the characteristic's bits choose it. commandChr has
        // notify (0x10) and gets plain notifications, statusChr has only indicate (0x20) and gets
        // indications.
        EXPECT_FALSE(fake.subscribed.at(FakeAdapter::charHandle(gimbal, controlSvc, commandChr)).indications);
        EXPECT_TRUE(fake.subscribed.at(FakeAdapter::charHandle(gimbal, controlSvc, statusChr)).indications);
    }
    ASSERT_TRUE(fake.emitValue(FakeAdapter::charHandle(gimbal, controlSvc, commandChr), {0xAB, 0x01}));
    ASSERT_TRUE(fake.emitValue(FakeAdapter::charHandle(gimbal, controlSvc, statusChr), {}));
    EXPECT_EQ(out.ofKind("value"),
              (std::vector<Message>{
                  {{"t", "value"}, {"id", gimbalId}, {"svc", controlSvc}, {"chr", commandChr}, {"data", "ab01"}},
                  {{"t", "value"}, {"id", gimbalId}, {"svc", controlSvc}, {"chr", statusChr}, {"data", ""}}}));

    // Anything but the boolean true unsubscribes.
    EXPECT_EQ(notify(commandChr, "true"), good());
    EXPECT_EQ(notify(statusChr, nullptr), good());
    EXPECT_FALSE(fake.emitValue(FakeAdapter::charHandle(gimbal, controlSvc, commandChr), {1}));
    std::lock_guard lock(fake.m);
    EXPECT_TRUE(fake.subscribed.empty());
}

TEST_F(BluetoothGatt, SubscribingAgainReplacesTheCallback) {
    discover();
    EXPECT_EQ(notify(commandChr, true), good());
    EXPECT_EQ(notify(commandChr, true), good());
    ASSERT_TRUE(fake.emitValue(FakeAdapter::charHandle(gimbal, controlSvc, commandChr), {7}));
    // One emission gives one message; if the first callback were still registered beside the
    // second, the page would see the value twice.
    EXPECT_EQ(out.ofKind("value").size(), 1u);
}

TEST_F(BluetoothGatt, AClosedLinkAnswersDisconnected) {
    discover();
    handle(Message{{"t", "disconnect"}, {"id", gimbalId}});
    bt->drain();
    // The kept discovery must not outlive the link: even a services request is refused rather than
    // answered from it.
    EXPECT_EQ(discover(), bad("GATT Server is disconnected."));
    EXPECT_EQ(write("01"), bad("GATT Server is disconnected."));
    EXPECT_EQ(notify(commandChr, true), bad("GATT Server is disconnected."));
}

// A request can find the link just before it is taken out and closed; once it
// has the link's op it must see that the link is no longer up.
TEST_F(BluetoothGatt, ALinkClosedUnderARequestIsNoLongerUp) {
    discover();
    auto l = bt->linkForTesting(gimbalId);
    ASSERT_TRUE(l);
    {
        // The inner scope releases op before the requests below, which need it themselves and
        // would otherwise wait on this thread forever.
        std::lock_guard hold(l->op);
        l->up = false;  // as close leaves it; the link is still found in links
    }
    EXPECT_EQ(discover(), bad("GATT Server is disconnected."));
    EXPECT_EQ(write("01"), bad("GATT Server is disconnected."));
    EXPECT_EQ(notify(commandChr, true), bad("GATT Server is disconnected."));
    EXPECT_TRUE(writes().empty());
}

// Writes the page does not await, as a gimbal page sends its moves: the fake
// device holds each write until the test lets it go.
struct BluetoothWriteQueue : BluetoothGatt {
    BluetoothWriteQueue() { clockByHand = true; }

    void SetUp() override {
        BluetoothGatt::SetUp();
        discover();
        std::lock_guard lock(fake.m);
        fake.holdWrites = true;
    }
    // Sends a write of one byte without waiting for its answer.
    void post(std::int64_t number, std::uint8_t byte) {
        static const char* digits = "0123456789abcdef";
        // The high four bits pick the first digit and the low four the second: 0xA1 gives
        // digits[10] and digits[1], so "a1".
        const std::string data{digits[byte >> 4], digits[byte & 15]};
        handle(Message{{"t", "write"}, {"req", number}, {"id", gimbalId}, {"svc", controlSvc}, {"chr", commandChr},
                       {"data", data}});
    }
    // Lets each held write go, one after another, until `count` have reached
    // the device; then stops holding them.
    void releaseUntil(std::size_t count) {
        const bool reached = fake.waitFor([&] {
            // The condition is tried repeatedly, and each pass lets go the write held at that
            // moment, which makes way for the next one to reach the fake.
            if (fake.heldWrites > 0) fake.releaseWritesLocked();
            return fake.writes.size() >= count;
        });
        {
            std::lock_guard lock(fake.m);
            // Cleared before the last release: a write arriving in between is no longer held, and
            // one already held is let go by releaseWrites().
            fake.holdWrites = false;
        }
        fake.releaseWrites();
        // Checked last, so holding has ended even when the count was not reached. The ASSERT
        // leaves only this helper; the calling test runs on.
        ASSERT_TRUE(reached) << "the device saw " << writes().size() << " of " << count << " writes";
    }
    std::vector<std::uint8_t> bytesWritten() {
        std::vector<std::uint8_t> out;
        for (const auto& w : writes()) out.push_back(w.data.at(0));
        return out;
    }
};

TEST_F(BluetoothWriteQueue, WritesReachTheDeviceInTheOrderThePageSentThem) {
    constexpr int count = 120;
    // The bytes 0 to 119 are all different, so a swap, loss or repeat shows in the comparison, and
    // the numbers 1000 to 1119 tie each answer to its write.
    for (int i = 0; i < count; ++i) post(1000 + i, static_cast<std::uint8_t>(i));
    releaseUntil(count);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < count; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(bytesWritten(), expected);
    for (int i = 0; i < count; ++i) EXPECT_EQ(out.answer(1000 + i)["ok"], true) << i;
    std::lock_guard lock(fake.m);
    EXPECT_EQ(fake.mostHeldWrites, 1) << "one write at a time reaches the device";
}

TEST_F(BluetoothWriteQueue, AWriteThePageGaveUpOnIsNotSent) {
    post(201, 0xA1);
    // Makes sure 0xA1 is with the device; still queued, it could expire with the others when the
    // clock moves.
    ASSERT_TRUE(fake.waitFor([&] { return fake.heldWrites == 1; }));
    post(202, 0xA2);
    post(203, 0xA3);
    clockMs += 10'001;  // the page's time limit for a write has passed for all three
    // Posted after the clock moved, so its own wait starts at the new time and it is sent although
    // it queued behind two expired writes.
    post(204, 0xA4);
    releaseUntil(2);
    EXPECT_EQ(out.answer(204), succeeded(204));
    EXPECT_EQ(bytesWritten(), (std::vector<std::uint8_t>{0xA1, 0xA4}));
    EXPECT_EQ(out.answer(201), succeeded(201)) << "already with the device when the time ran out";
    for (std::int64_t r : {202, 203})
        EXPECT_EQ(out.answer(r), failed(r, "bluetooth: the write waited too long and was not sent"));
}

TEST_F(BluetoothWriteQueue, WritesOfAReplacedPageAreNotSent) {
    post(301, 0xB1);
    ASSERT_TRUE(fake.waitFor([&] { return fake.heldWrites == 1; }));
    post(302, 0xB2);
    // The hello stands for a new page. 0xB1 is already with the device and completes, but 0xB2
    // still waits for the page before, so it is dropped without any answer, not even an error.
    handle(Message{{"t", "hello"}});
    releaseUntil(1);
    bt->drain();
    EXPECT_EQ(bytesWritten(), (std::vector<std::uint8_t>{0xB1}));
    EXPECT_TRUE(out.answersTo(302).empty());
}

TEST_F(BluetoothWriteQueue, AFullQueueRefusesFurtherWrites) {
    post(1, 0);
    ASSERT_TRUE(fake.waitFor([&] { return fake.heldWrites == 1; }));
    // Write 1 has left the queue for the device, so these 1024, numbered 2 to 1025, fill the queue
    // exactly and number 5000 is one too many.
    for (int i = 0; i < 1024; ++i) post(2 + i, 1);
    post(5000, 2);
    EXPECT_EQ(out.answer(5000), failed(5000, "bluetooth: too many writes waiting"));
    // One write with the device plus 1024 queued; number 1025 is the last one accepted.
    releaseUntil(1025);
    EXPECT_EQ(out.answer(1025)["ok"], true);
}

}  // namespace
}  // namespace vantrel::testing
