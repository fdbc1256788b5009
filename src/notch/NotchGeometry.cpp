/*
 * Picks the screen the panel hangs from, measures the camera housing on it, and derives the strip
 * where the pointer wakes the notch. current() makes the value that topEdge() and hoverRect()
 * later read; y runs upwards, so a screen's top is its maxY.
 */
#include "notch/NotchGeometry.h"

#include <cmath>

namespace corvane {

std::optional<NotchGeometry> NotchGeometry::current(bool floating, const std::vector<NotchScreen>& screens,
                                                    std::optional<std::size_t> mainScreen) {
    if (floating && !screens.empty()) {
        // A missing or out-of-range index falls back to the first screen.
        const NotchScreen& screen = mainScreen && *mainScreen < screens.size() ? screens[*mainScreen] : screens.front();
        return NotchGeometry{screen.frame, Size{0, 0}, false, true};
    }
    if (screens.empty()) return std::nullopt;
    // The built-in display with a camera housing wins wherever it is in the list.
    const NotchScreen* chosen = &screens.front();
    for (const NotchScreen& screen : screens) {
        if (screen.topInset > 0) {
            chosen = &screen;
            break;
        }
    }
    NotchGeometry geometry{chosen->frame, Size{0, 6}, false, false};
    if (chosen->topInset > 0 && chosen->auxiliaryTopLeftArea && chosen->auxiliaryTopRightArea) {
        // The notch is what the two side areas leave free: a frame 1500 wide with areas of 650
        // each gives a notch 200 wide.
        geometry.notchSize = Size{chosen->frame.width - chosen->auxiliaryTopLeftArea->width -
                                      chosen->auxiliaryTopRightArea->width,
                                  chosen->topInset};
        geometry.hasNotch = true;
    }
    return geometry;
}

// Floating, the edge lies 220 above the middle: 760 on a screen 1080 high that starts at 0.
double NotchGeometry::topEdge() const { return isFloating ? screenFrame.midY() + 220 : screenFrame.maxY(); }

Rect NotchGeometry::hoverRect() const {
    const double top = topEdge();
    if (hasNotch) {
        // Reaches 8 past the notch on either side, so a notch 200 wide wakes over 216.
        const double width = notchSize.width + 16;
        return Rect{screenFrame.midX() - 0.5 * width, top - notchSize.height, width, notchSize.height};
    }
    return Rect{screenFrame.midX() - 100, top - 6, 200, 6};
}

bool contains(const Rect& rect, Point point) {
    return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() && point.y < rect.maxY();
}

Rect grownBy(const Rect& rect, double dx, double dy) {
    return Rect{rect.minX() - dx, rect.minY() - dy, std::abs(rect.width) + 2 * dx, std::abs(rect.height) + 2 * dy};
}

}  // namespace corvane
