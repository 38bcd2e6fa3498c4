#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace vantrel;

// The byte next to each digit range must not count as a digit.
TEST(Ascii, HexDigitValueAtTheRangeEdges) {
    struct digitCase {
        char c;
        int value;
    };
    const digitCase cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                               {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1},
                               {' ', -1}, {'\0', -1}, {'\xff', -1}};
    for (const auto& c : cases) EXPECT_EQ(ascii::hexDigitValue(c.c), c.value) << int(c.c);
}

TEST(Ascii, EqualsIgnoringCaseFoldsAsciiLettersOnly) {
    EXPECT_TRUE(ascii::equalsIgnoringCase("Maximized", "mAXIMIZED"));
    EXPECT_TRUE(ascii::equalsIgnoringCase("", ""));
    EXPECT_FALSE(ascii::equalsIgnoringCase("Left", "Lef"));
    EXPECT_FALSE(ascii::equalsIgnoringCase("[", "{"));  // a fold by bit 0x20 would join them
    EXPECT_FALSE(ascii::equalsIgnoringCase("\xc3\x89", "\xc3\xa9"));  // É and é stay apart
}

TEST(Ascii, ContainsAnyOfFindsEachByteOfTheSetAnywhere) {
    using namespace std::string_literals;
    struct containsCase {
        std::string text;
        bool found;
    };
    const std::string_view set = "<&\xE2";
    const std::string plain(100000, 'A');
    const containsCase cases[] = {
        {"", false},
        {plain, false},
        {"<" + plain, true},
        {plain + "&", true},
        {plain.substr(0, 500) + "\xE2\x80\xA8" + plain.substr(0, 500), true},
        {"\xC3\xA9>" + "\0"s, false},  // neighbours of the set's bytes, and a NUL the set does not hold
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::containsAnyOf(c.text, set), c.found) << c.text.size();
    EXPECT_FALSE(ascii::containsAnyOf("abc", ""));
}
