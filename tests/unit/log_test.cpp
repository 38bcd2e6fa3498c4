#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

TEST(Log, LineFormat) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 3;
    t.tm_sec = 9;
    EXPECT_EQ(vantrel::log::format("hello", t), "2026/01/05 07:03:09 hello\n");
    EXPECT_EQ(vantrel::log::format("done\n", t), "2026/01/05 07:03:09 done\n");
    t.tm_hour = 23;
    EXPECT_EQ(vantrel::log::format("", t), "2026/01/05 23:03:09 \n");
}

// A record's text is cut to lineBytes at a character boundary, ended with a mark
// giving its whole length; a text at the limit is kept whole.
TEST(Log, LongTextsAreCutAtACharacterBoundary) {
    using vantrel::log::bounded;
    using vantrel::log::lineBytes;
    struct row {
        std::string name;
        std::string text;
    };
    auto repeat = [](std::string_view unit, std::size_t bytes) {
        std::string out;
        while (out.size() + unit.size() <= bytes) out += unit;
        return out;
    };
    const std::vector<row> rows = {
        {"ascii", std::string(lineBytes + 1, 'a')},
        {"two-byte", repeat("\u00e9", 3 * lineBytes)},
        {"three-byte", repeat("\u20ac", 3 * lineBytes)},
        {"four-byte", repeat("\U0001F600", 3 * lineBytes)},
        {"mixed", std::string("a").append(repeat("\U0001F600\u00e9", 1 << 20))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = bounded(r.text);
        const std::string mark = std::string("\u2026 [cut; ").append(std::to_string(r.text.size())) + " bytes in all]";
        EXPECT_LE(out.size(), lineBytes);
        EXPECT_GT(out.size(), lineBytes - mark.size() - 4);
        ASSERT_TRUE(out.ends_with(mark));
        const std::string kept = out.substr(0, out.size() - mark.size());
        EXPECT_TRUE(r.text.starts_with(kept));
        // The next byte of the text begins a character.
        EXPECT_NE(static_cast<unsigned char>(r.text[kept.size()]) & 0xC0, 0x80);
    }
    EXPECT_EQ(bounded(std::string(lineBytes, 'b')), std::string(lineBytes, 'b'));
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mday = 1;
    EXPECT_EQ(vantrel::log::format(std::string(lineBytes + 100, 'c'), t).size(), 20 + lineBytes + 1);
}

// One run writes at most fileBytes into its file: the record that would pass
// the limit is replaced by one that says so, and nothing follows it. The next
// run's file starts afresh.
TEST(Log, FileStopsAtItsLimitWithOneClosingRecord) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-log-cap-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "log.txt";
    ASSERT_TRUE(vantrel::log::open(file));
    const std::string text(1000, 'x');
    const std::size_t records = vantrel::log::fileBytes / 1000 + 100;
    for (std::size_t i = 0; i < records; ++i) vantrel::log::line(std::to_string(i) + " " + text);
    EXPECT_LE(fs::file_size(file), vantrel::log::fileBytes);
    EXPECT_GT(fs::file_size(file), vantrel::log::fileBytes - 1100);

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GT(lines.size(), 2u);
    const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) x{1000})");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, whole)) << i;
        ASSERT_EQ(m[1].str(), std::to_string(i));
    }
    EXPECT_EQ(lines.back().substr(20), "log: this file reached its limit of " +
                                           std::to_string(vantrel::log::fileBytes) +
                                           " bytes; the rest of this run is not logged");

    ASSERT_TRUE(vantrel::log::open(file));
    vantrel::log::line("next run");
    std::ifstream again(file);
    std::stringstream all;
    all << again.rdbuf();
    EXPECT_EQ(all.str().substr(20), "next run\n");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A start keeps the last run's file as the previous one (replacing an older
// one) and begins an empty file; with no last file, an older previous one stays.
TEST(Log, OpenKeepsThePreviousRun) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-log-old-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "log.txt", previous = dir / "log.old.txt";
    auto content = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    std::ofstream(previous) << "the run before last\n";
    std::ofstream(file) << "the last run\n";
    ASSERT_TRUE(vantrel::log::open(file, previous));
    vantrel::log::line("this run");
    EXPECT_EQ(content(previous), "the last run\n");
    EXPECT_EQ(content(file).substr(20), "this run\n");

    ASSERT_TRUE(vantrel::log::open(dir / "elsewhere.txt"));  // this run's file is closed (Windows removes it only then)
    fs::remove(file);
    ASSERT_TRUE(vantrel::log::open(file, previous));
    EXPECT_EQ(content(previous), "the last run\n");
    EXPECT_EQ(content(file), "");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(Log, ConcurrentWritersLeaveWholeLinesAndReopenTruncates) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-log-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "log.txt";
    {
        std::ofstream old(file);
        old << "stale content from an earlier run\n";
    }
    ASSERT_TRUE(vantrel::log::open(file));

    constexpr int threads = 8, perThread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                vantrel::log::line("writer " + std::to_string(t) + " line " + std::to_string(i) +
                                   " " + std::string(100, 'x'));
        });
    for (auto& th : pool) th.join();

    std::ifstream in(file);
    const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer (\d) line (\d+) x{100})");
    std::set<std::string> seen;
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        seen.insert(m[1].str() + "/" + m[2].str());
        ++count;
    }
    EXPECT_EQ(count, threads * perThread);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));

    // A second start empties the file while this instance keeps writing: its next
    // record lands at the new start of the file, not after a hole of NUL bytes.
    std::ofstream(file, std::ios::trunc).close();
    vantrel::log::line("after");
    std::ifstream again(file);
    std::stringstream all;
    all << again.rdbuf();
    EXPECT_EQ(all.str().find('\0'), std::string::npos);
    EXPECT_NE(all.str().find(" after\n"), std::string::npos);
    EXPECT_LT(all.str().size(), 40u);
    in.close();
    again.close();
    // The log keeps its file open, which on Windows keeps the folder until the process ends.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(Log, OpenFailureIsAValue) {
    auto r = vantrel::log::open("/nonexistent-dir-for-vantrel/log.txt");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("/nonexistent-dir-for-vantrel/log.txt"), std::string::npos);
}
