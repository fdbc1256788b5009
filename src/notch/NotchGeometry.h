#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/Geometry.h"

namespace corvane {

// One screen as the notch sees it, in global coordinates (origin at the bottom-left of the primary
// screen, y upwards). The top inset and the two menu-bar areas beside a camera housing are absent on
// ordinary screens.
struct NotchScreen {
    Rect frame;
    double topInset = 0;
    std::optional<Rect> auxiliaryTopLeftArea;
    std::optional<Rect> auxiliaryTopRightArea;
};

// The screen the panel hangs from, and the notch measured on it.
struct NotchGeometry {
    Rect screenFrame;
    Size notchSize;
    bool hasNotch = false;
    bool isFloating = false;

    bool operator==(const NotchGeometry&) const = default;

    // None only when there is no screen at all. `screens` in the system's order, the primary first;
    // `mainScreen` indexes the screen that holds the active window, if any.
    static std::optional<NotchGeometry> current(bool floating, const std::vector<NotchScreen>& screens,
                                                std::optional<std::size_t> mainScreen);

    // The top edge the panel and its shapes hang from.
    double topEdge() const;
    // Where the pointer wakes the notch.
    Rect hoverRect() const;
};

// Containment as the window system tests it: the minimum edges are inside, the maximum edges not.
bool contains(const Rect& rect, Point point);
// The rectangle grown by `dx` on the left and right and `dy` at the top and bottom.
Rect grownBy(const Rect& rect, double dx, double dy);

}  // namespace corvane
