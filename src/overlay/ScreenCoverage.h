#pragma once

#include <QImage>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <cstdint>
#include <vector>

#include "overlay/OverlayPlatform.h"

namespace corvane {

// Numbers of the displays that stand for parts of the screen no monitor shows. Monitor numbers are
// atoms and window ids, which never reach this range.
constexpr std::uint32_t kUncoveredAreaNumber = 0xf0000000u;

// The monitors (as the server lists them) plus one display for each part of the screen `root`
// that no numbered monitor covers, so that panels made for all of them leave no pixel of the
// screen bare whatever monitors another client sets. The extra displays are numbered from
// kUncoveredAreaNumber, top to bottom and left to right.
std::vector<DisplayInfo> coverWholeScreen(const Rect& root, std::vector<DisplayInfo> monitors);

// A display `frame` (device pixels of the screen) is captured `capture` pixels large, each capture
// pixel standing for the same block of the screen. Where a part of the screen lies in that picture.
QRectF screenToCapture(const QRectF& screen, const Rect& frame, QSize capture);
// Which capture pixels stand for a region of the screen: those that take in nothing else
// (inwards), those that take in any of it (outwards), or those whose middle lies in it.
enum class Rounding { Inwards, Outwards, Middles };
// The capture pixels that stand for `screen` (a region in device pixels), as rectangles.
std::vector<QRect> captureRects(const QRegion& screen, const Rect& frame, QSize capture, Rounding rounding);

// The whole screen as last seen, at a quarter of its size: what each capture could read, kept for
// the captures made while our own windows lie over the screen and nothing under them can be read.
// Lives in this process only. Not thread-safe; its owner locks.
class ScreenPicture {
  public:
    static constexpr int kScale = 4;

    // Forgets everything when the screen's size changed.
    void resize(QSize screen);
    // Keeps the pixels of `capture` (of `frame`) that show something of the screen outside
    // `unreadable`.
    void keep(const Rect& frame, const QImage& capture, const QRegion& unreadable);
    // Fills the pixels of `capture` (of `frame`) that stand for a part of `unreadable` from what was
    // kept; pixels never seen stay as they are.
    void fill(const Rect& frame, QImage& capture, const QRegion& unreadable) const;
    bool isEmpty() const { return seen_.isEmpty(); }

  private:
    QImage picture_;
    QRegion seen_;  // in the picture's pixels
};

}  // namespace corvane
