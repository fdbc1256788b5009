#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>

class QScreen;

namespace corvane::ui {

// X11 speaks device pixels (the root window's coordinates: captures, the pointer, input and outline
// shapes); Qt lays windows out in logical pixels. Each screen keeps its top-left corner in both and
// scales what lies on it by its own device pixel ratio, so a point converts through the screen it
// lies on. Main thread only.

// The screen whose area holds `point` (device pixels), or the nearest one.
QScreen* screenAtDevice(QPointF point);
// A screen's area in device pixels.
QRect deviceGeometry(const QScreen* screen);

QPointF toLogical(QPointF devicePoint);
QPointF toDevice(QPointF logicalPoint);
// Through the screen that holds the rectangle's centre.
QRectF toLogical(const QRectF& deviceRect);
QRectF toDevice(const QRectF& logicalRect);
// The logical rectangle a window needs to cover at least `deviceRect`.
QRect coveringLogical(const QRect& deviceRect);

}  // namespace corvane::ui
