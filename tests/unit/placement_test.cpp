#include "main/placement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

bool same(const placement& a, const placement& b) {
    return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom &&
           a.Maximized == b.Maximized;
}

class PlacementFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vantrel-placement-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "window.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir, file;
};

}  // namespace

TEST(Placement, DecodesWindowJson) {
    struct decodeCase {
        std::string text;
        std::optional<placement> expected;
    };
    const placement full{10, 20, 1290, 820, true};
    const std::vector<decodeCase> cases = {
        {R"({"Left":10,"Top":20,"Right":1290,"Bottom":820,"Maximized":true})", full},
        {R"({"left":10,"TOP":20,"rIGHT":1290,"bottom":820,"maximized":true})", full},
        {R"({ "Bottom": 820, "Right": 1290, "Top": 20, "Left": 10, "Maximized": true, "Other": "x" })", full},
        {R"({"Left":null,"Top":null,"Right":null,"Bottom":null,"Maximized":null})", placement{}},
        {R"({})", placement{}},
        {R"({"Right":640})", placement{0, 0, 640, 0, false}},
        {R"({"Left":1,"Left":-7})", placement{-7, 0, 0, 0, false}},
        {R"({"Left":-2147483648,"Right":2147483647})", placement{-2147483648, 0, 2147483647, 0, false}},
        {R"({"Left":-0})", placement{}},
        // Not a 32-bit integer, or not a boolean: the whole file counts as absent.
        {R"({"Left":"10","Top":20,"Right":1290,"Bottom":820})", std::nullopt},
        {R"({"Left":10.5})", std::nullopt},
        {R"({"Left":10.0})", std::nullopt},
        {R"({"Left":1e2})", std::nullopt},
        {R"({"Left":2147483648})", std::nullopt},
        {R"({"Left":-2147483649})", std::nullopt},
        {R"({"Left":18446744073709551616})", std::nullopt},
        {R"({"Left":[1]})", std::nullopt},
        {R"({"Left":{}})", std::nullopt},
        {R"({"Left":true})", std::nullopt},
        {R"({"Maximized":1})", std::nullopt},
        {R"({"Maximized":"true"})", std::nullopt},
        {R"({"Left":10,"LEFT":"x"})", std::nullopt},
        {R"([10,20,1290,820,true])", std::nullopt},
        {R"("window")", std::nullopt},
        {R"({"Left":10)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decodePlacement(c.text);
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            EXPECT_TRUE(same(*decoded, *c.expected));
        }
    }
}

TEST(Placement, EncodesCompactInFieldOrder) {
    EXPECT_EQ(encodePlacement(placement{-8, 0, 1280, 800, false}),
              R"({"Left":-8,"Top":0,"Right":1280,"Bottom":800,"Maximized":false})");
    const placement extreme{-2147483648, -1, 2147483647, 5, true};
    EXPECT_EQ(encodePlacement(extreme),
              R"({"Left":-2147483648,"Top":-1,"Right":2147483647,"Bottom":5,"Maximized":true})");
    const auto back = decodePlacement(encodePlacement(extreme));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(*back, extreme));
}

TEST_F(PlacementFile, LoadRejectsMissingAndTooSmallWindows) {
    EXPECT_FALSE(loadPlacement(file));  // no file
    struct sizeCase {
        placement p;
        bool kept;
    };
    const std::vector<sizeCase> cases = {
        {{100, 100, 300, 250, false}, true},    // 200 by 150
        {{100, 100, 299, 250, false}, false},   // 199 wide
        {{100, 100, 300, 249, false}, false},   // 149 high
        {{300, 250, 100, 100, false}, false},   // edges swapped
        {{-2147483648, -2147483648, 2147483647, 2147483647, true}, true},  // no overflow
        {{2147483647, 2147483647, -2147483648, -2147483648, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(encodePlacement(c.p));
        write(encodePlacement(c.p));
        const auto loaded = loadPlacement(file);
        ASSERT_EQ(loaded.has_value(), c.kept);
        if (loaded) {
            EXPECT_TRUE(same(*loaded, c.p));
        }
    }
    write(R"({"Left":"wide","Right":900,"Bottom":700})");
    EXPECT_FALSE(loadPlacement(file));
    fs::create_directory(dir / "folder.json");
    EXPECT_FALSE(loadPlacement(dir / "folder.json"));
}

TEST_F(PlacementFile, SaveReplacesTheWholeFile) {
    write(std::string(4096, ' ') + R"({"Left":1})");  // longer than what replaces it
    const placement p{40, 30, 1320, 830, true};
    ASSERT_TRUE(savePlacement(file, p));
    EXPECT_EQ(read(), encodePlacement(p));
    const auto loaded = loadPlacement(file);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(same(*loaded, p));
    // Only window.json is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"window.json"});

    const auto failed = savePlacement(dir / "missing" / "window.json", p);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("missing"), std::string::npos) << failed.error().text;
}
