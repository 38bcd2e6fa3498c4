#include "base/activation.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::activation {
namespace {

TEST(Activation, RequestCarriesAUsableTokenAndComesBackOut) {
    struct example {
        std::string token;
        std::string request;  // what a second start sends
    };
    const std::string longest(maxTokenSize, 'x');
    const example examples[] = {
        {"", "present\n"},
        {"mutter-1234-abcd", "present mutter-1234-abcd\n"},
        {"gnome-shell-42-host-vantrel-1_TIME1234", "present gnome-shell-42-host-vantrel-1_TIME1234\n"},
        {longest, "present " + longest + "\n"},
        // Not passed on: too long, or bytes that would change the line's meaning.
        {longest + "x", "present\n"},
        {"two words", "present\n"},
        {"line\nbreak", "present\n"},
        {"t\xc3\xa9", "present\n"},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.token);
        EXPECT_EQ(presentRequest(e.token), e.request);
        EXPECT_EQ(tokenOf(e.request), usableToken(e.token) ? e.token : "");
    }
}

TEST(Activation, LinesFromOtherProcessesYieldNoToken) {
    // Anyone of the user's processes can write to the socket: only a well-formed
    // request names a token; any other line still asks for the window, without one.
    for (const char* line : {"", "present", "present \n", "presently x\n", "PRESENT abc\n", "present  abc\n",
                             "present abc def\n", "present abc\n\n", "bring abc\n", "present \x01\x02\n"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(tokenOf(line), "");
    }
    EXPECT_EQ(tokenOf("present abc"), "abc");  // the connection closed before the newline
}

}  // namespace
}  // namespace vantrel::activation
