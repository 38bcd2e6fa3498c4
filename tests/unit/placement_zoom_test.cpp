// The page's zoom kept in "window.json" beside the placement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/placement.h"

using namespace vantrel;

namespace {

// The edges are the same in all the cases, so the zoom member alone decides the outcome, and a
// text that fails is named by the trace.
TEST(PlacementZoom, ReadToleratesAMissingOrBadZoom) {
    struct zoomCase {
        std::string text;
        double zoom;
    };
    const std::string edges = R"("Left":10,"Top":20,"Right":1290,"Bottom":820,"Maximized":false)";
    // A zoom that is absent, not a number or outside 0.3 to 3 reads as 1.0. One inside the range
    // but between steps goes to the nearest: 1.26 is 0.01 from 1.25 and 0.24 from 1.5.
    const std::vector<zoomCase> cases = {
        {"{" + edges + "}", 1.0},  // written before the zoom was kept
        {"{" + edges + R"(,"Zoom":1.25})", 1.25},
        {"{" + edges + R"(,"zoom":0.3})", 0.3},  // any letter case
        {"{" + edges + R"(,"Zoom":0.67})", 0.67},
        {"{" + edges + R"(,"Zoom":1.26})", 1.25},  // the nearest step
        {"{" + edges + R"(,"Zoom":3})", 3.0},
        {"{" + edges + R"(,"Zoom":null})", 1.0},
        {"{" + edges + R"(,"Zoom":"2"})", 1.0},
        {"{" + edges + R"(,"Zoom":true})", 1.0},
        {"{" + edges + R"(,"Zoom":0})", 1.0},
        {"{" + edges + R"(,"Zoom":-1.5})", 1.0},
        {"{" + edges + R"(,"Zoom":3.5})", 1.0},
        {"{" + edges + R"(,"Zoom":1e308})", 1.0},
        {"{" + edges + R"(,"Zoom":[1.5]})", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decodePlacement(c.text);
        // A bad zoom never costs the placement.
        ASSERT_TRUE(decoded);
        // An edge is checked as well, so that a decoder falling back to a default placement on a
        // bad zoom would not pass.
        EXPECT_EQ(decoded->Right, 1290);
        EXPECT_DOUBLE_EQ(decoded->Zoom, c.zoom);
    }
}

TEST(PlacementZoom, WrittenOnlyWhenThePageIsZoomed) {
    // Zoom and Scale keep their defaults here: Scale is written as 1 all the same, while Zoom is
    // left out.
    placement p{10, 20, 1290, 820, false};
    EXPECT_EQ(encodePlacement(p), R"({"Left":10,"Top":20,"Right":1290,"Bottom":820,"Maximized":false,"Scale":1})");
    p.Zoom = 1.5;
    EXPECT_EQ(encodePlacement(p), R"({"Left":10,"Top":20,"Right":1290,"Bottom":820,"Maximized":false,"Scale":1,"Zoom":1.5})");
    p.Zoom = 0.67;
    const auto back = decodePlacement(encodePlacement(p));
    ASSERT_TRUE(back);
    EXPECT_DOUBLE_EQ(back->Zoom, 0.67);
}

// The zoom is the file's: the placements kept for other display scales do not carry it.
TEST(PlacementZoom, OnlyTheLastPlacementCarriesTheZoom) {
    placement atOne{10, 20, 1290, 820, false};
    atOne.Zoom = 1.5;
    placement atTwo{0, 0, 719, 437, false};
    // This zoom differs from the first placement's, so it would show up if it were written. The
    // first element becomes the outer object, the second goes into "OtherScales".
    atTwo.Scale = 2;
    atTwo.Zoom = 2.0;
    EXPECT_EQ(encodePlacements({atOne, atTwo}),
              R"({"Left":10,"Top":20,"Right":1290,"Bottom":820,"Maximized":false,"Scale":1,"Zoom":1.5,)"
              R"("OtherScales":[{"Left":0,"Top":0,"Right":719,"Bottom":437,"Maximized":false,"Scale":2}]})");
}

}  // namespace
