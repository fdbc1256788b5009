/*
 * Checks how the backdrop view mixes four pictures, from the sharp capture to the heaviest blur,
 * with darkened corners and a shaded top. One number drives the mix: progress 0 shows only the
 * capture, progress 1 the heavy level under full darkening. The mapping is tested first as a pure
 * function, then a view on an X display is given levels, animated and grabbed. The last test looks
 * at the shield panel before it has any levels.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "X11TestSupport.h"
#include "overlay/BackdropView.h"
#include "overlay/ShieldPanel.h"

namespace corvane {
namespace {

using Opacities = BackdropView::Opacities;

// Four flat pictures, lightest level first. Giving each its own colour lets one pixel tell which
// level is being drawn.
BackdropLevels levelsOf(QColor a, QColor b, QColor c, QColor d) {
    BackdropLevels levels;
    for (QColor color : {a, b, c, d}) {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(color);
        levels.images.push_back(image);
    }
    return levels;
}

TEST(BackdropOpacitiesTest, ProgressSetsEachLayer) {
    struct Case {
        double p;
        Opacities expected;
    };
    // The expected levels fade in one after another, each over a third of the way, while the
    // darkening follows progress directly. At 1/6 the second level is half in (1/6 * 3 = 0.5); at
    // 0.5 it is full and the third is half in (0.5 * 3 - 1 = 0.5).
    for (const Case& c : {Case{0, {{1, 0, 0, 0}, 0, 0}}, Case{0.5, {{1, 1, 0.5, 0}, 0.5, 0.5}},
                          Case{1, {{1, 1, 1, 1}, 1, 1}}, Case{1.0 / 6, {{1, 0.5, 0, 0}, 1.0 / 6, 1.0 / 6}}}) {
        const Opacities o = BackdropView::opacities(c.p);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(o.levels[i], c.expected.levels[i], 1e-9) << c.p << " level " << i;
        EXPECT_DOUBLE_EQ(o.corners, c.expected.corners);
        EXPECT_DOUBLE_EQ(o.topShade, c.expected.topShade);
    }
}

class BackdropViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A widget cannot be created without an application, so a null one has to stop the set-up
        // here.
        ASSERT_NE(testing::x11App(), nullptr);
        owned = std::make_unique<BackdropView>();
        owned->resize(64, 48);
        owned->show();
    }
    std::unique_ptr<BackdropView> owned;
    BackdropView& view() { return *owned; }
};

TEST_F(BackdropViewTest, StartsEmptyAtFullProgress) {
    EXPECT_FALSE(view().holdsCapture());
    // Progress starts at 1, so levels that arrive later appear fully blurred without an animation.
    EXPECT_EQ(view().progress(), 1);
    for (const QImage& image : view().levelImages()) EXPECT_TRUE(image.isNull());
}

TEST_F(BackdropViewTest, CrossfadesOnlyFromHeldImagesToNewOnes) {
    // The `true` asks for a crossfade, but the view holds no images yet, so the new ones appear at
    // once.
    view().setLevels(levelsOf(Qt::red, Qt::green, Qt::blue, Qt::yellow), true);
    EXPECT_FALSE(view().isCrossfading()) << "nothing to fade from";
    EXPECT_TRUE(view().holdsCapture());
    EXPECT_EQ(view().levelImages()[3].pixelColor(0, 0), QColor(Qt::yellow));

    view().setLevels(levelsOf(Qt::black, Qt::black, Qt::black, Qt::white), true);
    EXPECT_TRUE(view().isCrossfading());
    // levelImages() returns the new pictures as soon as they are set, even though the fade on
    // screen is still running.
    EXPECT_EQ(view().levelImages()[3].pixelColor(0, 0), QColor(Qt::white));

    view().setLevels(std::nullopt, true);
    EXPECT_FALSE(view().isCrossfading()) << "clearing is never animated";
    EXPECT_FALSE(view().holdsCapture());
    for (const QImage& image : view().levelImages()) EXPECT_TRUE(image.isNull());
    EXPECT_EQ(view().progress(), 1);
}

TEST_F(BackdropViewTest, BlurAnimationsRestWhereTheyEnd) {
    view().setLevels(levelsOf(Qt::red, Qt::green, Qt::blue, Qt::yellow), false);
    view().animateBlur(false, 0.25);
    // Two states are kept apart: the model opacities jump to the target when the animation begins,
    // and the presented ones travel there from the other end.
    EXPECT_EQ(view().modelOpacities(), BackdropView::opacities(0));
    EXPECT_TRUE(view().isAnimatingBlur());
    EXPECT_EQ(view().presentedOpacities(), BackdropView::opacities(1)) << "out starts fully blurred";

    // Called while the outward animation is running. The new one replaces it and starts from
    // progress 0, not from where the old one had got to.
    view().animateBlur(true, 0.35);
    EXPECT_EQ(view().modelOpacities(), BackdropView::opacities(1));
    EXPECT_EQ(view().presentedOpacities(), BackdropView::opacities(0)) << "in starts from the sharp capture";
    view().animateBlur(true, 0.001);
    ASSERT_TRUE(testing::waitUntil([&] { return !view().isAnimatingBlur(); }));
    EXPECT_EQ(view().presentedOpacities(), BackdropView::opacities(1));

    // New levels come in at full progress.
    view().animateBlur(false, 0.01);
    // The outward animation may still be running or may have ended at 0; either way new levels put
    // progress back to 1.
    view().setLevels(levelsOf(Qt::red, Qt::green, Qt::blue, Qt::yellow), false);
    EXPECT_EQ(view().progress(), 1);
}

TEST_F(BackdropViewTest, DrawsTheHeavyLevelUnderVignetteAndShadeAtFullProgress) {
    view().resize(200, 200);
    view().setLevels(levelsOf(Qt::red, Qt::green, Qt::blue, QColor(200, 200, 200)), false);
    const QImage full = view().grab().toImage();
    EXPECT_EQ(full.pixelColor(100, 150), QColor(200, 200, 200)) << "centre below the shade: the heavy level";
    EXPECT_LT(full.pixelColor(100, 2).red(), 200) << "the top is shaded";
    // Half of the level's 200 would be 100; the limit of 110 leaves room for rounding and for the
    // exact shape of the vignette.
    EXPECT_LT(full.pixelColor(199, 199).red(), 110) << "the corners are darkened to about half";

    view().animateBlur(false, 0.001);
    ASSERT_TRUE(testing::waitUntil([&] { return !view().isAnimatingBlur(); }));
    const QImage sharp = view().grab().toImage();
    // The same corner and top edge that were darkened above now show the pure red of the first
    // level.
    EXPECT_EQ(sharp.pixelColor(199, 199), QColor(Qt::red)) << "progress 0: only the capture, no vignette";
    EXPECT_EQ(sharp.pixelColor(100, 2), QColor(Qt::red));
}

TEST_F(BackdropViewTest, PanelIsOpaqueMaterialUntilLevelsArriveAndDimsOnTop) {
    ShieldPanel panel(Rect{0, 0, 120, 80}, {});
    panel.setDimming(0);
    EXPECT_TRUE(panel.isBackdropHidden());
    // No levels have been set, so the panel's own material shows, and with no dimming its colour
    // must come through unchanged.
    EXPECT_EQ(panel.grab().toImage().pixelColor(60, 60), ShieldPanel::kMaterial);
    panel.setDimming(1.0);
    EXPECT_EQ(panel.grab().toImage().pixelColor(60, 60), QColor(Qt::black));
    // grab() renders the panel without showing it, so it has its geometry and can be painted while
    // it is still not on the screen.
    EXPECT_FALSE(panel.isOrderedIn());
    EXPECT_EQ(panel.geometry(), QRect(0, 0, 120, 80));
    EXPECT_FALSE(panel.testAttribute(Qt::WA_WState_Visible));
}

}  // namespace
}  // namespace corvane
