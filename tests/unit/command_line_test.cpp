/*
 * Checks which command lines are answered with text and which let the application start. A table
 * pairs argument lists with the expected outcome, and each row goes through commandLineAnswer,
 * where no value means an ordinary start. The first option recognised decides, and the argument
 * after --after-update is skipped even when it looks like an option.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vantrel;

TEST(CommandLine, VersionHelpOrAnOrdinaryStart) {
    enum class answer { start, version, help };
    struct commandCase {
        std::vector<std::string> arguments;
        answer expected;
    };
    const std::vector<commandCase> cases = {
        {{}, answer::start},
        {{"--version"}, answer::version},
        {{"--help"}, answer::help},
        {{"-h"}, answer::help},
        // Unknown arguments are ignored, before and after the options.
        {{"--bogus", "file.txt"}, answer::start},
        {{"--bogus", "--version"}, answer::version},
        {{"--help", "--version"}, answer::help},
        {{"--version", "--help"}, answer::version},
        // An after-update restart starts; its process id is never an option.
        {{"--after-update", "4242"}, answer::start},
        {{"--after-update", "--help"}, answer::start},
        {{"--after-update", "4242", "--version"}, answer::version},
        // Near misses are unknown arguments, not options.
        {{"--Version", "-help", "--help=1", "-v", "version"}, answer::start},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        // Names the row's arguments in any failure below.
        SCOPED_TRACE(line);
        const auto text = commandLineAnswer(c.arguments);
        switch (c.expected) {
            case answer::start:
                EXPECT_FALSE(text.has_value());
                break;
            case answer::version:
                // Asserted, not just expected, because the next line dereferences the optional.
                ASSERT_TRUE(text.has_value());
                EXPECT_EQ(*text, "Vantrel 1.8\n");
                break;
            case answer::help:
                ASSERT_TRUE(text.has_value());
                // Only the beginning is fixed, so the help text can grow without changing this
                // test.
                EXPECT_TRUE(text->starts_with("Usage: vantrel ")) << *text;
                break;
        }
    }
}
