// The BlueZ backend's readers of bus values and object paths, as tables, without
// a bus: values built from GVariant's text form.
#include "ble/bluez_properties.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantrel::ble {
namespace {

constexpr const char* hci0 = "/org/bluez/hci0";

// A value of the given type from GVariant's text form.
variantPtr parsed(const char* type, const char* text) {
    // g_variant_parse hands its error back through a plain pointer, which errorPtr takes over
    // below so that it is freed.
    GError* raw = nullptr;
    // With no end pointer passed, text left over after the value is a parse error. The given type
    // settles what the text alone leaves open, such as the element type of an empty container.
    variantPtr v(g_variant_parse(G_VARIANT_TYPE(type), text, nullptr, nullptr, &raw));
    errorPtr e(raw);
    // ASSERT_TRUE needs a function returning void, so a bad text is recorded here and an empty
    // pointer goes back to the caller.
    EXPECT_TRUE(v) << text << ": " << (e ? e->message : "");
    return v;
}

TEST(BluezPaths, Addresses) {
    // The last path component must be dev_ and six pairs of hex digits joined by underscores, in
    // either case. What stands before it does not matter: the bare "dev_A1_B2_C3_D4_E5_F6" is read
    // too, but a service path below a device is not. No address means the path is refused.
    struct row {
        std::string path;
        std::optional<Address> address;
    } rows[] = {
        {"/org/bluez/hci0/dev_C0_FF_EE_00_00_01", 0xC0FFEE000001},
        {"/org/bluez/hci0/dev_c0_ff_ee_00_00_0a", 0xC0FFEE00000A},
        {"dev_A1_B2_C3_D4_E5_F6", 0xA1B2C3D4E5F6},
        {"/org/bluez/hci0/dev_C0_FF_EE_00_00", std::nullopt},
        {"/org/bluez/hci0/dev_C0_FF_EE_00_00_01_02", std::nullopt},
        {"/org/bluez/hci0/dev_C0FFEE000001", std::nullopt},
        {"/org/bluez/hci0/dev_G0_FF_EE_00_00_01", std::nullopt},
        {"/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service000a", std::nullopt},
        {"/org/bluez/hci0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(addressFromPath(r.path), r.address) << r.path;
    // Paths are written with upper-case digits and two per byte, so the last byte 0x0A becomes
    // "0A". Reading accepts both cases.
    EXPECT_EQ(devicePath(hci0, 0xC0FFEE00000A), "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A");
    EXPECT_EQ(addressFromPath(devicePath(hci0, 0xA1B2C3D4E5F6)), 0xA1B2C3D4E5F6u);
    EXPECT_EQ(parseAddress("c0:ff:ee:00:00:01"), 0xC0FFEE000001u);
    // Twelve digits and five colons make the 17 characters; the bare twelve digits are refused.
    EXPECT_EQ(parseAddress("C0FFEE000001"), std::nullopt) << "17 characters or nothing";
}

TEST(BluezPaths, ParentsAndHandles) {
    struct row {
        std::string path;
        // True for a path exactly one component below hci0.
        bool child;
        // True at any depth below hci0, but not for hci0 itself. "/org/bluez/hci01" starts with
        // the same text and is still outside, so the match has to end at a slash.
        bool under;
        // The hex number after "service" in the last component; a characteristic's path therefore
        // gives none here, although its parent has one. Eight digits, ffffffff, still count, while
        // 1ffffffff is past 32 bits and gives nothing, as do missing digits and "00g1".
        std::optional<unsigned long> service;
        std::optional<unsigned long> chr;
    } rows[] = {
        {"/org/bluez/hci0/dev_C0_FF_EE_00_00_01", true, true, std::nullopt, std::nullopt},
        {"/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service000a", false, true, 0x0a, std::nullopt},
        {"/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service000a/char000B", false, true, std::nullopt, 0x0b},
        {"/org/bluez/hci0/serviceffffffff", true, true, 0xffffffff, std::nullopt},
        {"/org/bluez/hci0/service1ffffffff", true, true, std::nullopt, std::nullopt},
        {"/org/bluez/hci0/service", true, true, std::nullopt, std::nullopt},
        {"/org/bluez/hci0/service00g1", true, true, std::nullopt, std::nullopt},
        {"/org/bluez/hci0", false, false, std::nullopt, std::nullopt},
        {"/org/bluez/hci01", false, false, std::nullopt, std::nullopt},
        {"/org/bluez/hci1/dev_C0_FF_EE_00_00_01", false, false, std::nullopt, std::nullopt},
        {"/org/bluez", false, false, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(isChildOf(r.path, hci0), r.child);
        EXPECT_EQ(isUnder(r.path, hci0), r.under);
        EXPECT_EQ(handleOf(r.path, "service"), r.service);
        EXPECT_EQ(handleOf(r.path, "char"), r.chr);
        // A path can be well formed for D-Bus and still hold no usable handle, so every row passes
        // here.
        EXPECT_EQ(isObjectPath(r.path), true);
    }
    // D-Bus allows a trailing slash for the root path alone and requires a leading one.
    EXPECT_FALSE(isObjectPath("/org/bluez/hci0/"));
    EXPECT_FALSE(isObjectPath("org/bluez"));
}

TEST(BluezProperties, DictionaryReaders) {
    auto dict = parsed("a{sv}",
                       "{'Name': <'Gimbal X'>, 'Service': <objectpath '/org/bluez/hci0/dev_A/service0001'>, "
                       "'RSSI': <int16 -61>, 'Connected': <true>, 'UUIDs': <['180a', 'not a uuid', "
                       "'6E400001-B5A3-F393-E0A9-E50E24DCCA9E']>, 'Value': <[byte 0x01, 0xff]>, "
                       "'Empty': <@ay []>, 'Wrong': <int32 5>}");
    ASSERT_TRUE(dict);
    // A borrowed pointer: dict keeps the value alive for the checks below.
    GVariant* d = dict.get();
    EXPECT_EQ(textProperty(d, "Name"), "Gimbal X");
    EXPECT_EQ(textProperty(d, "Service"), "/org/bluez/hci0/dev_A/service0001") << "an object path is text";
    EXPECT_EQ(textProperty(d, "Wrong"), std::nullopt) << "the wrong type counts as absent";
    EXPECT_EQ(textProperty(d, "Missing"), std::nullopt);
    EXPECT_EQ(boolProperty(d, "Connected"), true);
    EXPECT_EQ(boolProperty(d, "Name"), std::nullopt);
    EXPECT_EQ(rssiProperty(d), -61);
    // The texts come back as they were sent, in order and unchecked; uuidTexts does the filtering.
    EXPECT_EQ(textsProperty(d, "UUIDs"),
              (std::vector<std::string>{"180a", "not a uuid", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"}));
    // "180a" is widened to the full 128-bit form, "not a uuid" is dropped and the long one is put
    // in lower case, so that UUIDs can be compared as plain text.
    EXPECT_EQ(uuidTexts(textsProperty(d, "UUIDs")),
              (std::vector<std::string>{"0000180a-0000-1000-8000-00805f9b34fb",
                                        "6e400001-b5a3-f393-e0a9-e50e24dcca9e"}));
    // A list of texts has no separate absent state: the wrong type gives an empty vector, the same
    // as an empty list.
    EXPECT_TRUE(textsProperty(d, "Name").empty());
    EXPECT_EQ(bytesProperty(d, "Value"), (std::vector<std::uint8_t>{0x01, 0xff}));
    // Bytes do keep the two apart: an empty array is a present value of length zero, and a wrong
    // type gives nullopt.
    EXPECT_EQ(bytesProperty(d, "Empty"), std::vector<std::uint8_t>{});
    EXPECT_EQ(bytesProperty(d, "Name"), std::nullopt);

    // An RSSI of another width is no RSSI; no dictionary has nothing.
    auto wide = parsed("a{sv}", "{'RSSI': <int32 -61>}");
    EXPECT_EQ(rssiProperty(wide.get()), std::nullopt);
    EXPECT_EQ(textProperty(nullptr, "Name"), std::nullopt);
    EXPECT_EQ(boolProperty(nullptr, "Connected"), std::nullopt);
    EXPECT_EQ(rssiProperty(nullptr), std::nullopt);
    EXPECT_TRUE(textsProperty(nullptr, "UUIDs").empty());
    EXPECT_EQ(bytesProperty(nullptr, "Value"), std::nullopt);
}

TEST(BluezProperties, AdvertisedData) {
    using manufacturer = std::map<std::uint16_t, std::vector<std::uint8_t>>;
    using service = std::map<std::string, std::vector<std::uint8_t>>;
    // An empty map means the table was there with no entries, nullopt that it was absent or of the
    // wrong type. An entry with empty bytes, like company 65535, is kept.
    struct row {
        const char* props;
        std::optional<manufacturer> company;
        std::optional<service> data;
    } rows[] = {
        {"{'ManufacturerData': <{uint16 76: <[byte 0x02, 0x15]>, 65535: <@ay []>}>, "
         "'ServiceData': <{'0000180f-0000-1000-8000-00805F9B34FB': <[byte 0x64]>}>}",
         manufacturer{{76, {0x02, 0x15}}, {65535, {}}}, service{{"0000180f-0000-1000-8000-00805f9b34fb", {0x64}}}},
        // Values that are no bytes and keys that are no UUID are dropped, the rest kept.
        {"{'ManufacturerData': <{uint16 1: <'text'>, 2: <[byte 0x07]>}>, "
         "'ServiceData': <{'battery': <[byte 0x01]>, 'fff0': <int32 3>, '180d': <[byte 0x02]>}>}",
         manufacturer{{2, {0x07}}}, service{{"0000180d-0000-1000-8000-00805f9b34fb", {0x02}}}},
        {"{'ManufacturerData': <@a{qv} {}>, 'ServiceData': <@a{sv} {}>}", manufacturer{}, service{}},
        // A table of another type is absent, as is a missing one.
        {"{'ManufacturerData': <{'76': <[byte 0x01]>}>, 'ServiceData': <[byte 0x01]>}", std::nullopt, std::nullopt},
        {"{'Name': <'Tag'>}", std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        auto dict = parsed("a{sv}", r.props);
        // In the second row company 1 holds a text and is dropped, leaving company 2 with its byte
        // 0x07.
        EXPECT_EQ(manufacturerDataProperty(dict.get()), r.company) << r.props;
        // In the same row "battery" fails by its key and "fff0" by its int32 value; "180d" stays,
        // under its full 128-bit UUID.
        EXPECT_EQ(serviceDataProperty(dict.get()), r.data) << r.props;
    }
    EXPECT_EQ(manufacturerDataProperty(nullptr), std::nullopt);
    EXPECT_EQ(serviceDataProperty(nullptr), std::nullopt);
}

TEST(BluezProperties, FlagsToPropertyBits) {
    // Each known flag sets one bit: read 0x02, write 0x08 and notify 0x10 add up to 0x1a. Names
    // must match exactly, so "Write" and "reliable-write" add nothing, and "encrypt-read" does not
    // count as read.
    struct row {
        std::vector<std::string> flags;
        std::uint8_t bits;
    } rows[] = {
        {{}, 0},
        {{"broadcast"}, 0x01},
        {{"read"}, 0x02},
        {{"write-without-response"}, 0x04},
        {{"write"}, 0x08},
        {{"notify"}, 0x10},
        {{"indicate"}, 0x20},
        {{"authenticated-signed-writes"}, 0x40},
        {{"read", "write", "notify", "reliable-write", "Write"}, 0x1a},
        {{"encrypt-read", "extended-properties"}, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(propertyBits(r.flags), r.bits) << ::testing::PrintToString(r.flags);
}

TEST(BluezProperties, ObjectTree) {
    auto objects = parsed(
        "a{oa{sa{sv}}}",
        "{'/org/bluez/hci1': {'org.bluez.Adapter1': {'Powered': <true>}}, "
        "'/org/bluez/hci0': {'org.bluez.Adapter1': @a{sv} {}}, "
        "'/org/bluez': {'org.bluez.AgentManager1': @a{sv} {}}, "
        "'/org/bluez/hci0/dev_C0_FF_EE_00_00_01': {'org.bluez.Device1': {'Address': <'C0:FF:EE:00:00:01'>}}, "
        "'/org/bluez/hci0/dev_C0_FF_EE_00_00_02': {'org.bluez.Device1': {'Address': <'c0:ff:ee:00:00:03'>}}, "
        "'/org/bluez/hci1/dev_C0_FF_EE_00_00_04': {'org.bluez.Device1': {'Address': <'C0:FF:EE:00:00:04'>}}}");
    ASSERT_TRUE(objects);
    // The tree lists hci1 first and shows it powered, yet hci0 is expected, so neither place in
    // the reply nor the Powered value decides. "/org/bluez" has no Adapter1 interface and is
    // passed over.
    EXPECT_EQ(firstAdapter(objects.get()), "/org/bluez/hci0");
    struct row {
        Address address;
        std::optional<std::string> path;
    } rows[] = {
        {0xC0FFEE000001, "/org/bluez/hci0/dev_C0_FF_EE_00_00_01"},
        {0xC0FFEE000003, "/org/bluez/hci0/dev_C0_FF_EE_00_00_02"},  // by its Address, not its path
        {0xC0FFEE000002, std::nullopt},
        {0xC0FFEE000004, std::nullopt},  // another adapter's
    };
    // The search stays below the given adapter, so the device ending in 04 under hci1 is not
    // found. The path ending in 02 holds the Address ending in 03 and answers to that one alone.
    for (const auto& r : rows) EXPECT_EQ(findDevice(objects.get(), hci0, r.address), r.path) << r.address;

    auto none = parsed("a{oa{sa{sv}}}", "{'/org/bluez': {'org.bluez.AgentManager1': @a{sv} {}}}");
    EXPECT_EQ(firstAdapter(none.get()), std::nullopt);
}

TEST(BluezProperties, HandleOrder) {
    // The items without a handle stand in the order Z, A, so keeping their input order would fail
    // the check.
    std::vector<std::pair<std::optional<unsigned long>, service>> items = {
        {std::nullopt, {"b", "/x/serviceZ"}},
        {0x20, {"c", "/x/service0020"}},
        {std::nullopt, {"a", "/x/serviceA"}},
        {0x0a, {"d", "/x/service000a"}},
    };
    // Items with a handle come first, by number: 0x0a before 0x20. The rest follow by the text of
    // the given member. A plain comparison of the optionals would put the empty ones in front.
    sortByHandle(items, &service::handle);
    std::vector<std::string> order;
    for (const auto& [h, s] : items) order.push_back(s.handle);
    EXPECT_EQ(order, (std::vector<std::string>{"/x/service000a", "/x/service0020", "/x/serviceA", "/x/serviceZ"}));
}

}  // namespace
}  // namespace vantrel::ble
