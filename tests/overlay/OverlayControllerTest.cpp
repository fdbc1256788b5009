/*
 * Exercises the overlay controller on virtual time, checking when its panels appear, fade, take a
 * picture and go away. A test changes the fake platform, calls the controller or one of the
 * platform's stored callbacks, then completes queued captures or advances the clock and reads what
 * the panels recorded. Captures complete in the order they were requested, which lets a test
 * deliver an outdated result before the current one. Much of the checking concerns whether such
 * late results and fade completions still apply to the present state.
 */
#include <gtest/gtest.h>

#include "FakeOverlayPlatform.h"
#include "app/ports/Overlay.h"
#include "fakes/FakeHotKey.h"
#include "overlay/OverlayController.h"

namespace corvane {
namespace {

using testing::FakeOverlayPlatform;
using testing::FakePanel;

// The leading :: is needed because inside corvane the name testing finds corvane::testing, where
// the fakes live. The controller is declared last so that it is destroyed first, while the
// platform and hot keys that its panels and key registration refer to still exist.
class OverlayControllerTest : public ::testing::Test {
protected:
    OverlayControllerTest() {
        platform.screens = {{1u, {0, 0, 1920, 1080}}, {2u, {1920, 0, 1280, 1024}}};
        controller = std::make_unique<OverlayController>(platform, hotKeys);
    }
    FakePanel& panel(std::uint32_t number) {
        // The cast holds because the controller's panels come from the fake platform's
        // makePanel(). at() throws for a display that has no panel, which fails the test.
        return static_cast<FakePanel&>(*controller->panels().at(number));
    }
    // Ends every running fade.
    void settle() { platform.advance(1.0); }

    FakeOverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    std::unique_ptr<OverlayController> controller;
};

TEST_F(OverlayControllerTest, StartsHiddenWithObserversAndNoPanels) {
    EXPECT_FALSE(controller->isVisible());
    EXPECT_EQ(controller->showCount(), 0);
    EXPECT_EQ(controller->blurScale(), 1.0);
    EXPECT_EQ(controller->dimming(), 0);
    EXPECT_TRUE(controller->panels().empty());
    EXPECT_EQ(platform.observeCalls, 1);
    EXPECT_EQ(hotKeys.registerCalls, 0);
}

TEST_F(OverlayControllerTest, RepeatedShowAndHideChangeNothing) {
    controller->show();
    // The second show() finds the overlay visible and must not count, capture or register again.
    controller->show();
    EXPECT_EQ(controller->showCount(), 1);
    EXPECT_EQ(platform.captures.size(), 1u);
    EXPECT_EQ(hotKeys.registerCalls, 1);
    EXPECT_TRUE(hotKeys.isRegistered(53, 0)) << "Esc, no modifiers";

    controller->hide();
    controller->hide();
    EXPECT_FALSE(hotKeys.isRegistered(53, 0));

    controller->show();
    EXPECT_EQ(hotKeys.registerCalls, 2);
    EXPECT_TRUE(hotKeys.isRegistered(53, 0));
    EXPECT_EQ(controller->showCount(), 2);

    // The key lives with the controller and lets go of Esc with it.
    controller.reset();
    EXPECT_FALSE(hotKeys.isRegistered(53, 0));
}

TEST_F(OverlayControllerTest, FirstShowCoversAtOnceThenTakesLevelsAtFullBlur) {
    controller->setBlurScale(1.5);
    controller->show();
    ASSERT_EQ(controller->panels().size(), 2u);
    for (auto n : {1u, 2u}) {
        EXPECT_TRUE(panel(n).orderedIn);
        EXPECT_EQ(panel(n).alpha(), 1.0) << "covers before the capture returns";
        EXPECT_TRUE(panel(n).backdropHidden);
    }
    EXPECT_EQ(panel(2).frame, (Rect{1920, 0, 1280, 1024}));
    ASSERT_EQ(platform.captures.size(), 1u) << "the show's capture serves the panels it creates";
    EXPECT_EQ(platform.captures.front().sigmaScale, 1.5);

    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 7));
    for (auto n : {1u, 2u}) {
        EXPECT_EQ(panel(n).captureTag(), 7);
        EXPECT_FALSE(panel(n).backdropHidden);
        EXPECT_EQ(panel(n).progress, 1);
        EXPECT_TRUE(panel(n).blurAnimations.empty()) << "never animates in from the sharp capture";
        EXPECT_EQ(panel(n).crossfades.back(), false);
        EXPECT_TRUE(panel(n).orderedIn);
    }
}

