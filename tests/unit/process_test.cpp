// runProcess: a child run to its end, its standard error read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "platform/process.h"

namespace vantrel::platform {
namespace {

struct runCase {
    const char* name;
    std::string script;  // for /bin/sh -c
    bool exited;
    int code;
    std::string errorOutput;
};

class RunProcess : public testing::TestWithParam<runCase> {};

TEST_P(RunProcess, ReportsHowTheChildEndedAndWhatItWroteToStandardError) {
    const auto& c = GetParam();
    const auto run = runProcess("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->exited, c.exited);
    EXPECT_EQ(run->code, c.code);
    EXPECT_EQ(run->errorOutput, c.errorOutput);
    EXPECT_EQ(run->succeeded(), c.exited && c.code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Children, RunProcess,
    testing::Values(runCase{"Success", "exit 0", true, 0, ""},
                    runCase{"StatusAndStandardError", "echo one >&2; echo two >&2; exit 3", true, 3, "one\ntwo\n"},
                    // Standard output goes nowhere; standard input is empty.
                    runCase{"OutputDiscardedInputEmpty", "echo out; cat; read x || echo eof >&2", true, 0, "eof\n"},
                    runCase{"Signal", "kill -TERM $$", false, 15, ""}),
    [](const testing::TestParamInfo<runCase>& info) { return std::string(info.param.name); });

TEST(RunProcessLimits, KeepsTheFirst64KiBOfAFloodAndStillWaitsForTheEnd) {
    // Far more than a pipe holds: the child must not block on a full pipe.
    const auto run = runProcess("/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x >&2; exit 4"});
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->code, 4);
    EXPECT_EQ(run->errorOutput, std::string(64 * 1024, 'x'));
}

TEST(RunProcessLimits, NoOtherDescriptorReachesTheChild) {
    // Opened without O_CLOEXEC, so only the spawn's own closing keeps it out.
    fileDescriptor open(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(open);
    const auto run = runProcess(
        "/bin/sh", {"-c", "if [ -e /proc/self/fd/" + std::to_string(open.fd) + " ]; then echo inherited >&2; fi"});
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->errorOutput, "");
}

TEST(RunProcessLimits, AProgramThatIsNotThereIsAnError) {
    const auto run = runProcess("/nonexistent/program", {});
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().text.find("No such file"), std::string::npos) << run.error().text;
}

}  // namespace
}  // namespace vantrel::platform
