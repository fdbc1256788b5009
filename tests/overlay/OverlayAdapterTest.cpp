/*
 * Drives the controller through the Overlay interface, to see that settings made before show() and
 * the escape callback pass through the adapter. The controller works on the fake platform and the
 * hot key factory, which are therefore declared first and destroyed last.
 */
#include <gtest/gtest.h>

#include "FakeOverlayPlatform.h"
#include "app/ports/Overlay.h"
#include "fakes/FakeHotKey.h"
#include "overlay/OverlayController.h"

namespace corvane {
namespace {

// The application model drives the real overlay controller through its overlay port.
TEST(OverlayAdapter, TheControllerServesTheModelsOverlayPort) {
    testing::FakeOverlayPlatform platform;
    platform.screens = {{1u, {0, 0, 1920, 1080}}};
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    OverlayAdapter<OverlayController> adapter(controller);
    Overlay& overlay = adapter;

    int escapes = 0;
    overlay.setOnEscape([&] { ++escapes; });
    overlay.setBlurScale(1.5);
    overlay.setDimming(0.2);
    overlay.setLocked(true);
    overlay.show();
    EXPECT_TRUE(controller.isVisible());
    EXPECT_EQ(controller.blurScale(), 1.5);
    EXPECT_EQ(controller.dimming(), 0.2);
    EXPECT_TRUE(controller.isLocked());
    // Called directly, without a key press, to show that the callback set through the port reached
    // the controller.
    controller.onEscape();
    EXPECT_EQ(escapes, 1);
    overlay.hide();
    EXPECT_FALSE(controller.isVisible());
}

}  // namespace
}  // namespace corvane