// Both shows leave a request in the queue. The first result, tagged 1, belongs to the show that
// hide() ended and must leave the panels without a picture; tag 2 answers the current show.
TEST_F(OverlayControllerTest, StaleCaptureOfAnEarlierShowIsDropped) {
    controller->show();
    controller->hide();
    controller->show();
    ASSERT_EQ(platform.captures.size(), 2u);
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 1));
    EXPECT_EQ(panel(1).captureTag(), -1);
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 2));
    EXPECT_EQ(panel(1).captureTag(), 2);
    EXPECT_EQ(panel(2).captureTag(), 2);
}

// Hidden panels stay in the map, so a late result could still reach them; it has to be refused, or
// the next show would begin with an outdated picture.
TEST_F(OverlayControllerTest, HideBeforeTheCaptureReturnsLeavesPanelsOut) {
    controller->show();
    controller->hide();
    settle();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 3));
    for (auto n : {1u, 2u}) {
        EXPECT_FALSE(panel(n).orderedIn);
        EXPECT_EQ(panel(n).alpha(), 0);
        EXPECT_FALSE(panel(n).holdsCapture());
    }
}

TEST_F(OverlayControllerTest, HideFadesByWhetherThePanelHoldsACaptureThenClears) {
    platform.screens = {{1u, {0, 0, 100, 100}}, {2u, {100, 0, 100, 100}}};
    controller->show();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1}, 5));  // display 2 missing
    EXPECT_TRUE(panel(2).backdropHidden);
    controller->hide();
    // A panel holding levels gets the longer fade, with the blur running out over the same 0.25; a
    // panel without them has nothing to unblur and goes in 0.12.
    EXPECT_EQ(panel(1).fades.back().duration, 0.25);
    EXPECT_EQ(panel(1).fades.back().target, 0);
    ASSERT_EQ(panel(1).blurAnimations.size(), 1u);
    EXPECT_FALSE(panel(1).blurAnimations[0].in);
    EXPECT_EQ(panel(1).blurAnimations[0].duration, 0.25);
    EXPECT_EQ(panel(2).fades.back().duration, 0.12);
    EXPECT_TRUE(panel(2).blurAnimations.empty());
    EXPECT_TRUE(panel(1).orderedIn) << "ordered out only when the fade ends";

    settle();
    EXPECT_FALSE(panel(1).orderedIn);
    EXPECT_FALSE(panel(1).holdsCapture());
    EXPECT_TRUE(panel(1).backdropHidden);
    // Animating the blur out left progress at 0; clearing the levels brings it back to 1, so the
    // next picture starts fully blurred.
    EXPECT_EQ(panel(1).progress, 1);
}

TEST_F(OverlayControllerTest, ShowDuringTheHideFadeWithoutPermissionFadesBackIn) {
    platform.permission = false;
    controller->show();
    EXPECT_TRUE(platform.captures.empty());
    EXPECT_EQ(panel(1).fades.back().duration, 0.18);
    settle();
    controller->hide();
    // The hide began at 1.0 on the virtual clock and, for a panel without a capture, would end at
    // 1.12. At 1.05 it is still running, so show() cuts it short and its completion runs then;
    // that completion must notice that the overlay is wanted again and not order the panel out.
    platform.advance(0.05);
    controller->show();
    EXPECT_TRUE(panel(1).orderedIn) << "the interrupted fade's completion leaves the panel in";
    EXPECT_EQ(panel(1).fades.back().target, 1.0);
    EXPECT_EQ(panel(1).fades.back().duration, 0.18);
    settle();
    EXPECT_TRUE(panel(1).orderedIn);
    EXPECT_EQ(panel(1).alpha(), 1.0);
}

