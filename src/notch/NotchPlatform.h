#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Geometry.h"
#include "notch/NotchGeometry.h"

class QWidget;

namespace corvane {

// What the controller needs of the panel's window. Frames are global (y upwards).
class NotchPanelWindow {
public:
    virtual ~NotchPanelWindow() = default;
    virtual void setFrame(const Rect& frame) = 0;
    // Above every other window, the shield panels included, without taking focus.
    virtual void orderFront() = 0;
    virtual bool ignoresMouseEvents() const = 0;
    // Ignoring: every click falls through to the windows below. Otherwise the drawn shape takes them.
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
};

// The window system as the notch sees it; the real one is `X11NotchPlatform`, tests use a fake.
// Main thread only; coordinates are global, with the origin at the bottom-left of the primary screen
// and y upwards.
class NotchPlatform {
public:
    virtual ~NotchPlatform() = default;

    // In the system's order, the primary screen first.
    virtual std::vector<NotchScreen> screens() = 0;
    // The screen holding the active window, if any.
    virtual std::optional<std::size_t> mainScreen() = 0;
    virtual Point pointerLocation() = 0;
    // Each installed once: screens added, removed or rearranged; the pointer moved or dragged anywhere.
    virtual void observeScreens(std::function<void()> changed) = 0;
    virtual void observePointer(std::function<void()> moved) = 0;
    // The panel showing `view`, which it takes over.
    virtual std::unique_ptr<NotchPanelWindow> makePanel(QWidget* view) = 0;
};

}  // namespace corvane
