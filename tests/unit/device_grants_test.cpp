// The granted devices' record: kept per origin across instances (a restart),
// merged, taken back, bounded, and read tolerantly from a damaged file.
#include "bluetooth_bridge/grants.h"

#include "bluetooth_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantrel {

// Lets GoogleTest print a grant readably in failures. It is found through the argument's
// namespace, so it must stay in vantrel itself, outside the unnamed namespace. Only the number of
// services is printed, so two grants that differ in their ids alone look the same.
void PrintTo(const deviceGrant& g, std::ostream* os) {
    *os << g.id << " '" << g.name << "' (" << g.services.size() << " services)";
}

namespace {

namespace fs = std::filesystem;
using ::vantrel::testing::harness;
using ::vantrel::testing::succeeded;

constexpr const char* site = "https://site.example";
constexpr const char* other = "https://other.example";
constexpr const char* gimbalA = "C0:FF:EE:00:00:01";
constexpr const char* gimbalB = "C0:FF:EE:00:00:02";
// The full form of the 16-bit id fff0. The tests also write it as "FFF0", "0xfff0" and "0000FFF0"
// and expect this one back.
const std::string svc = "0000fff0-0000-1000-8000-00805f9b34fb";
const std::string battery = "0000180f-0000-1000-8000-00805f9b34fb";

// Each open() makes a new record on the same file, so whatever one call sees of an earlier one has
// passed through the file.
class DeviceGrants : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders.
        dir = fs::temp_directory_path() / ("vantrel-grants-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a crashed run with the same process id may have left, since TearDown did not
        // run there.
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "devices.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next open(). Earlier content is replaced, and binary mode keeps the bytes as given.
    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    // A fresh record, as the next start of the application makes it.
    deviceGrants open(const char* origin = site) { return deviceGrants(file, origin); }

    fs::path dir, file;
};

TEST_F(DeviceGrants, KeptPerOriginAcrossInstancesAndForgotten) {
    EXPECT_TRUE(open().list().empty()) << "no file: no grants";
    ASSERT_TRUE(open().grant({"C0FFEE000001", "Gimbal A", {"FFF0"}})) << "ids and UUIDs are normalised";
    ASSERT_TRUE(open().grant({gimbalB, "", {}}));
    ASSERT_TRUE(open(other).grant({gimbalA, "A elsewhere", {battery}}));

    // The order is part of the contract: the oldest grant comes first and the latest last.
    EXPECT_EQ(open().list(), (std::vector<deviceGrant>{{gimbalA, "Gimbal A", {svc}}, {gimbalB, "", {}}}));
    EXPECT_EQ(open(other).list(), (std::vector<deviceGrant>{{gimbalA, "A elsewhere", {battery}}}));
    EXPECT_FALSE(fs::exists(dir / "devices.json.tmp"));

    // A second grant adds services, keeps a name it does not replace and makes
    // the device the latest.
    ASSERT_TRUE(open().grant({gimbalA, "", {battery, "0xfff0"}}));
    // gimbalA had svc and is granted battery and "0xfff0". The latter is svc again, so the result
    // is svc, battery and not three entries. The empty name leaves "Gimbal A" in place.
    EXPECT_EQ(open().list(), (std::vector<deviceGrant>{{gimbalB, "", {}}, {gimbalA, "Gimbal A", {svc, battery}}}));

    ASSERT_TRUE(open().forget(gimbalA));
    EXPECT_EQ(open().list(), (std::vector<deviceGrant>{{gimbalB, "", {}}}));
    EXPECT_EQ(open(other).list().size(), 1u) << "another origin's grant stays";
    ASSERT_TRUE(open().forget(gimbalA)) << "forgetting twice does nothing";
    // Forgetting succeeds when nothing is left to remove, even for text that is no id. False is
    // not a way to learn that a device was unknown.
    ASSERT_TRUE(open().forget("not an id"));
    ASSERT_TRUE(open().forget(gimbalB));
    EXPECT_TRUE(open().list().empty());
}

TEST_F(DeviceGrants, RefusesWhatIsNoDevice) {
    // Lower case, five or seven pairs, digits that are not hex and hyphens are all refused, while
    // twelve upper-case digits without colons are accepted in the test above.
    for (const char* id : {"", "c0:ff:ee:00:00:01", "C0:FF:EE:00:00", "C0:FF:EE:00:00:01:02", "XX:FF:EE:00:00:01", "C0-FF-EE-00-00-01"})
        EXPECT_FALSE(open().grant({id, "x", {}})) << id;
    // Services that are no UUIDs are dropped, the grant kept; names are cut at
    // a character's edge.
    ASSERT_TRUE(open().grant({gimbalA, std::string(247, 'x') + "\xC3\xA9", {"nope", svc, "0000FFF0"}}));
    // The name given has 247 + 2 = 249 bytes, and the two-byte character at its end goes as a
    // whole. Of the three services "nope" is dropped and "0000FFF0" is svc once more, which leaves
    // one.
    const auto kept = open().list();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, std::string(247, 'x'));
    EXPECT_EQ(kept[0].services, std::vector<std::string>{svc});
}