TEST_F(OverlayControllerTest, ShowDuringTheHideFadeRevealsHeldLevelsThenCrossfades) {
    controller->show();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 4));
    settle();
    controller->hide();
    // The hide fade of 0.25 is not over after 0.1, so its completion has not cleared the levels
    // tagged 4, and there is a picture to reveal while the new capture is pending.
    platform.advance(0.1);
    controller->show();
    // Still holding the earlier capture: the blur animates in with the short fade.
    EXPECT_TRUE(panel(1).orderedIn);
    EXPECT_TRUE(panel(1).blurAnimations.back().in);
    EXPECT_EQ(panel(1).blurAnimations.back().duration, 0.35);
    EXPECT_EQ(panel(1).fades.back().duration, 0.06);
    settle();
    EXPECT_TRUE(panel(1).orderedIn);
    EXPECT_EQ(panel(1).captureTag(), 4);

    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 9));
    EXPECT_EQ(panel(1).captureTag(), 9);
    EXPECT_TRUE(panel(1).crossfades.back());
}

TEST_F(OverlayControllerTest, DisplaysConnectedAndRemovedWhileShown) {
    controller->show();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 1));
    settle();

    platform.screens = {{1u, {0, 0, 2560, 1440}}, {3u, {2560, 0, 800, 600}}};
    platform.onDisplays();
    ASSERT_EQ(controller->panels().size(), 2u);
    EXPECT_EQ(controller->panels().count(2), 0u);
    EXPECT_EQ(panel(1).frame, (Rect{0, 0, 2560, 1440}));
    EXPECT_TRUE(panel(3).orderedIn);
    EXPECT_EQ(panel(3).alpha(), 1.0);
    // A fresh fake panel has a dimming of -1, so 0 proves that the controller passed its setting
    // to the late panel.
    EXPECT_EQ(panel(3).dimming, 0);
    EXPECT_FALSE(platform.isLive(platform.created[1])) << "the removed display's panel is dropped";
    EXPECT_FALSE(panel(1).holdsCapture()) << "its old picture showed another part of the screen";
    EXPECT_TRUE(panel(1).backdropHidden);

    ASSERT_EQ(platform.captures.size(), 1u) << "every backdrop is captured again";
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 3}, 6));
    EXPECT_EQ(panel(1).captureTag(), 6);
    EXPECT_FALSE(panel(1).crossfades.back()) << "nothing misplaced to fade from";
    EXPECT_EQ(panel(3).captureTag(), 6);
    EXPECT_FALSE(panel(3).crossfades.back());
}

// The parts of the screen no monitor shows are numbered by place, so a panel keeps its number when
// another client moves a monitor: a capture of the old layout must not land on the new one.
TEST_F(OverlayControllerTest, ACaptureOfAnEarlierLayoutIsNotLaidOnTheNewOne) {
    controller->show();
    ASSERT_EQ(platform.captures.size(), 1u);
    // Only display 2 changes, but the pending capture is turned down for both, since a result
    // answers one layout as a whole.
    platform.screens[1].frame = {1920, 0, 800, 600};
    platform.onDisplays();
    ASSERT_EQ(platform.captures.size(), 2u) << "captured again for the moved display";
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 4));
    EXPECT_FALSE(panel(1).holdsCapture());
    EXPECT_FALSE(panel(2).holdsCapture());
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 5));
    EXPECT_EQ(panel(1).captureTag(), 5);
    EXPECT_EQ(panel(2).captureTag(), 5);

    // A display that stays where it is keeps its picture and crossfades to the next one.
    platform.onWorkspace();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 6));
    EXPECT_EQ(panel(1).captureTag(), 6);
    EXPECT_TRUE(panel(1).crossfades.back());
}

