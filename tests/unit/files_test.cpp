// The file access of this system, files_posix.cpp on Linux and files_windows.cpp
// on Windows (run under Wine): the same cases against each.
#include "base/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

// A name in UTF-8, as a failure's text carries it.
std::string utf8(const fs::path& p) {
    const auto s = p.u8string();
    return {s.begin(), s.end()};
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vantrel-files-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Read with the standard library, not the code under test.
    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void put(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(utf8(e.path().filename()));
        return out;
    }

    fs::path dir;
};

TEST_F(Files, ReplaceWritesTheWholeFileAndLeavesNoTemporary) {
    struct replaceCase {
        const char* what;
        std::optional<std::string> before;
        std::string bytes;
    };
    const std::string binary("line\r\nnul\0end\n\xff\xfe", 17);
    const std::vector<replaceCase> cases = {
        {"new file", std::nullopt, "{\"Left\":1}"},
        {"shorter over longer", std::string(5000, 'x'), "short"},
        {"empty", "old", ""},
        {"bytes kept as they are", "old", binary},
        {"larger than one write", "old", std::string(3 << 20, 'b')},
    };
    const fs::path file = dir / "window.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        if (c.before) put(file, *c.before);
        const auto written = files::replace(file, c.bytes);
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_TRUE(contents(file) == c.bytes);
        const auto read = files::read(file);
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_TRUE(*read == c.bytes);
        EXPECT_EQ(names(), std::vector<std::string>{"window.json"});
    }
}

TEST_F(Files, FailuresAreValuesThatNameTheFile) {
    fs::create_directories(dir / "folder");
    put(dir / "kept", "kept");

    // Reading: nothing there, a folder.
    for (const fs::path& file : {dir / "missing.json", dir / "no-folder" / "x.json", dir / "folder"}) {
        SCOPED_TRACE(utf8(file));
        const auto r = files::read(file);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text.find(utf8(file) + ": "), std::string::npos) << r.error().text;
    }

    // Replacing: in a folder that does not exist, over a folder. Nothing is left
    // behind and the folder stays.
    const auto noFolder = files::replace(dir / "no-folder" / "x.json", "x");
    ASSERT_FALSE(noFolder);
    EXPECT_NE(noFolder.error().text.find(utf8(dir / "no-folder" / "x.json.tmp")), std::string::npos)
        << noFolder.error().text;
    const auto overFolder = files::replace(dir / "folder", "x");
    ASSERT_FALSE(overFolder);
    EXPECT_NE(overFolder.error().text.find(utf8(dir / "folder")), std::string::npos) << overFolder.error().text;
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    auto left = names();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"folder", "kept"}));
}

TEST_F(Files, NamesBeyondAscii) {
    const fs::path folder = dir / fs::path(u8"Grüße 日本 ✓");
    fs::create_directories(folder);
    const fs::path file = folder / fs::path(u8"plätze €.json");

    ASSERT_TRUE(files::replace(file, "first"));
    ASSERT_TRUE(files::replace(file, "second"));  // over the first: the rename
    EXPECT_EQ(contents(file), "second");
    const auto read = files::read(file);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, "second");

    const auto log = files::appendingFile::create(folder / fs::path(u8"журнал.txt"));
    ASSERT_TRUE(log) << log.error().text;
    log->write("one\n");
    EXPECT_EQ(contents(folder / fs::path(u8"журнал.txt")), "one\n");

    // A failure carries the name in UTF-8.
    const fs::path missing = folder / fs::path(u8"fehlt ä.json");
    const auto r = files::read(missing);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(utf8(missing)), std::string::npos) << r.error().text;
}

TEST_F(Files, HeldOpenByAnotherHandle) {
    const fs::path file = dir / "window.json";
    put(file, "old content");
    {
        std::ifstream reader(file, std::ios::binary);
        ASSERT_TRUE(reader);
        const auto replaced = files::replace(file, "new");
#ifdef _WIN32
        // The reader did not share deletion, so the name cannot move to the new
        // file: a failure, the old content whole.
        ASSERT_FALSE(replaced);
        EXPECT_NE(replaced.error().text.find(utf8(file)), std::string::npos) << replaced.error().text;
        EXPECT_EQ(contents(file), "old content");
#else
        // The name moves to the new file; the reader keeps reading the old one.
        ASSERT_TRUE(replaced) << replaced.error().text;
        EXPECT_EQ(contents(file), "new");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old content");
#endif
        EXPECT_EQ(names(), std::vector<std::string>{"window.json"});  // no temporary left
    }

    // A file another handle appends to (the log while it runs) reads whole, and
    // every write lands at its end as it is then, even after another handle emptied it.
    const fs::path logFile = dir / "log.txt";
    put(logFile, "stale content of an earlier run\n");
    const auto log = files::appendingFile::create(logFile);
    ASSERT_TRUE(log) << log.error().text;
    EXPECT_EQ(contents(logFile), "");
    log->write("first\n");
    log->write("second\n");
    const auto whole = files::read(logFile);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(*whole, "first\nsecond\n");
    put(logFile, "");
    log->write("after\n");
    EXPECT_EQ(contents(logFile), "after\n");
}

}  // namespace
