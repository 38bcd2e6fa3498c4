#include "main/placement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
           a.Maximized == b.Maximized && a.Scale == b.Scale;
}

bool same(const placements& a, const placements& b) {
    return std::ranges::equal(a, b, [](const placement& x, const placement& y) { return same(x, y); });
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

// The page's zoom is kept beside the placement and read on its own.
TEST_F(PlacementFile, ZoomIsReadEvenWhenThePlacementIsNotUsable) {
    EXPECT_DOUBLE_EQ(loadZoom(file), 1.0);                             // no file
    write(R"({"Left":0,"Top":0,"Right":100,"Bottom":100,"Zoom":2})");  // too small to place
    EXPECT_FALSE(loadPlacements(file));
    EXPECT_DOUBLE_EQ(loadZoom(file), 2.0);
    write(R"({"Left":"x","Zoom":1.75})");  // not a placement at all
    EXPECT_DOUBLE_EQ(loadZoom(file), 1.75);
    write("[1.5]");
    EXPECT_DOUBLE_EQ(loadZoom(file), 1.0);
    write("{\"Zoom\":");
    EXPECT_DOUBLE_EQ(loadZoom(file), 1.0);
}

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
        // The scale: absent or null is 1, anything but an integer from 1 to 16 is 0.
        {R"({"Right":640,"Scale":2})", placement{0, 0, 640, 0, false, 2}},
        {R"({"Right":640,"scale":16})", placement{0, 0, 640, 0, false, 16}},
        {R"({"Right":640,"Scale":null})", placement{0, 0, 640, 0, false, 1}},
        {R"({"Right":640,"Scale":17})", placement{0, 0, 640, 0, false, 0}},
        {R"({"Right":640,"Scale":0})", placement{0, 0, 640, 0, false, 0}},
        {R"({"Right":640,"Scale":1.5})", placement{0, 0, 640, 0, false, 0}},
        {R"({"Right":640,"Scale":"2"})", placement{0, 0, 640, 0, false, 0}},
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
              R"({"Left":-8,"Top":0,"Right":1280,"Bottom":800,"Maximized":false,"Scale":1})");
    const placement extreme{-2147483648, -1, 2147483647, 5, true, 2};
    EXPECT_EQ(encodePlacement(extreme),
              R"({"Left":-2147483648,"Top":-1,"Right":2147483647,"Bottom":5,"Maximized":true,"Scale":2})");
    const auto back = decodePlacement(encodePlacement(extreme));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(*back, extreme));
}

TEST(Placement, DecodesThePlacementsOfOtherScales) {
    struct decodeCase {
        std::string text;
        std::optional<placements> expected;
    };
    const placement one{300, 150, 1300, 850, false, 1};
    const placement two{0, 0, 719, 437, true, 2};
    const std::vector<decodeCase> cases = {
        // A file without scales, as earlier versions wrote it: one placement at scale 1.
        {R"({"Left":300,"Top":150,"Right":1300,"Bottom":850,"Maximized":false})", placements{one}},
        {R"({"Left":0,"Top":0,"Right":719,"Bottom":437,"Maximized":true,"Scale":2,)"
         R"("OtherScales":[{"Left":300,"Top":150,"Right":1300,"Bottom":850,"Maximized":false,"Scale":1}]})",
         placements{two, one}},
        // An unusable scale of the last placement counts as 1.
        {R"({"Right":100,"Scale":"two"})", placements{placement{0, 0, 100, 0, false, 1}}},
        // Members of OtherScales that are no placement, have no usable scale or
        // repeat one are dropped; the rest of the file still counts.
        {R"({"Left":0,"Top":0,"Right":719,"Bottom":437,"Maximized":true,"Scale":2,"otherscales":[)"
         R"(7,null,{"Left":"x","Scale":3},{"Right":9,"Scale":0},{"Right":9,"Scale":2},)"
         R"({"Left":300,"Top":150,"Right":1300,"Bottom":850},{"Right":5,"Scale":1}]})",
         placements{two, one}},
        {R"({"Right":9,"Scale":2,"OtherScales":{"Right":5}})", placements{placement{0, 0, 9, 0, false, 2}}},
        {R"({"Right":9,"Scale":2,"OtherScales":"none"})", placements{placement{0, 0, 9, 0, false, 2}}},
        // The last placement decides whether the file counts at all.
        {R"({"Left":"x","OtherScales":[{"Right":5}]})", std::nullopt},
        {R"([{"Right":5}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decodePlacements(c.text);
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            EXPECT_TRUE(same(*decoded, *c.expected)) << encodePlacements(*decoded);
        }
    }

    // At most eight placements, one per scale.
    std::string text = R"({"Right":1,"Scale":1,"OtherScales":[)";
    for (int scale = 2; scale <= 16; ++scale) {
        if (scale > 2) text += ',';
        text += encodePlacement(placement{0, 0, scale, 0, false, scale});
    }
    const auto many = decodePlacements(text + "]}");
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), maxPlacements);
    EXPECT_EQ(many->back().Scale, 8);
}