TEST_F(OverlayControllerTest, DisplayConnectedWhileHiddenWaitsOutOfSight) {
    controller->show();
    controller->hide();
    settle();
    platform.screens.push_back({5u, {0, 1080, 640, 480}});
    platform.screens.push_back({std::nullopt, {0, 0, 10, 10}});
    platform.onDisplays();
    EXPECT_EQ(controller->panels().size(), 3u) << "a display without a number gets no panel";
    EXPECT_FALSE(panel(5).orderedIn);
    // New fake panels start at alpha 1, so the controller must have set 0 itself.
    EXPECT_EQ(panel(5).alpha(), 0);
    EXPECT_EQ(platform.captures.size(), 1u) << "only the show captured";
}

TEST_F(OverlayControllerTest, WorkspaceChangeRefreshesOnlyWhileShown) {
    platform.onWorkspace();
    EXPECT_TRUE(platform.captures.empty());

    controller->show();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 1));
    platform.onWorkspace();
    ASSERT_EQ(platform.captures.size(), 1u);
    platform.finishCapture({});
    EXPECT_EQ(panel(1).captureTag(), 1) << "an empty refresh leaves the panels as they are";

    platform.onWorkspace();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 2));
    EXPECT_EQ(panel(1).captureTag(), 2);
    EXPECT_TRUE(panel(1).crossfades.back());
    EXPECT_EQ(panel(1).alpha(), 1.0);

    // A refresh that returns after a new show started belongs to the old generation.
    platform.onWorkspace();
    // The refresh is now ahead of the new show's own capture in the queue, so finishCapture()
    // delivers it first, with tag 8.
    controller->hide();
    controller->show();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 8));
    EXPECT_NE(panel(1).captureTag(), 8);
}

TEST_F(OverlayControllerTest, ReduceMotionChangesAlphaAtOnceAndSkipsAnimations) {
    platform.reduceMotionOn = true;
    controller->show();
    EXPECT_EQ(panel(1).alpha(), 1.0);
    EXPECT_TRUE(panel(1).fades.empty());
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 1));
    platform.onWorkspace();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 2));
    EXPECT_FALSE(panel(1).crossfades.back());

    controller->hide();
    // Cleared and ordered out before hide() returns.
    EXPECT_FALSE(panel(1).orderedIn);
    EXPECT_EQ(panel(1).alpha(), 0);
    EXPECT_FALSE(panel(1).holdsCapture());
    EXPECT_TRUE(panel(1).blurAnimations.empty());

    // The setting is read at each use.
    platform.reduceMotionOn = false;
    controller->show();
    EXPECT_EQ(panel(1).fades.back().duration, 0.18);
}

// With an empty result no panel gets levels, so the backdrop stays hidden; the panels must stay in
// and still reach full alpha, otherwise a failed capture would leave the display uncovered.
TEST_F(OverlayControllerTest, FailedCaptureStillShowsThePlainMaterial) {
    controller->show();
    platform.finishCapture({});
    for (auto n : {1u, 2u}) {
        EXPECT_TRUE(panel(n).orderedIn);
        EXPECT_TRUE(panel(n).backdropHidden);
        EXPECT_EQ(panel(n).fades.back().duration, 0.18);
    }
    settle();
    EXPECT_EQ(panel(1).alpha(), 1.0);
}

TEST_F(OverlayControllerTest, DimmingReachesEveryPanel) {
    // Set before there are panels, the value has to be kept by the controller and given to the
    // panels show() creates; the second call has to reach panels that already exist.
    controller->setDimming(0.3);
    controller->show();
    EXPECT_EQ(panel(1).dimming, 0.3);
    controller->setDimming(0.6);
    EXPECT_EQ(panel(1).dimming, 0.6);
    EXPECT_EQ(panel(2).dimming, 0.6);
}

