/*
 * Converts points and rectangles between the two pixel spaces by choosing one screen, then scaling
 * about its top-left corner. Both directions share one search and differ in the area it compares:
 * scaled geometry for device input, plain geometry for logical input. With no screen at all, the
 * input comes back unchanged.
 */
#include "ui/DeviceSpace.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <limits>

namespace corvane::ui {

namespace {

// Zero inside the rectangle or on its edge; outside, each axis adds its overshoot squared. From a
// rectangle spanning 0 to 100 both ways, (103, 104) gives 9 + 16 = 25.
double distanceSquared(const QRectF& rect, QPointF point) {
    const double dx = point.x() < rect.left() ? rect.left() - point.x() : point.x() > rect.right() ? point.x() - rect.right() : 0;
    const double dy = point.y() < rect.top() ? rect.top() - point.y() : point.y() > rect.bottom() ? point.y() - rect.bottom() : 0;
    return dx * dx + dy * dy;
}

template <class Area>
QScreen* screenAt(QPointF point, Area area) {
    QScreen* best = QGuiApplication::primaryScreen();
    double bestDistance = std::numeric_limits<double>::max();
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRectF rect = area(screen);
        if (rect.contains(point)) return screen;
        // Scaled-down screens keep their corners, so logical areas can leave gaps; a point there
        // goes to the nearest screen. On a tie the earlier screen stays.
        if (const double d = distanceSquared(rect, point); d < bestDistance) {
            bestDistance = d;
            best = screen;
        }
    }
    return best;
}

QScreen* screenAtLogical(QPointF point) {
    return screenAt(point, [](const QScreen* s) { return QRectF(s->geometry()); });
}

}  // namespace

QRect deviceGeometry(const QScreen* screen) {
    const QRect logical = screen->geometry();
    const double ratio = screen->devicePixelRatio();
    return QRect(logical.topLeft(), QSize(int(std::lround(logical.width() * ratio)), int(std::lround(logical.height() * ratio))));
}

QScreen* screenAtDevice(QPointF point) {
    return screenAt(point, [](const QScreen* s) { return QRectF(deviceGeometry(s)); });
}

QPointF toLogical(QPointF devicePoint) {
    const QScreen* screen = screenAtDevice(devicePoint);
    if (!screen) return devicePoint;
    const QPointF origin = screen->geometry().topLeft();
    // With the corner at x = 1920 and ratio 2, device x 2120 becomes 200 / 2 + 1920 = 2020.
    return (devicePoint - origin) / screen->devicePixelRatio() + origin;
}

QPointF toDevice(QPointF logicalPoint) {
    const QScreen* screen = screenAtLogical(logicalPoint);
    if (!screen) return logicalPoint;
    const QPointF origin = screen->geometry().topLeft();
    return (logicalPoint - origin) * screen->devicePixelRatio() + origin;
}

QRectF toLogical(const QRectF& deviceRect) {
    const QScreen* screen = screenAtDevice(deviceRect.center());
    if (!screen) return deviceRect;
    const QPointF origin = screen->geometry().topLeft();
    const double ratio = screen->devicePixelRatio();
    // One ratio serves the whole rectangle, even where it reaches onto another screen.
    return QRectF((deviceRect.topLeft() - origin) / ratio + origin, deviceRect.size() / ratio);
}

QRectF toDevice(const QRectF& logicalRect) {
    const QScreen* screen = screenAtLogical(logicalRect.center());
    if (!screen) return logicalRect;
    const QPointF origin = screen->geometry().topLeft();
    const double ratio = screen->devicePixelRatio();
    return QRectF((logicalRect.topLeft() - origin) * ratio + origin, logicalRect.size() * ratio);
}

QRect coveringLogical(const QRect& deviceRect) {
    const QRectF logical = toLogical(QRectF(deviceRect));
    // Edges round outwards: 50.5 to 100.5 becomes 50 to 101. The small tolerance stops
    // floating-point noise, such as 100.0000001, from adding a pixel.
    const int left = int(std::floor(logical.left() + 1e-6));
    const int top = int(std::floor(logical.top() + 1e-6));
    const int right = int(std::ceil(logical.right() - 1e-6));
    const int bottom = int(std::ceil(logical.bottom() - 1e-6));
    return QRect(left, top, right - left, bottom - top);
}

}  // namespace corvane::ui