TEST(Placement, EachScaleKeepsItsOwnPlacement) {
    // A window left at 1000 by 700 at one scale; a start at the other scale, where
    // the window manager made it smaller; then a start at the first scale again.
    const placement wide{300, 150, 1300, 850, false, 1};
    const placement forced{0, 0, 719, 437, false, 2};
    struct order {
        placement first, second;
    };
    for (const auto& o : {order{wide, forced}, order{placement{300, 200, 1200, 800, false, 2}, wide}}) {
        SCOPED_TRACE(encodePlacement(o.first));
        const auto saved = remember(remember({}, o.first), o.second);
        ASSERT_EQ(saved.size(), 2u);
        EXPECT_TRUE(same(*placementFor(saved, o.first.Scale), o.first));
        EXPECT_TRUE(same(*placementFor(saved, o.second.Scale), o.second));
        // A scale without one of its own opens as the window was last closed.
        EXPECT_TRUE(same(*placementFor(saved, 3), o.second));
        // Through the file, as the next start reads it.
        const auto back = decodePlacements(encodePlacements(saved));
        ASSERT_TRUE(back);
        EXPECT_TRUE(same(*back, saved));
    }

    // A new placement replaces the one of its scale and comes first.
    const placement moved{40, 30, 1040, 730, true, 1};
    const auto again = remember(remember(remember({}, wide), forced), moved);
    EXPECT_TRUE(same(again, placements{moved, forced}));
    EXPECT_FALSE(placementFor({}, 1));

    placements full;
    for (int scale = 1; scale <= 9; ++scale) full = remember(full, placement{0, 0, 300, 200, false, scale});
    ASSERT_EQ(full.size(), maxPlacements);
    EXPECT_EQ(full.front().Scale, 9);
    EXPECT_EQ(full.back().Scale, 2);  // the oldest went
}

TEST_F(PlacementFile, LoadRejectsMissingAndTooSmallWindows) {
    EXPECT_FALSE(loadPlacements(file));  // no file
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
        const auto loaded = loadPlacements(file);
        ASSERT_EQ(loaded.has_value(), c.kept);
        if (loaded) {
            EXPECT_TRUE(same(*loaded, placements{c.p}));
        }
    }
    // A placement too small is dropped, the others of the file stay.
    const placement two{0, 0, 719, 437, false, 2};
    write(encodePlacements({placement{100, 100, 299, 250, false, 1}, two}));
    const auto rest = loadPlacements(file);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(same(*rest, placements{two}));

    write(R"({"Left":"wide","Right":900,"Bottom":700})");
    EXPECT_FALSE(loadPlacements(file));
    fs::create_directory(dir / "folder.json");
    EXPECT_FALSE(loadPlacements(dir / "folder.json"));
}

TEST_F(PlacementFile, SaveReplacesTheWholeFile) {
    write(std::string(4096, ' ') + R"({"Left":1})");  // longer than what replaces it
    const placements p{{40, 30, 1320, 830, true, 2}, {300, 150, 1300, 850, false, 1}};
    ASSERT_TRUE(savePlacements(file, p));
    EXPECT_EQ(read(),
              R"({"Left":40,"Top":30,"Right":1320,"Bottom":830,"Maximized":true,"Scale":2,)"
              R"("OtherScales":[{"Left":300,"Top":150,"Right":1300,"Bottom":850,"Maximized":false,"Scale":1}]})");
    const auto loaded = loadPlacements(file);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(same(*loaded, p));
    // Only window.json is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"window.json"});

    const auto failed = savePlacements(dir / "missing" / "window.json", p);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("missing"), std::string::npos) << failed.error().text;
}