TEST_F(OverlayControllerTest, EscapeReachesTheCallbackOnlyWhileShown) {
    int escapes = 0;
    controller->show();
    // onEscape is still unset, so the key's action has to check it before calling. The press
    // counts as handled all the same, because the key is registered.
    EXPECT_TRUE(hotKeys.press(53, 0));  // no callback yet: nothing happens
    controller->onEscape = [&] {
        ++escapes;
        controller->hide();  // the usual answer: unregisters Esc from inside its own action
    };
    EXPECT_TRUE(hotKeys.press(53, 0));
    EXPECT_EQ(escapes, 1);
    EXPECT_FALSE(hotKeys.press(53, 0));
    EXPECT_EQ(escapes, 1);
}

TEST_F(OverlayControllerTest, EscapeTakenByAnotherApplicationStillShows) {
    // Registration fails for a key listed here, and show() has to go on without it.
    hotKeys.takenByOthers.insert({53, 0});
    controller->show();
    EXPECT_TRUE(panel(1).orderedIn);
    EXPECT_FALSE(hotKeys.isRegistered(53, 0));
}

TEST_F(OverlayControllerTest, LateResultsAfterTheControllerIsGoneAreIgnored) {
    controller->show();
    controller->hide();
    // The queued capture callback and both observers stay in the platform after the controller is
    // gone. Nothing is compared afterwards: the point is that these calls must return without
    // reaching into the destroyed controller.
    controller.reset();
    platform.finishCapture(FakeOverlayPlatform::resultFor({1, 2}, 1));
    platform.onDisplays();
    platform.onWorkspace();
    settle();
}

TEST_F(OverlayControllerTest, RestLockedShieldHoldsInputAndTakesEscFromThePanels) {
    int escapes = 0;
    controller->onEscape = [&] { ++escapes; };
    controller->setLocked(true);
    EXPECT_EQ(platform.grabHolder, nullptr) << "nothing to hold while hidden";

    controller->show();
    EXPECT_TRUE(panel(1).locked);
    EXPECT_TRUE(panel(2).locked);
    // The grab has a single holder, here the panel of the first display, although both panels are
    // locked.
    EXPECT_EQ(platform.grabHolder, &panel(1));
    panel(2).onEscapeKey();
    EXPECT_EQ(escapes, 1);

    // The grab moves when its panel's display goes away.
    platform.screens.erase(platform.screens.begin());
    platform.onDisplays();
    // The holder is a raw pointer, so it has to move off a panel that is being removed, or it
    // would point at a destroyed object.
    EXPECT_EQ(platform.grabHolder, &panel(2));

    controller->setLocked(false);
    EXPECT_FALSE(panel(2).locked);
    EXPECT_EQ(platform.grabHolder, nullptr);
    controller->setLocked(true);
    // The lock setting is still on, yet hiding frees both the panel and the grab; otherwise input
    // would stay held with nothing on screen.
    controller->hide();
    EXPECT_FALSE(panel(2).locked);
    EXPECT_EQ(platform.grabHolder, nullptr);
}

TEST_F(OverlayControllerTest, ServesTheApplicationModelsOverlayPort) {
    OverlayAdapter<OverlayController> port(*controller);
    int escapes = 0;
    port.setOnEscape([&] { ++escapes; });
    port.setBlurScale(1.5);
    port.setDimming(0.4);
    port.setLocked(true);
    port.show();
    EXPECT_TRUE(controller->isVisible());
    EXPECT_EQ(platform.captures.front().sigmaScale, 1.5);
    EXPECT_EQ(panel(1).dimming, 0.4);
    EXPECT_TRUE(panel(1).locked);
    hotKeys.press(53, 0);
    EXPECT_EQ(escapes, 1);
    port.hide();
    EXPECT_FALSE(controller->isVisible());
}

}  // namespace
}  // namespace corvane
