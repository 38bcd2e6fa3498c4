/*
 * Pins the text forms of device addresses, UUIDs and byte strings, and reads them back where there
 * is a parser. Malformed input yields an empty optional, so a failure is compared with
 * std::nullopt like any other result. The written forms have one letter case each, upper for
 * device ids and lower for UUIDs and hex, while hexDecode takes both.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

using namespace vantrel;

TEST(Ids, DeviceIdRoundTripAndStrictParsing) {
    EXPECT_EQ(deviceId(0xA1B2C3D4E5F6), "A1:B2:C3:D4:E5:F6");
    EXPECT_EQ(deviceId(0x0000000000AB), "00:00:00:00:00:AB");
    struct row {
        const char* id;
        std::optional<std::uint64_t> address;
    } rows[] = {
        {"A1:B2:C3:D4:E5:F6", 0xA1B2C3D4E5F6},
        {"A1B2C3D4E5F6", 0xA1B2C3D4E5F6},
        {":A1::B2C3:D4E5F6:", 0xA1B2C3D4E5F6},  // colons are skipped wherever they stand
        {"a1:b2:c3:d4:e5:f6", std::nullopt},    // lower case is not a device id
        {"A1:B2:C3:D4:E5", std::nullopt},
        {"A1:B2:C3:D4:E5:F6:07", std::nullopt},
        {"A1-B2-C3-D4-E5-F6", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(parseDeviceId(r.id), r.address) << r.id;
}

TEST(Ids, UuidText) {
    EXPECT_EQ(uuidText("0000180D-0000-1000-8000-00805F9B34FB"), "0000180d-0000-1000-8000-00805f9b34fb");
    // A four-digit id is set into the Bluetooth base UUID, padded to eight digits.
    EXPECT_EQ(uuidText("180d"), "0000180d-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(uuidText("{6e400001-b5a3-f393-e0a9-e50e24dcca9e}"), "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
    EXPECT_EQ(uuidText("heart_rate"), std::nullopt);
    EXPECT_EQ(uuidText("12345"), std::nullopt);
}

TEST(Ids, HexData) {
    const std::vector<std::uint8_t> bytes{0x0a, 0x0b, 0xff, 0x00};
    EXPECT_EQ(hexEncode(bytes), "0a0bff00");
    EXPECT_EQ(hexDecode("0A0bFF00"), bytes);
    // Empty text is valid data of no bytes, which differs from the nullopt of a failure.
    EXPECT_EQ(hexDecode(""), std::vector<std::uint8_t>{});
    for (const char* bad : {"abc", "0g", "zz", " 0a", "0x0a"}) EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
}
