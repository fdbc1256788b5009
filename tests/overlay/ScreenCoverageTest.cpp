/*
 * Checks the geometry behind covering the whole screen: splitting off the parts no monitor shows,
 * mapping screen rectangles to quarter-size capture pixels, and keeping an earlier picture to fill
 * in what cannot be read now. Coverage is verified pixel by pixel on a small screen. For the kept
 * picture, test images carry their screen position in their colours, so a misplaced pixel shows up
 * as a wrong colour.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QRegion>
#include <vector>

#include "overlay/BackdropLevels.h"
#include "overlay/ScreenBackdrop.h"
#include "overlay/ScreenCoverage.h"

namespace corvane {
namespace {

// Every pixel of the screen lies in at least one numbered display, and the extra displays lie
// within the screen without overlapping a monitor or each other.
void expectCovered(const Rect& root, const std::vector<DisplayInfo>& displays) {
    // Holds how many displays cover each pixel, row by row. Monitors may overlap or stick out, so
    // their pixels outside the screen are skipped. An extra area has to find its pixels still at
    // 0, which catches overlaps because the monitors are listed before the extras. ASSERT_ macros
    // return from the function they stand in, hence the void helper.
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
    // The bare rest is cut into horizontal bands, split further where a monitor stands between.
    // For the small monitor at 108,70 that is the band above it, the pieces to its left and right,
    // and the band below: 4. The cross gives 3: the gap between the upper monitors, the full-width
    // strip from y 50 to 60, and the gap between the lower ones. In the case named L-shaped the
    // bare part is one rectangle, 96 by 54 at 0,54.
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
        // Panels are kept by display number, so numbers that changed between two calls on the same
        // layout would replace panels for nothing.
        EXPECT_EQ(first[i].number, again[i].number);
        EXPECT_EQ(first[i].frame, again[i].frame);
    }
    // Top band first, then the sides of the small monitor, then the bottom band.
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[1].frame, (Rect{0, 0, 1920, 700}));
    EXPECT_EQ(first[4].frame, (Rect{0, 800, 1920, 280}));
    EXPECT_EQ(*first[1].number, kUncoveredAreaNumber);
}

// Where a part of the screen lies in a display's quarter-size capture, by the three roundings.
TEST(ScreenCoverage, CaptureRectsOfAPartOfTheScreen) {
    struct Case {
        const char* name;
        Rect frame;
        QRect screen;
        QRect inwards, outwards, middles;
    };
    // In the first case y runs from 250 to 400, which is 62.5 to 100 in capture pixels. Inwards
    // starts at 63, the first pixel wholly inside; Outwards at 62, which is partly inside. Middles
    // takes a pixel whose centre is inside: pixel 62 has its centre at 250, and a start counts as
    // inside. An end does not: in the second case x stops at 30 within the frame, the centre of
    // pixel 7, so the width is 7.
    const std::vector<Case> cases = {
        {"a window in the band above a shrunk monitor",
         {0, 0, 1920, 900},
         {300, 250, 200, 150},
         {75, 63, 50, 37},
         {75, 62, 50, 38},
         {75, 62, 50, 38}},
        {"a window across the edge of the part right of it",
         {1800, 900, 120, 100},
         {1790, 950, 40, 30},
         {0, 13, 7, 7},
         {0, 12, 8, 8},
         {0, 12, 7, 8}},
        {"inside one capture pixel", {0, 0, 400, 400}, {5, 5, 2, 2}, {}, {1, 1, 1, 1}, {1, 1, 1, 1}},
        {"over a pixel's middle", {0, 0, 400, 400}, {9, 1, 2, 2}, {}, {2, 0, 1, 1}, {2, 0, 1, 1}},
        {"beside a pixel's middle", {0, 0, 400, 400}, {8, 0, 1, 1}, {}, {2, 0, 1, 1}, {}},
        {"the whole display",
         {960, 0, 960, 1080},
         {960, 0, 960, 1080},
         {0, 0, 240, 270},
         {0, 0, 240, 270},
         {0, 0, 240, 270}},
        {"another display's part", {960, 0, 960, 1080}, {0, 0, 960, 1080}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QSize size(ScreenBackdrop::captureLength(int(c.frame.width)),
                         ScreenBackdrop::captureLength(int(c.frame.height)));
        auto one = [&](Rounding rounding) {
            const auto rects = captureRects(QRegion(c.screen), c.frame, size, rounding);
            EXPECT_LE(rects.size(), 1u);
            // No rectangle becomes a null QRect, which equals the {} of the cases where nothing
            // remains.
            return rects.empty() ? QRect() : rects.front();
        };
        EXPECT_EQ(one(Rounding::Inwards), c.inwards);
        EXPECT_EQ(one(Rounding::Outwards), c.outwards);
        EXPECT_EQ(one(Rounding::Middles), c.middles);
    }
}

// A capture whose every pixel tells where on the screen its middle lies.
QImage placeCoded(const Rect& frame) {
    const QSize size(ScreenBackdrop::captureLength(int(frame.width)), ScreenBackdrop::captureLength(int(frame.height)));
    QImage image(size, QImage::Format_RGB32);
    for (int v = 0; v < size.height(); ++v) {
        for (int u = 0; u < size.width(); ++u) {
            const double x = frame.x + (u + 0.5) * frame.width / size.width();
            const double y = frame.y + (v + 0.5) * frame.height / size.height();
            // Dividing by 8 fits a 1920 by 1080 screen into colour channels: the highest values
            // are 239 and 134. The first pixel of a monitor at x 960 has its middle at 962 and
            // gets red 120.
            image.setPixel(u, v, qRgb(int(x) / 8, int(y) / 8, 0x80));
        }
    }
    return image;
}

// The screen seen through two monitors, then laid out anew while nothing can be read: every new
// display's picture is the old one's, pixel for pixel in place.
TEST(ScreenCoverage, ThePictureKeptFillsANewLayoutInPlace) {
    const Rect root{0, 0, 1920, 1080};
    ScreenPicture picture;
    picture.resize(QSize(1920, 1080));
    for (const Rect& monitor : {Rect{0, 0, 960, 1080}, Rect{960, 0, 960, 1080}}) {
        picture.keep(monitor, placeCoded(monitor), QRegion());
    }
    const QRegion everything(0, 0, 1920, 1080);
    // The second monitor starts at 1082,701 and has odd sizes, so its edges fall between the
    // quarter-size pixels kept before and the lookup has to round.
    for (const DisplayInfo& display : coverWholeScreen(root, {{7, {1600, 900, 200, 100}}, {8, {1082, 701, 203, 99}}})) {
        SCOPED_TRACE(display.frame.x);
        SCOPED_TRACE(display.frame.y);
        const QImage expected = placeCoded(display.frame);
        QImage filled(expected.size(), QImage::Format_RGB32);
        filled.fill(kShieldMaterial);
        picture.fill(display.frame, filled, everything);
        int off = 0;
        for (int v = 0; v < filled.height(); ++v) {
            for (int u = 0; u < filled.width(); ++u) {
                const QRgb a = filled.pixel(u, v), b = expected.pixel(u, v);
                // A quarter-size picture: a pixel's place is known to within one of its blocks.
                off += std::abs(qRed(a) - qRed(b)) > 1 || std::abs(qGreen(a) - qGreen(b)) > 1 || qBlue(a) != 0x80;
            }
        }
        EXPECT_EQ(off, 0);
    }
}

TEST(ScreenCoverage, ThePictureKeepsOnlyWhatCouldBeReadAndFillsOnlyWhatCouldNot) {
    ScreenPicture picture;
    picture.resize(QSize(1920, 1080));
    const Rect left{0, 0, 960, 1080};
    // Our own window lay over the left half of the left monitor: nothing of it is kept.
    picture.keep(left, placeCoded(left), QRegion(0, 0, 480, 1080));

    const Rect whole{0, 0, 1920, 1080};
    QImage filled(ScreenBackdrop::captureLength(1920), ScreenBackdrop::captureLength(1080), QImage::Format_RGB32);
    filled.fill(kShieldMaterial);
    // The last argument is the part that cannot be read now, here the upper half of the screen, or
    // capture rows 0 to 134. Pixel 180,60 has its middle at 722,242 on the screen: kept earlier
    // and in that region, so it is filled. Pixel 180,200 lies 802 down, outside the region, and
    // 60,60, at 242,242, was under the window.
    picture.fill(whole, filled, QRegion(0, 0, 1920, 540));
    const QImage expected = placeCoded(whole);
    EXPECT_EQ(filled.pixel(60, 60), kShieldMaterial) << "never seen";
    EXPECT_EQ(filled.pixel(180, 60), expected.pixel(180, 60)) << "seen, and unreadable now";
    EXPECT_EQ(filled.pixel(180, 200), kShieldMaterial) << "readable now: left as captured";
    EXPECT_EQ(filled.pixel(300, 60), kShieldMaterial) << "the right monitor was never seen";

    // 722,242 also lies within 1280 by 1024, so the pixel stays untouched because the picture was
    // forgotten, not because it falls outside the new size.
    picture.resize(QSize(1280, 1024));
    QImage after(filled.size(), QImage::Format_RGB32);
    after.fill(kShieldMaterial);
    picture.fill(whole, after, QRegion(0, 0, 1920, 1080));
    EXPECT_EQ(after.pixel(180, 60), kShieldMaterial) << "a screen of another size forgets what it saw";
}

}  // namespace
}  // namespace corvane
