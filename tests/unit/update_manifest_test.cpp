// Version comparison, manifest reading and progress steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/progress.h"
#include "update/version.h"

namespace vantrel::update {
namespace {

// Each row is asked in one direction only, so false covers both equal and older. Parts compare as
// numbers: in "1.10" against "1.8" the second parts are 10 and 8, so the candidate is newer
// although it sorts first as text.
TEST(UpdateVersion, ComparesPartByPart) {
    struct row {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // A leading sign is read but a space is not: "1.+9" counts as 9 and "1. 9" as 0. Clamping
    // makes huge parts equal: 99999999999999999999 becomes 9223372036854775807, which beats ...806
    // but only ties with ...807.
    const row rows[] = {
        // Against the application's own version.
        {"1.10", "1.8", true},
        {"1.8.1", "1.8", true},
        {"2", "1.8", true},
        {"1.8", "1.8", false},
        {"1.8.0", "1.8", false},
        {"1.7.99", "1.8", false},
        {"1.9b", "1.8", false},  // a part with letters counts 0
        {"2a", "1.8", false},
        // Missing, empty and odd parts count 0.
        {"", "0", false},
        {"1.", "1", false},
        {".1", "0.0", true},
        {"1. 9", "1.0", false},
        {"1.+9", "1.8", true},
        {"1.-1", "1.0", false},
        {"1.0", "1.-1", true},
        {"-", "0", false},
        {"1..2", "1.0.1", true},
        // Parts beyond 64 bits count as the largest or smallest value.
        {"99999999999999999999", "9223372036854775806", true},
        {"99999999999999999999", "9223372036854775807", false},
        {"1.99999999999999999999", "1.99999999999999999998", false},
        {"-99999999999999999999", "-9223372036854775808", false},
        {"-9223372036854775807", "-99999999999999999999", true},
        {"9223372036854775807", "9223372036854775806", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(newerVersion(r.candidate, r.current), r.newer) << r.candidate << " against " << r.current;
}

// Faults in another platform's member must not spoil the reading: here "windows" has a text Size
// and "mac" is null. The digest comes back as written, "AB", so whoever compares it has to allow
// for either case.
TEST(UpdateManifest, ReadsThisPlatformsOfferInAnyCase) {
    const char* bodies[] = {
        R"({"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":"AB","Size":12}})",
        R"({"Linux":{"VERSION":"1.9","file":"vantrel-1.9","SHA256":"AB","size":12},
            "windows":{"Version":"7","File":"Vantrel.exe","Sha256":"cd","Size":"big"}})",
        R"({"LINUX":{"version":"1.9","File":"vantrel-1.9","sha256":"AB","SIZE":12,"Notes":[1,2]},"mac":null})",
    };
    for (const char* body : bodies) {
        auto m = readManifest(body);
        // Stops the test here, because m is dereferenced below and holds no value after a failed
        // reading.
        ASSERT_TRUE(m.has_value()) << body << ": " << m.error().text;
        EXPECT_EQ(m->version, "1.9");
        EXPECT_EQ(m->file, "vantrel-1.9");
        EXPECT_EQ(m->sha256, "AB");
        EXPECT_EQ(m->size, 12);
    }
    // An exact match wins over a case-insensitive one.
    auto exact = readManifest(R"({"LINUX":{"Version":"1"},"linux":{"Version":"2","version":"3"}})");
    ASSERT_TRUE(exact.has_value());
    // The rule holds at both levels: "linux" beats "LINUX", which rules out "1", and inside it
    // "Version" beats "version", which rules out "3".
    EXPECT_EQ(exact->version, "2");
}

// The member looked for is the platform, a hyphen and the machine. One that is present but
// malformed fails the whole reading, and the plain member does not step in for it; only an absent
// or null one does that.
TEST(UpdateManifest, PrefersTheOfferForThisProcessor) {
    struct row {
        const char* body;
        const char* machine;
        const char* version;  // read, or nullptr when unreadable
    };
    const row rows[] = {
        {R"({"linux":{"Version":"1"},"linux-aarch64":{"Version":"2"}})", "aarch64", "2"},
        {R"({"linux":{"Version":"1"},"Linux-AArch64":{"Version":"2"}})", "aarch64", "2"},  // any case
        {R"({"LINUX-x86_64":{"Version":"3"},"linux":{"Version":"1"},"linux-aarch64":{"Version":"2"}})", "x86_64", "3"},
        {R"({"linux":{"Version":"1"},"linux-aarch64":{"Version":"2"}})", "x86_64", "1"},  // another's: the plain one
        {R"({"linux":{"Version":"1"},"linux-aarch64":null})", "aarch64", "1"},             // null counts as absent
        {R"({"linux":{"Version":"1"},"linux-aarch64":{"Version":"2"}})", "", "1"},         // machine unknown
        {R"({"linux-aarch64":{"Version":"2"}})", "aarch64", "2"},                          // no plain member
        {R"({"linux":{"Version":"1"},"linux-aarch64":"2"})", "aarch64", nullptr},
        {R"({"linux":{"Version":"1"},"linux-aarch64":{"Version":2}})", "aarch64", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.body << " on " << r.machine);
        auto m = readManifest(r.body, r.machine);
        if (!r.version) {
            EXPECT_FALSE(m.has_value());
            continue;
        }
        ASSERT_TRUE(m.has_value()) << m.error().text;
        EXPECT_EQ(m->version, r.version);
    }
}

// A null leaves its field empty or 0, and a manifest without this platform reads the same way. A
// successful reading therefore does not mean that there is an offer.
TEST(UpdateManifest, NullsAreAbsentAndWrongTypesFail) {
    auto nulls = readManifest(R"({"linux":{"Version":null,"File":null,"Sha256":null,"Size":null}})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->version, "");
    EXPECT_EQ(nulls->size, 0);
    auto none = readManifest(R"({"windows":{"Version":"9"}})");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->version, "");
    auto negative = readManifest(R"({"linux":{"Size":-5}})");
    ASSERT_TRUE(negative.has_value());
    // Reading checks the type of a size and not its range, so code that uses the size has to cope
    // with a negative one.
    EXPECT_EQ(negative->size, -5);

    // 18446744073709551615 is the largest unsigned 64-bit number and does not fit the signed size.
    // 12.5 is refused, not rounded, and the last object lacks its closing brace.
    const char* unreadable[] = {
        R"({"linux":{"Version":1.9}})",
        R"({"linux":{"File":["a"]}})",
        R"({"linux":{"Sha256":true}})",
        R"({"linux":{"Size":"12"}})",
        R"({"linux":{"Size":12.5}})",
        R"({"linux":{"Size":18446744073709551615}})",
        R"({"linux":"1.9"})",
        R"(["linux"])",
        R"(not json)",
        R"({"linux":{"Version":"1.9"})",
        "",
    };
    for (const char* body : unreadable) EXPECT_FALSE(readManifest(body).has_value()) << body;
}

// Two dots are refused only as part of a path: "../vantrel" fails for its slash, while "..x" is an
// ordinary name. The percent sign is out, so no encoded slash gets through, and so are the two
// UTF-8 bytes of an accented letter.
TEST(UpdateManifest, FileNamesAreOneNameOfSafeCharacters) {
    for (const char* ok : {"vantrel", "Vantrel-1.9_x86.64", "a", "..x"}) EXPECT_TRUE(validFileName(ok)) << ok;
    for (const char* bad : {"", "a/b", "../vantrel", "a b", "a\\b", "vantrel?x=1", "v%2F", "\xc3\xa9"})
        EXPECT_FALSE(validFileName(bad)) << bad;
}

// Of 1000 bytes, 50 is the first to reach 0.05. 60 and 99 are less than 0.05 further on, 100 gives
// 0.1, and 999 adds only 0.009 to 0.99. The whole is exempt from the minimum step and is reported
// each time it is reached, hence 1.0 twice.
TEST(UpdateProgress, StepsOfAtLeastFivePercentAndTheWhole) {
    progressSteps steps(1000);
    std::vector<double> sent;
    for (std::int64_t received : {10, 49, 50, 60, 99, 100, 500, 990, 999, 1000, 1000})
        if (auto f = steps.after(received)) sent.push_back(*f);
    EXPECT_EQ(sent, (std::vector<double>{0.05, 0.1, 0.5, 0.99, 1.0, 1.0}));
    // With a total of zero or less there is nothing to take a share of, so no step comes out.
    EXPECT_FALSE(progressSteps(0).after(100).has_value());
    EXPECT_FALSE(progressSteps(-1).after(100).has_value());
    // More than expected is capped at the whole.
    EXPECT_EQ(progressSteps(10).after(30), 1.0);
}

}  // namespace
}  // namespace vantrel::update
