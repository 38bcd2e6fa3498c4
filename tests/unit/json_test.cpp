/*
 * Checks the JSON layer over nlohmann::json in both directions. Values go through encode and the
 * exact text is compared, because key order, escapes and replaced bytes are part of the result.
 * Text goes through decode, and the accessors then pick out members, answering with a null
 * pointer, an empty text, zero or false where nothing fits. Both encode and decode return a result
 * that holds either a value or an error text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using vantrel::json::decode;
using vantrel::json::encode;
using nlohmann::json;

TEST(JsonWrite, EscapesKeyOrderAndReplacement) {
    struct row {
        json value;
        const char* expected;
    } rows[] = {
        {json{{"t", "<b>&</b>"}}, R"({"t":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
        {json{{"t", "a\u2028b\u2029c"}}, R"({"t":"a\u2028b\u2029c"})"},
        {json{{"t", "caf\xc3\xa9"}}, "{\"t\":\"caf\xc3\xa9\"}"},
        {json{{"t", std::string("bad\xff" "byte")}}, "{\"t\":\"bad\xef\xbf\xbd" "byte\"}"},
        {json{{"z", 1}, {"a", 2}, {"m", json{{"y", true}, {"b", nullptr}}}},
         R"({"a":2,"m":{"b":null,"y":true},"z":1})"},
        {json{{"t", "line\nquote\"back\\"}}, R"({"t":"line\nquote\"back\\"})"},
        {json{{"n", 3}, {"f", 0.5}, {"neg", -2}}, R"({"f":0.5,"n":3,"neg":-2})"},
    };
    for (const auto& r : rows) {
        auto text = encode(r.value);
        ASSERT_TRUE(text) << text.error().text;
        EXPECT_EQ(*text, r.expected);
    }
}

// Long strings (video frames' strips) take a quicker path; the text must be the
// same as the library writes, escapes and replacements included, wherever in the
// text the byte that needs one falls.
TEST(JsonWrite, LongStringsAreWrittenAsTheLibraryWritesThem) {
    const std::string plain(3000, 'A');
    const std::string base64 = [] {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
        std::string text(40001, ' ');
        // 7 and 65 share no factor, so the walk (A, H, O and on) visits all 65 characters before
        // it repeats.
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = alphabet[(i * 7) % 65];
        return text;
    }();
    // Overwrites rather than inserts, so the text stays 3000 bytes long wherever the sequence is
    // put.
    auto with = [&](std::size_t at, std::string_view bytes) {
        std::string text = plain;
        text.replace(at, bytes.size(), bytes);
        return text;
    };
    std::vector<json> values = {
        json{{"op", "frame"}, {"strips", {base64, base64.substr(1)}}, {"w", 960}, {"ts", 1.7e12}, {"ok", true},
             {"none", nullptr}, {"empty", json::object()}, {"list", json::array()}},
        json::array({plain, "short \"quoted\"", -3, 0.25}),
        json{{plain, plain}},  // a long key
        json(base64),
    };
    // Each byte that needs care, at the start, inside a 16-byte block, in the tail.
    for (std::string_view bytes : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "<", "&", "caf\xc3\xa9",
                                   "\xff", "\xe2\x80\xa8", "\xc3"}) {
        // Offset 21 is the sixth byte of the block from 16 to 31. The last offset makes the
        // sequence end the text: a lone 0xC3 then stands at 2999 with no byte after it, while at
        // the other offsets an A follows it.
        for (std::size_t at : {std::size_t{0}, std::size_t{21}, plain.size() - bytes.size()})
            values.push_back(json{{"t", "ndi"}, {"text", with(at, bytes)}});
    }
    for (const auto& value : values) {
        const auto text = encode(value);
        ASSERT_TRUE(text) << text.error().text;
        // The reference: the library's own text, with the application's escapes.
        std::string reference = value.dump(-1, ' ', false, json::error_handler_t::replace);
        // None of these characters occurs in JSON syntax outside a string, so replacing them
        // across the whole dump alters string contents and keys only.
        for (auto [from, to] : {std::pair{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
                                {"\xe2\x80\xa8", "\\u2028"}}) {
            for (std::size_t at = 0; (at = reference.find(from, at)) != std::string::npos; at += std::strlen(to))
                reference.replace(at, std::strlen(from), to);
        }
        EXPECT_EQ(*text, reference);
    }
    // An ordered record with a long value must keep Z ahead of A, which a sorted object would
    // reverse.
    nlohmann::ordered_json record;
    record["Z"] = plain;
    record["A"] = 1;
    EXPECT_EQ(encode(record).value(), "{\"Z\":\"" + plain + "\",\"A\":1}");
}

TEST(JsonWrite, FixedRecordsKeepDeclaredOrder) {
    nlohmann::ordered_json record;
    record["Left"] = 1;
    record["Top"] = 2;
    record["Maximized"] = false;
    EXPECT_EQ(encode(record).value(), R"({"Left":1,"Top":2,"Maximized":false})");
}

// The library's own dump writes null for these numbers, so encode has to detect them itself, here
// inside an object in an array in an object.
TEST(JsonWrite, NonFiniteNumbersAreRefused) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(encode(json{{"t", "x"}, {"deep", json::array({1, json{{"v", bad}}})}}));
    }
}

TEST(JsonRead, LastRepeatedKeyWinsAndErrorsAreValues) {
    auto v = decode(R"({"t":"a","t":"b"})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["t"], "b");
    for (const char* bad : {"", "{", "{\"a\":}", "[1,", "nul", "{} x"}) {
        auto r = decode(bad);
        EXPECT_FALSE(r) << bad;
        // EXPECT_FALSE does not end the test, so the error is read only when there is one.
        if (!r) {
            EXPECT_FALSE(r.error().text.empty());
        }
    }
    EXPECT_TRUE(decode("null")->is_null());
}

// The library's parser rejects a lone surrogate, so decode has to turn each into U+FFFD itself. A
// true pair must survive: d83d and de00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
TEST(JsonRead, EscapedSurrogateOutsideAPairReadsAsReplacement) {
    const std::string fffd = "\xef\xbf\xbd";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"text":"a\ud800b"})", "a" + fffd + "b"},
        {R"({"text":"\udc00"})", fffd},
        {R"({"text":"\ud800\ud800"})", fffd + fffd},
        {R"({"text":"\ud83d\ude00 \u00e9"})", "\xf0\x9f\x98\x80 \xc3\xa9"},
        {R"({"text":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
    };
    for (const auto& [text, expected] : cases) {
        auto v = decode(text);
        ASSERT_TRUE(v) << text << ": " << v.error().text;
        EXPECT_EQ((*v)["text"], expected) << text;
    }
}

TEST(JsonRead, FixedRecordKeysExactThenCaseInsensitive) {
    auto v = decode(R"({"left":1,"Left":2,"TOP":3,"right":null})").value();
    ASSERT_NE(vantrel::json::field(v, "Left"), nullptr);
    EXPECT_EQ(*vantrel::json::field(v, "Left"), 2);  // the exact match wins
    EXPECT_EQ(*vantrel::json::field(v, "Top"), 3);
    EXPECT_EQ(vantrel::json::field(v, "Right"), nullptr);  // null counts as absent
    EXPECT_EQ(vantrel::json::field(v, "Bottom"), nullptr);
}

TEST(JsonRead, MessageFieldsOfTheWrongTypeCountAsAbsent) {
    auto m = decode(R"({"s":"x","n":3.7,"neg":-2.5,"b":true,"ns":"12","big":1e300,"u":18446744073709551615})").value();
    using namespace vantrel::json;
    EXPECT_EQ(text(m, "s"), "x");
    EXPECT_EQ(text(m, "n"), "");
    EXPECT_EQ(integer(m, "n"), 3);
    // The fraction is dropped toward zero; rounding down would give -3.
    EXPECT_EQ(integer(m, "neg"), -2);
    // Digits in a string are not converted; the member counts as absent.
    EXPECT_EQ(integer(m, "ns"), 0);
    EXPECT_EQ(integer(m, "missing"), 0);
    EXPECT_EQ(integer(m, "big"), std::numeric_limits<std::int64_t>::max());
    // The value is 2^64 - 1, which a bare cast to a signed 64-bit integer would turn into -1; it
    // is held at the maximum instead.
    EXPECT_EQ(integer(m, "u"), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(boolean(m, "b"));
    EXPECT_FALSE(boolean(m, "s"));
    EXPECT_DOUBLE_EQ(number(m, "n"), 3.7);
    EXPECT_EQ(number(m, "s"), 0);
    EXPECT_EQ(integer(json::array({1}), "x"), 0);  // not an object
}
