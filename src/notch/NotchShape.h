#pragma once

#include <QPainterPath>
#include <QRectF>

namespace corvane {

// The outline the panel fills with black: a body with rounded bottom corners whose top corners flare
// outwards so it seems to flow out of the screen's top edge, or a plain pill. In view coordinates
// (origin top-left, y downwards).
struct NotchShape {
    double flare = 0;
    double bottomRadius = 0;
    bool isPill = false;

    bool operator==(const NotchShape&) const = default;

    QPainterPath path(const QRectF& rect) const;

    // The flare and the bottom radius a body of that size can take.
    static double clampedFlare(double width, double flare);
    static double clampedRadius(double width, double height, double flare, double bottomRadius);
    static double pillRadius(double height, double bottomRadius);
};

}  // namespace corvane
