#include "base/ascii.h"

#include <gtest/gtest.h>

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
