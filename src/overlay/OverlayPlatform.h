#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Geometry.h"
#include "overlay/BackdropLevels.h"

namespace corvane {

// What the overlay controller needs of one shield panel. The real panel is `ShieldPanel`; tests use
// a fake so the controller's state machine runs without a window system.
class OverlayPanel {
public:
    virtual ~OverlayPanel() = default;

    virtual void setFrame(const Rect& frame) = 0;
    virtual double alpha() const = 0;
    virtual void setAlpha(double alpha) = 0;
    // Animates the window's alpha; the completion (if any) runs on the main thread when it ends.
    virtual void animateAlpha(double target, double duration, std::function<void()> completion) = 0;
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isOrderedIn() const = 0;

    // The black dim layer's opacity.
    virtual void setDimming(double alpha) = 0;

    // The backdrop: true exactly while its four level images are set.
    virtual bool holdsCapture() const = 0;
    virtual void setLevels(const std::optional<BackdropLevels>& levels, bool crossfade) = 0;
    virtual void animateBlur(bool in, double duration) = 0;
    virtual bool isBackdropHidden() const = 0;
    virtual void setBackdropHidden(bool hidden) = 0;

    // While locked the panel takes pointer input instead of letting it through.
    virtual void setLocked(bool locked) = 0;
};

// One display as the overlay sees it. `number` is the display's 32-bit identifier, the same number
// the capture keys its results by; a display without one gets no panel.
struct DisplayInfo {
    std::optional<std::uint32_t> number;
    Rect frame;
    // Which screen of the X display it lies on (0 unless the display has several); the frame is
    // in that screen's coordinates.
    int screen = 0;
};

using CaptureResult = std::map<std::uint32_t, BackdropLevels>;

// Everything the controller reaches outside itself. All calls and callbacks happen on the main
// thread.
class OverlayPlatform {
public:
    virtual ~OverlayPlatform() = default;

    // `onEscapeKey` runs when the panel, holding the keyboard while locked, sees Esc.
    virtual std::unique_ptr<OverlayPanel> makePanel(const Rect& frame, std::function<void()> onEscapeKey) = 0;
    // A panel for `display`, on its screen; a platform with one screen only needs the frame.
    virtual std::unique_ptr<OverlayPanel> makePanel(const DisplayInfo& display, std::function<void()> onEscapeKey) {
        return makePanel(display.frame, std::move(onEscapeKey));
    }
    virtual std::vector<DisplayInfo> displays() = 0;
    // Installed once; called when the display layout or the current workspace changes.
    virtual void observe(std::function<void()> displaysChanged, std::function<void()> workspaceChanged) = 0;

    virtual bool hasCapturePermission() = 0;
    // Captures and blurs every display off the main thread; `done` runs later on the main thread
    // with the result (empty when anything failed).
    virtual void capture(double sigmaScale, std::function<void(CaptureResult)> done) = 0;

    // Read at each use, so a change of the desktop setting applies to the next animation.
    virtual bool reduceMotion() = 0;

    // Makes `holder` hold the pointer and keyboard (our own windows still get their input), or
    // releases the grab when null.
    virtual void setInputGrab(OverlayPanel* holder) = 0;
};

}  // namespace corvane
