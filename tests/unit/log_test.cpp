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