TEST_F(DeviceGrants, DamagedFilesMeanNoGrantsOrTheReadableOnes) {
    const std::string good = R"({"id":"C0:FF:EE:00:00:01","name":"Gimbal A","services":[")" + svc + R"("]})";
    struct row {
        const char* label;
        std::string text;
        std::vector<deviceGrant> site;
    } rows[] = {
        {"empty", "", {}},
        {"cut short", R"({"origins":{"https://site.example":[)" + good.substr(0, 20), {}},
        {"not JSON", "\x00\xff garbage", {}},
        {"an array", "[" + good + "]", {}},
        {"origins not an object", R"({"origins":[1,2]})", {}},
        {"grants not a list", R"({"origins":{"https://site.example":{"id":"C0:FF:EE:00:00:01"}}})", {}},
        {"bad entries dropped, good kept",
         R"({"origins":{"https://site.example":[1,{"name":"no id"},{"id":"C0:FF:EE:00:00:02","services":"fff0"},)"
         R"({"id":"C0:FF:EE:00:00:02","services":["not a uuid"]},)" +
             good + "]}}",
         {{gimbalA, "Gimbal A", {svc}}}},
        {"a repeated device counts where it came last",
         R"({"origins":{"https://site.example":[)" + good + R"(,{"id":"C0:FF:EE:00:00:02"},)" + good + "]}}",
         {{gimbalB, "", {}}, {gimbalA, "Gimbal A", {svc}}}},
        {"deep nesting", std::string(100000, '[') , {}},
    };
    for (const auto& r : rows) {
        // Replaces the whole file, so the grant made at the end of one row does not reach the
        // next.
        write(r.text);
        EXPECT_EQ(open().list(), r.site) << r.label;
        // A damaged file is replaced whole by the next grant.
        ASSERT_TRUE(open().grant({gimbalB, "B", {}})) << r.label;
        // The new grant comes last, after whatever was readable. In the row with the repeated
        // device gimbalB was already there without a name: it moves from first to last and gains
        // the name "B".
        EXPECT_EQ(open().list().back(), (deviceGrant{gimbalB, "B", {}})) << r.label;
    }
    // A file beyond the size bound is not read.
    write(R"({"origins":{"https://site.example":[)" + good + "]}, \"pad\":\"" + std::string(maxGrantFileBytes, ' ') + "\"}");
    // The file holds a good grant and its padding alone is as long as the bound, so it is the size
    // that makes the list empty.
    EXPECT_TRUE(open().list().empty());
    // A folder in the file's place: no grants, and a grant fails without a crash.
    fs::remove(file);
    // The entry inside keeps the folder from being removed or replaced as an empty one could be.
    fs::create_directories(file / "inside");
    EXPECT_TRUE(open().list().empty());
    EXPECT_FALSE(open().grant({gimbalA, "", {}}));
}

TEST_F(DeviceGrants, BoundedKeepingTheLatest) {
    // Spreads n over the last two bytes: 259 is 0x103 and gives C0:FF:EE:00:01:03. This keeps the
    // ids distinct beyond 256.
    auto idOf = [](std::size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "C0:FF:EE:00:%02zX:%02zX", n >> 8, n & 0xFF);
        return std::string(text);
    };
    for (std::size_t n = 0; n < maxGrants + 3; ++n) ASSERT_TRUE(open().grant({idOf(n), "", {}}));
    auto kept = open().list();
    ASSERT_EQ(kept.size(), maxGrants);
    // Numbers 0 to maxGrants + 2 were granted, three too many, so 0, 1 and 2 have gone and 3 is
    // now the oldest.
    EXPECT_EQ(kept.front().id, idOf(3));
    EXPECT_EQ(kept.back().id, idOf(maxGrants + 2));

    std::vector<std::string> many;
    // Four decimal digits also read as a 16-bit hex id, so these are all valid and different, and
    // only the bound can shorten the list.
    for (std::size_t n = 0; n < maxGrantServices + 5; ++n) many.push_back(std::to_string(1000 + n));
    ASSERT_TRUE(open().grant({gimbalA, "", many}));
    // gimbalA is the same id as idOf(1), which has already been pushed out, so this is a new grant
    // with no older services to merge.
    EXPECT_EQ(open().list().back().services.size(), maxGrantServices);

    for (std::size_t n = 0; n < maxOrigins + 4; ++n)
        ASSERT_TRUE(open(("https://o" + std::to_string(n) + ".example").c_str()).grant({gimbalA, "", {}}));
    ASSERT_TRUE(open().grant({gimbalB, "", {}}));
    // Decoding, encoding and decoding again shows that the file holds exactly the bound and that
    // the encoder's own output reads back with no origin lost.
    EXPECT_EQ(decodeGrants(encodeGrants(decodeGrants(
                  [&] {
                      std::ifstream in(file, std::ios::binary);
                      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                  }())))
                  .size(),
              maxOrigins);
    EXPECT_EQ(open().list().back().id, gimbalB) << "the origin granting now is kept";
}

// The page's "grant", "devices" and "forget" through the bridge, answered for
// the page that asks; what the page sends that is no device is dropped quietly.
TEST_F(DeviceGrants, ThroughTheBridge) {
    harness h;
    // Set before start(), so the bridge has the record from the beginning.
    h.grants = std::make_shared<deviceGrants>(file, site);
    h.start();
    // The list is filtered entry by entry: "fff0" is kept as svc, while the number 7 and "nope"
    // are dropped without losing the grant.
    h.handle(Message{{"t", "grant"}, {"id", gimbalA}, {"name", "Gimbal A"}, {"services", {"fff0", 7, "nope"}}});
    h.handle(Message{{"t", "grant"}, {"id", "not a device"}, {"name", "x"}});
    // Services that are not a list count as none, and the device is still granted, as the empty
    // array in the answer shows.
    h.handle(Message{{"t", "grant"}, {"id", gimbalB}, {"services", "fff0"}});
    h.handle(Message{{"t", "devices"}, {"req", 1}});
    EXPECT_EQ(h.out.answer(1),
              succeeded(1, Message{{"devices",
                                    {Message{{"id", gimbalA}, {"name", "Gimbal A"}, {"services", {svc}}},
                                     Message{{"id", gimbalB}, {"name", ""}, {"services", Message::array()}}}}}));
    // Read through a new record, so this shows the file's content and not what the bridge may hold
    // in memory.
    EXPECT_EQ(open().list().size(), 2u) << "kept in the file";

    h.handle(Message{{"t", "forget"}, {"id", gimbalA}});
    h.handle(Message{{"t", "forget"}, {"id", 5}});
    h.handle(Message{{"t", "devices"}, {"req", 2}});
    EXPECT_EQ(h.out.answer(2), succeeded(2, Message{{"devices", {Message{{"id", gimbalB}, {"name", ""},
                                                                       {"services", Message::array()}}}}}));
    {
        // The block gives the lock back before the next messages, one of which logs a line and
        // would otherwise wait for it forever.
        std::lock_guard lock(h.logMu);
        EXPECT_TRUE(h.logs.empty()) << h.logs.front();
    }

    // The file cannot be written: the page's grant is lost with one line, the
    // answers still come.
    fs::remove(file);
    fs::create_directories(file / "inside");
    h.handle(Message{{"t", "grant"}, {"id", gimbalA}});
    h.handle(Message{{"t", "devices"}, {"req", 3}});
    // gimbalB is gone from the answer as well: the list follows the file, which can no longer be
    // read, and the failed grant is not listed as if it had been kept.
    EXPECT_EQ(h.out.answer(3), succeeded(3, Message{{"devices", Message::array()}}));
    std::lock_guard lock(h.logMu);
    // The one line comes from the failed grant. Asking for the devices of an unreadable file adds
    // none.
    ASSERT_EQ(h.logs.size(), 1u);
    EXPECT_TRUE(h.logs[0].starts_with("Bluetooth: the granted devices were not saved: ")) << h.logs[0];
}

// Without a record the page's grants go nowhere and it finds no devices.
TEST(DeviceGrantsBridge, WithoutARecordNoDevices) {
    // The harness's grants member is left unset, unlike in the test above.
    harness h;
    h.start();
    h.handle(Message{{"t", "grant"}, {"id", gimbalA}});
    h.handle(Message{{"t", "devices"}, {"req", 1}});
    // Having no record is not an error for the page: the request succeeds with an empty list.
    EXPECT_EQ(h.out.answer(1), succeeded(1, Message{{"devices", Message::array()}}));
}

}  // namespace
}  // namespace vantrel
