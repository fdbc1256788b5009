/*
 * Builds the panel's outline as a closed path: down the left side, along the bottom and up the
 * right. The flare is limited first, because the radius may use only the room the flare leaves.
 */
#include "notch/NotchShape.h"

#include <algorithm>

namespace corvane {

double NotchShape::clampedFlare(double width, double flare) { return std::max(0.0, std::min(0.25 * width, flare)); }

double NotchShape::clampedRadius(double width, double height, double flare, double bottomRadius) {
    // For a body 200 by 32 with flare 10 and a wanted radius of 24, the limits are 22, 90 and 24,
    // so the radius becomes 22.
    return std::max(0.0, std::min({height - flare, (width - 2 * flare) / 2, bottomRadius}));
}

double NotchShape::pillRadius(double height, double bottomRadius) { return std::min(0.5 * height, bottomRadius); }

QPainterPath NotchShape::path(const QRectF& rect) const {
    QPainterPath path;
    const double w = rect.width();
    const double h = rect.height();
    if (isPill) {
        const double r = std::max(0.0, pillRadius(h, bottomRadius));
        path.addRoundedRect(rect, r, r);
        return path;
    }
    const double f = clampedFlare(w, flare);
    const double r = clampedRadius(w, h, f, bottomRadius);
    const double minX = rect.left(), maxX = rect.right(), minY = rect.top(), maxY = rect.bottom();
    path.moveTo(minX, minY);
    // The control point sits on the body's side at the top edge, which bends the corner outwards;
    // the sides therefore stand `f` inside the rectangle.
    path.quadTo(minX + f, minY, minX + f, minY + f);
    path.lineTo(minX + f, maxY - r);
    path.quadTo(minX + f, maxY, minX + f + r, maxY);
    path.lineTo(maxX - f - r, maxY);
    path.quadTo(maxX - f, maxY, maxX - f, maxY - r);
    path.lineTo(maxX - f, minY + f);
    path.quadTo(maxX - f, minY, maxX, minY);
    path.closeSubpath();
    return path;
}

}  // namespace corvane
