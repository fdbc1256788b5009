/*
 * Checks where the notch panel sits, what shape it has and which mode it shows, all without a
 * controller. NotchGeometry::current picks a screen and gives the notch size and hover strip;
 * NotchUIState turns that geometry and the measured content size into a shape per mode; notchMode
 * picks the mode. Screen rectangles have y growing upwards, while the painter paths of NotchShape
 * have it growing downwards.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "notch/NotchGeometry.h"
#include "notch/NotchShape.h"
#include "notch/NotchUIState.h"

namespace corvane {
namespace {

const Rect kScreen{0, 0, 1512, 982};
// A built-in display whose camera housing is 185 × 32: the menu-bar areas leave 185 pt between them.
NotchScreen notched(Rect frame = kScreen) {
    // The right area starts at 663.5 + 185 = 848.5 and ends at 1512, so the widths fit only a
    // frame 1512 wide.
    return {frame, 32, Rect{frame.x, frame.maxY() - 32, 663.5, 32}, Rect{frame.x + 848.5, frame.maxY() - 32, 663.5, 32}};
}
NotchScreen plain(Rect frame) { return {frame, 0, std::nullopt, std::nullopt}; }

TEST(NotchGeometryTest, ChoosesTheFirstScreenWithATopInset) {
    const Rect external{-1920, 0, 1920, 1080};
    // The inset screen wins although it is second in the list and index 0 names the other one as
    // main.
    const auto geometry = NotchGeometry::current(false, {plain(external), notched()}, 0);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(*geometry, (NotchGeometry{kScreen, Size{185, 32}, true, false}));
    // The strip is the notch with 8 pt more on each side, 185 + 16 = 201, centred on 1512 / 2 =
    // 756.
    EXPECT_EQ(geometry->hoverRect(), (Rect{756 - 100.5, 950, 201, 32}));
}

TEST(NotchGeometryTest, ScreensWithoutANotchTakeThePrimaryAndAThinStrip) {
    const Rect primary{0, 0, 1280, 720};
    NotchScreen insetOnly = notched(Rect{1280, 0, 1512, 982});
    // The notch width is the gap between the two areas. With one area gone the screen counts as
    // having no notch, although its top inset is still 32.
    insetOnly.auxiliaryTopRightArea.reset();
    // No inset anywhere: the primary screen. An inset without both menu-bar areas: no notch there.
    for (const auto& screens : {std::vector{plain(primary), plain(Rect{1280, 0, 800, 600})},
                                std::vector{plain(primary), insetOnly}}) {
        const auto geometry = NotchGeometry::current(false, screens, 1);
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->notchSize, (Size{0, 6}));
        EXPECT_FALSE(geometry->hasNotch);
        EXPECT_FALSE(geometry->isFloating);
    }
    const auto geometry = NotchGeometry::current(false, {plain(primary)}, std::nullopt);
    EXPECT_EQ(geometry->screenFrame, primary);
    EXPECT_EQ(geometry->hoverRect(), (Rect{540, 714, 200, 6}));
}

TEST(NotchGeometryTest, FloatingUsesTheMainScreenWithoutNotchAndNoScreensGiveNone) {
    const Rect other{1512, 0, 1000, 800};
    const auto floating = NotchGeometry::current(true, {notched(), plain(other)}, 1);
    ASSERT_TRUE(floating);
    EXPECT_EQ(*floating, (NotchGeometry{other, Size{0, 0}, false, true}));
    // The centre is 1512 + 500 = 2012, so x is 1912. The top edge is 400 + 220 = 620, and the
    // strip reaches 6 below it, to 614.
    EXPECT_EQ(floating->hoverRect(), (Rect{1912, 614, 200, 6}));  // top edge 220 above the middle
    // Without a main screen, floating falls back to the first screen, even one with a notch.
    EXPECT_EQ(NotchGeometry::current(true, {notched(), plain(other)}, std::nullopt)->screenFrame, kScreen);
    EXPECT_FALSE(NotchGeometry::current(true, {}, 0));
    EXPECT_FALSE(NotchGeometry::current(false, {}, 0));
}

TEST(NotchGeometryTest, ContainmentIncludesTheMinimumEdgesOnly) {
    const Rect rect{10, 20, 30, 40};
    EXPECT_TRUE(contains(rect, {10, 20}));
    // The maximum edges, x = 10 + 30 and y = 20 + 40, are outside, so a point on the border
    // between two adjoining rectangles belongs to just one of them.
    EXPECT_FALSE(contains(rect, {40, 30}));
    EXPECT_FALSE(contains(rect, {20, 60}));
    EXPECT_EQ(grownBy(rect, 4, 2), (Rect{6, 18, 38, 44}));
}

TEST(NotchShapeTest, ClampsFlareAndRadiusToTheRectangle) {
    EXPECT_EQ(NotchShape::clampedFlare(40, 14), 10);
    EXPECT_EQ(NotchShape::clampedFlare(0, 14), 0);
    EXPECT_EQ(NotchShape::clampedRadius(0, 0, 0, 26), 0);
    // The flare takes 14 of the height 32, which leaves 18 for a radius that was asked to be 26.
    EXPECT_EQ(NotchShape::clampedRadius(300, 32, 14, 26), 18);
    EXPECT_EQ(NotchShape::pillRadius(26, 10), 10);
    EXPECT_EQ(NotchShape::pillRadius(60, 26), 26);
    EXPECT_EQ(NotchShape::pillRadius(40, 26), 20);
    const QPainterPath empty = NotchShape{14, 26, false}.path(QRectF(0, 0, 0, 20));
    EXPECT_TRUE(empty.boundingRect().isEmpty());
}

TEST(NotchShapeTest, FlaredBodyFlowsOutOfTheTopEdge) {
    const QPainterPath body = NotchShape{14, 26, false}.path(QRectF(0, 0, 368, 182));
    EXPECT_EQ(body.boundingRect(), QRectF(0, 0, 368, 182));
    // The top edge spans the whole width; below the flare the body is 2 × 14 narrower.
    EXPECT_TRUE(body.contains(QPointF(7, 1)));
    // With a flare of 14 the body's left side runs at x = 14, so 10 is outside and 15 inside.
    EXPECT_FALSE(body.contains(QPointF(10, 100)));
    EXPECT_TRUE(body.contains(QPointF(15, 100)));
    EXPECT_FALSE(body.contains(QPointF(16, 181)));  // the rounded bottom corner
    EXPECT_TRUE(body.contains(QPointF(184, 181)));
    const QPainterPath pill = NotchShape{6, 10, true}.path(QRectF(0, 0, 44, 26));
    EXPECT_EQ(pill.boundingRect(), QRectF(0, 0, 44, 26));
    EXPECT_FALSE(pill.contains(QPointF(0.5, 0.5)));
}

// Inputs of the mode with everything quiet: shield on and watching.
NotchModeInputs quiet() { return {false, false, false, false, AppModel::CameraStatus::watching()}; }

TEST(NotchModeTest, FirstRuleThatHoldsDecides) {
    using Status = AppModel::CameraStatus;
    using Reason = AppModel::PauseReason;
    struct Row {
        const char* name;
        NotchModeInputs inputs;
        bool floating;
        bool hovering;
        NotchMode mode;
    };
    auto with = [](auto change) {
        NotchModeInputs inputs = quiet();
        change(inputs);
        return inputs;
    };
    const auto shieldedEnrolling = with([](auto& i) { i.isEnrolling = i.isShielded = true; });
    const auto countdown = with([](auto& i) { i.isCalibrating = true; });
    const auto bluetooth = with([](auto& i) { i.hasBluetoothProblem = true; });
    const auto shieldedBluetooth = with([](auto& i) { i.hasBluetoothProblem = i.isShielded = true; });
    const auto status = [&](Status s) { return with([s](auto& i) { i.cameraStatus = s; }); };
    // Several rows hold two conditions that would each give a mode alone, and so fix the order:
    // enrolling before shielded, calibrating before hover, hover before warning. Floating shows
    // neither hover nor warning, so a Bluetooth problem ends as closed there. A pause warns or not
    // by its reason: sleep stays closed.
    const Row rows[] = {
        {"enrolling while shielded", shieldedEnrolling, false, false, NotchMode::enrolling},
        {"countdown while hovering", countdown, false, true, NotchMode::calibrating},
        {"calibrating when floating", countdown, true, false, NotchMode::calibrating},
        {"floating, hovering, Bluetooth problem", bluetooth, true, true, NotchMode::closed},
        {"floating and shielded", shieldedBluetooth, true, false, NotchMode::shielded},
        {"hover wins over warning", bluetooth, false, true, NotchMode::hover},
        {"Bluetooth problem", bluetooth, false, false, NotchMode::warning},
        {"asleep", status(Status::paused(Reason::sleep)), false, false, NotchMode::closed},
        {"no face seen", status(Status::paused(Reason::noFaceSeen)), false, false, NotchMode::warning},
        {"unavailable", status(Status::unavailable("gone")), false, false, NotchMode::warning},
        {"denied", status(Status::denied()), false, false, NotchMode::warning},
        {"resting", status(Status::resting()), false, false, NotchMode::closed},
        {"off", status(Status::off()), false, false, NotchMode::closed},
        {"watching", quiet(), false, false, NotchMode::closed},
    };
    for (const Row& row : rows) EXPECT_EQ(notchMode(row.inputs, row.floating, row.hovering), row.mode) << row.name;
}

TEST(NotchUIStateTest, ShapeSizesAndRectanglesPerMode) {
    NotchUIState ui(NotchGeometry{kScreen, Size{185, 32}, true, false});
    EXPECT_EQ(ui.shapeSize(NotchMode::closed), (Size{197, 32}));
    EXPECT_EQ(ui.shapeSize(NotchMode::warning), (Size{257, 32}));
    EXPECT_EQ(ui.shapeSize(NotchMode::hover), (Size{293, 32}));  // not measured yet
    ui.setContentSize({340, 150});
    // The content gets 14 on each side and the notch height above it: 340 + 28 = 368 and 150 + 32
    // = 182.
    EXPECT_EQ(ui.shapeSize(NotchMode::hover), (Size{368, 182}));
    EXPECT_EQ(ui.shapeRect(NotchMode::shielded), (Rect{572, 800, 368, 182}));
    ui.setContentSize({200, 150});
    // 200 + 28 = 228 is below the 293 used before measuring, so the width stays at 293.
    EXPECT_EQ(ui.shapeSize(NotchMode::calibrating), (Size{293, 182}));

    // No notch: pills 4 pt below the top edge; closed is nothing at all.
    ui.setGeometry(NotchGeometry{Rect{0, 0, 1280, 720}, Size{0, 6}, false, false});
    EXPECT_EQ(ui.shapeRect(NotchMode::warning), (Rect{618, 690, 44, 26}));
    EXPECT_EQ(ui.shapeSize(NotchMode::closed), (Size{0, 0}));
    // The content size set earlier survives the new geometry: the bottom edge is 720 - 4 - 150 =
    // 566.
    EXPECT_EQ(ui.shapeRect(NotchMode::hover), (Rect{540, 566, 200, 150}));

    // Floating: no padding, top edge 220 above the middle.
    ui.setGeometry(NotchGeometry{Rect{0, 0, 1280, 720}, Size{0, 0}, false, true});
    EXPECT_EQ(ui.shapeRect(NotchMode::shielded), (Rect{540, 430, 200, 150}));
}

TEST(NotchUIStateTest, NotifiesOnlyOnRealChange) {
    const NotchGeometry geometry{kScreen, Size{0, 6}, false, false};
    NotchUIState ui(geometry);
    QSignalSpy geometrySpy(&ui, &NotchUIState::geometryChanged);
    QSignalSpy hoverSpy(&ui, &NotchUIState::isHoveringChanged);
    QSignalSpy sizeSpy(&ui, &NotchUIState::contentSizeChanged);
    // These three calls repeat the values the state already has, so the setters must compare
    // before they emit.
    ui.setGeometry(geometry);
    ui.setHovering(false);
    ui.setContentSize({});
    EXPECT_EQ(geometrySpy.count() + hoverSpy.count() + sizeSpy.count(), 0);
    // Only the floating flag differs from the first geometry, and that alone must count as a
    // change.
    ui.setGeometry(NotchGeometry{kScreen, Size{0, 6}, false, true});
    ui.setHovering(true);
    ui.setContentSize({340, 0});
    EXPECT_EQ(geometrySpy.count(), 1);
    EXPECT_EQ(hoverSpy.count(), 1);
    EXPECT_EQ(sizeSpy.count(), 1);
}

}  // namespace
}  // namespace corvane
