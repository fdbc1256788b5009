#include <gtest/gtest.h>

#include <vector>

#include "overlay/ScreenCoverage.h"

namespace corvane {
namespace {

// Every pixel of the screen lies in at least one numbered display, and the extra displays lie
// within the screen without overlapping a monitor or each other.
void expectCovered(const Rect& root, const std::vector<DisplayInfo>& displays) {
    std::vector<int> hits(std::size_t(root.width * root.height), 0);
    for (const DisplayInfo& d : displays) {
        if (!d.number) continue;
        const bool extra = *d.number >= kUncoveredAreaNumber;
        for (int y = int(d.frame.minY()); y < int(d.frame.maxY()); ++y) {
            for (int x = int(d.frame.minX()); x < int(d.frame.maxX()); ++x) {
                const bool inside = x >= 0 && y >= 0 && x < root.width && y < root.height;
                if (extra) {
                    ASSERT_TRUE(inside) << "extra area outside the screen at " << x << "," << y;
                    ASSERT_EQ(hits[std::size_t(y * root.width + x)], 0) << "extra area overlaps at " << x << "," << y;
                }
                if (inside) ++hits[std::size_t(y * root.width + x)];
            }
        }
    }
    for (int y = 0; y < root.height; ++y) {
        for (int x = 0; x < root.width; ++x) ASSERT_GT(hits[std::size_t(y * root.width + x)], 0) << x << "," << y;
    }
}

int extraAreas(const std::vector<DisplayInfo>& displays) {
    int n = 0;
    for (const DisplayInfo& d : displays) n += d.number && *d.number >= kUncoveredAreaNumber;
    return n;
}

TEST(ScreenCoverage, PartsNoMonitorShowsGetTheirOwnAreas) {
    // Screens scaled down 10× from real layouts, so every pixel can be checked.
    const Rect root{0, 0, 192, 108};
    struct Case {
        const char* name;
        std::vector<DisplayInfo> monitors;
        int extra;  // how many areas make up the rest
    };
    const std::vector<Case> cases = {
        {"two monitors side by side", {{1, {0, 0, 96, 108}}, {2, {96, 0, 96, 108}}}, 0},
        {"one small monitor in the middle", {{1, {108, 70, 20, 10}}}, 4},
        {"a monitor deleted, its half bare", {{2, {96, 0, 96, 108}}}, 1},
        {"mirrored, overlapping monitors", {{1, {0, 0, 120, 108}}, {2, {60, 0, 132, 108}}}, 0},
        {"a monitor reaching past the screen", {{1, {-20, -10, 100, 200}}}, 1},
        {"a monitor wholly off the screen", {{1, {300, 300, 50, 50}}}, 1},
        {"a monitor without a number covers nothing", {{std::nullopt, {0, 0, 192, 108}}}, 1},
        {"monitors leaving an L-shaped gap", {{1, {0, 0, 96, 54}}, {2, {96, 0, 96, 108}}}, 1},
        {"four corners, a cross left bare",
         {{1, {0, 0, 90, 50}}, {2, {100, 0, 92, 50}}, {3, {0, 60, 90, 48}}, {4, {100, 60, 92, 48}}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto displays = coverWholeScreen(root, c.monitors);
        ASSERT_GE(displays.size(), c.monitors.size());
        for (std::size_t i = 0; i < c.monitors.size(); ++i) {
            EXPECT_EQ(displays[i].number, c.monitors[i].number) << "the monitors come first, as listed";
            EXPECT_EQ(displays[i].frame, c.monitors[i].frame);
        }
        expectCovered(root, displays);
        EXPECT_EQ(extraAreas(displays), c.extra);
    }
}

TEST(ScreenCoverage, ExtraAreasKeepTheirNumbersWhileTheLayoutStays) {
    const Rect root{0, 0, 1920, 1080};
    const std::vector<DisplayInfo> tiny{{7, {1080, 700, 200, 100}}};
    const auto first = coverWholeScreen(root, tiny);
    const auto again = coverWholeScreen(root, tiny);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].number, again[i].number);
        EXPECT_EQ(first[i].frame, again[i].frame);
    }
    // Top band first, then the sides of the small monitor, then the bottom band.
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[1].frame, (Rect{0, 0, 1920, 700}));
    EXPECT_EQ(first[4].frame, (Rect{0, 800, 1920, 280}));
    EXPECT_EQ(*first[1].number, kUncoveredAreaNumber);
}

}  // namespace
}  // namespace corvane
