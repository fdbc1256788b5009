#include <QCoreApplication>

#include "FakeNotchPlatform.h"
#include "app/AppModelHarness.h"
#include "notch/NotchController.h"
#include "notch/NotchView.h"

namespace corvane {
namespace {

// A 1280 × 720 screen without a notch: the hover strip is x 540..740, y 714..720 (grown by 2 pt
// above and below when tested), and the panel hangs from y 720 down to 0, x 400..880.
class NotchControllerTest : public ModelHarness {
protected:
    void SetUp() override {
        make();
        scheduler.runPending();
    }

    NotchController& controller(bool usesNotch = true) {
        notch = std::make_unique<NotchController>(*model, usesNotch,
                                                  NotchServices{platform, scheduler, hotKeys, [] { return false; }});
        return *notch;
    }
    // Lets the view follow the state, as the event loop would.
    void settle() {
        QCoreApplication::processEvents();
        notch->view().finishAnimations();
        QCoreApplication::processEvents();
    }
    FakeNotchPlatform::Panel& panel() { return *platform.panel; }

    FakeNotchPlatform platform;
    std::unique_ptr<NotchController> notch;
};

TEST_F(NotchControllerTest, PlacesThePanelAtTheTopCentreAndFloatsWhenAsked) {
    controller();
    EXPECT_EQ(panel().frame, (Rect{400, 0, 480, 720}));
    EXPECT_GE(panel().orderedFront, 1);
    EXPECT_FALSE(notch->ui().geometry().isFloating);

    notch->setUsesNotch(false);
    notch->ui().setHovering(true);
    notch->place();
    EXPECT_EQ(panel().frame, (Rect{400, 580 - 720, 480, 720}));  // 220 above the middle
    EXPECT_TRUE(notch->ui().geometry().isFloating);
    EXPECT_FALSE(notch->ui().isHovering());

    // A screen change moves the panel to the new primary screen.
    notch->setUsesNotch(true);
    platform.screenList = {{Rect{0, 0, 1920, 1080}}, {Rect{1920, 0, 1280, 720}}};
    platform.screensChanged();
    EXPECT_EQ(panel().frame, (Rect{720, 360, 480, 720}));
}

TEST_F(NotchControllerTest, HoverStartsInTheStripAndEndsAQuarterSecondAfterLeaving) {
    controller();
    platform.move({640, 100});  // inside the panel's frame, far below the strip
    EXPECT_FALSE(notch->ui().isHovering());
    EXPECT_TRUE(panel().ignores);

    platform.move({640, 713});  // the strip grown by 2 pt below
    EXPECT_TRUE(notch->ui().isHovering());
    EXPECT_TRUE(panel().ignores) << "clicks wait until the controls are under the pointer";
    settle();
    ASSERT_EQ(notch->view().mode(), NotchMode::hover);
    const Rect controls = notch->ui().shapeRect(NotchMode::hover);
    EXPECT_GT(controls.height, 60);

    platform.move({640, controls.minY() + 10});
    EXPECT_FALSE(panel().ignores);

    // Out of the controls: clicks go through at once; the controls stay a quarter second.
    platform.move({100, 100});
    EXPECT_TRUE(panel().ignores);
    EXPECT_TRUE(notch->isCollapsePending());
    scheduler.advance(0.2);
    EXPECT_TRUE(notch->ui().isHovering());
    platform.move({640, controls.minY() + 10});  // back in time
    EXPECT_FALSE(notch->isCollapsePending());
    scheduler.advance(0.5);
    EXPECT_TRUE(notch->ui().isHovering());

    platform.move({1200, 100});
    scheduler.advance(0.25);
    EXPECT_FALSE(notch->ui().isHovering());
    EXPECT_TRUE(panel().ignores);
}

TEST_F(NotchControllerTest, FastPathWritesNothingAndPlaceResetsHovering) {
    controller();
    const int writes = panel().ignoreWrites;
    for (int x = 0; x < 300; x += 10) platform.move({double(x), 200});
    EXPECT_EQ(panel().ignoreWrites, writes);

    platform.move({640, 716});
    ASSERT_TRUE(notch->ui().isHovering());
    notch->place();
    EXPECT_FALSE(notch->ui().isHovering());
    // The collapse it left pending finds nothing to do.
    platform.move({100, 100});
    scheduler.advance(1);
    EXPECT_FALSE(notch->ui().isHovering());
}

TEST_F(NotchControllerTest, WarningNeverTakesClicksAndShieldedTakesThemOverItsShape) {
    controller();
    probe().setCameraStatus(AppModel::CameraStatus::denied());
    settle();
    ASSERT_EQ(notch->ui().mode(*model), NotchMode::warning);
    platform.move({640, 700});  // on the warning pill, below the strip
    EXPECT_TRUE(panel().ignores);
    EXPECT_FALSE(notch->ui().isHovering());

    probe().setShieldState({true, ShieldReason::lookAway, false});
    settle();
    const Rect shield = notch->ui().shapeRect(NotchMode::shielded);
    platform.move({shield.midX(), shield.midY()});
    EXPECT_FALSE(panel().ignores);
    EXPECT_TRUE(notch->ui().isHovering());
    EXPECT_EQ(notch->ui().mode(*model), NotchMode::shielded);
    EXPECT_GE(panel().orderedFront, 2) << "the panel goes back above the shield";
}

TEST_F(NotchControllerTest, FloatingHasNoHoverZone) {
    controller(false);
    const Rect strip = notch->ui().geometry().hoverRect();
    platform.move({strip.midX(), strip.midY()});
    EXPECT_FALSE(notch->ui().isHovering());
    EXPECT_EQ(notch->ui().mode(*model), NotchMode::closed);

    probe().setShieldState({true, ShieldReason::absent, false});
    settle();
    const Rect shield = notch->ui().shapeRect(NotchMode::shielded);
    EXPECT_EQ(shield.maxY(), 580);
    platform.move({shield.midX(), shield.midY()});
    EXPECT_TRUE(notch->ui().isHovering());
    EXPECT_FALSE(panel().ignores);
}

}  // namespace
}  // namespace corvane
