/*
 * Finds the parts of a screen that no numbered monitor shows, and converts between screen pixels
 * and the smaller pixels of a capture. On top of that conversion it keeps a reduced picture of the
 * whole screen, which patches captures where our windows hide what lies beneath. The picture must
 * be sized before anything can be kept, and filling draws only on pixels marked as seen. Keeping
 * and filling round differently: a picture pixel is stored when its middle was readable, while a
 * capture pixel is replaced when any of it was not.
 */
#include "overlay/ScreenCoverage.h"

#include <algorithm>
#include <cmath>

namespace corvane {

// With a root of 1920x1080 and one monitor of 1280x720 at the origin, the cuts are x 0, 1280, 1920
// and y 0, 720, 1080. The upper band leaves 640x720 at (1280, 0) bare, the lower one 1920x360 at
// (0, 720); their left edges differ, so they stay two displays.
std::vector<DisplayInfo> coverWholeScreen(const Rect& root, std::vector<DisplayInfo> monitors) {
    if (root.width <= 0 || root.height <= 0) return monitors;
    // The screen cut along every monitor edge inside it: each cell is wholly covered or bare.
    std::vector<double> xs{root.minX(), root.maxX()};
    std::vector<double> ys{root.minY(), root.maxY()};
    std::vector<Rect> covering;
    for (const DisplayInfo& monitor : monitors) {
        if (!monitor.number) continue;  // gets no panel, so covers nothing
        const Rect& f = monitor.frame;
        covering.push_back(f);
        // Edges beyond the root fold onto its border, so no cell reaches outside the screen; the
        // repeated values this makes are removed below, or they would give cells of no width.
        for (double x : {f.minX(), f.maxX()}) xs.push_back(std::clamp(x, root.minX(), root.maxX()));
        for (double y : {f.minY(), f.maxY()}) ys.push_back(std::clamp(y, root.minY(), root.maxY()));
    }
    for (auto* edges : {&xs, &ys}) {
        std::sort(edges->begin(), edges->end());
        edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
    }
    // Asked only about the middles of cells, which no monitor edge can cross, so the strict
    // comparisons never meet a tie.
    auto covered = [&](double x, double y) {
        return std::any_of(covering.begin(), covering.end(), [&](const Rect& f) {
            return x > f.minX() && x < f.maxX() && y > f.minY() && y < f.maxY();
        });
    };

    // Bare runs of cells per band, then runs of the same width in bands one under the other merged.
    std::vector<Rect> bare;
    std::vector<std::size_t> open;  // runs of the band above, still growing
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
        const double top = ys[j], bottom = ys[j + 1], middleY = (top + bottom) / 2;
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i + 1 < xs.size();) {
            if (covered((xs[i] + xs[i + 1]) / 2, middleY)) {
                ++i;
                continue;
            }
            std::size_t end = i + 1;
            while (end + 1 < xs.size() && !covered((xs[end] + xs[end + 1]) / 2, middleY)) ++end;
            const double left = xs[i], right = xs[end];
            // Both sides come from the same cuts, so exact comparison works for whole-pixel edges;
            // a miss would only leave two areas where one would do.
            auto above = std::find_if(open.begin(), open.end(), [&](std::size_t k) {
                return bare[k].x == left && bare[k].maxX() == right;
            });
            if (above != open.end()) {
                // The run is held by its index because adding to the list may move its elements.
                bare[*above].height = bottom - bare[*above].y;
                next.push_back(*above);
            } else {
                bare.push_back({left, top, right - left, bottom - top});
                next.push_back(bare.size() - 1);
            }
            i = end;
        }
        open = std::move(next);
    }
    std::uint32_t number = kUncoveredAreaNumber;
    for (const Rect& area : bare) monitors.push_back({number++, area});
    return monitors;
}

}  // namespace corvane

namespace corvane {

// Divides by the frame's size, so that must not be zero; captureRects checks it before calling.
QRectF screenToCapture(const QRectF& screen, const Rect& frame, QSize capture) {
    const double sx = capture.width() / frame.width, sy = capture.height() / frame.height;
    return QRectF((screen.x() - frame.x) * sx, (screen.y() - frame.y) * sy, screen.width() * sx, screen.height() * sy);
}

std::vector<QRect> captureRects(const QRegion& screen, const Rect& frame, QSize capture, Rounding rounding) {
    std::vector<QRect> result;
    if (frame.width <= 0 || frame.height <= 0 || capture.isEmpty()) return result;
    // A little slack, so that edges that fall on a pixel's edge are not lost to rounding.
    constexpr double kSlack = 1e-6;
    for (const QRect& r : screen) {
        const QRectF c = screenToCapture(QRectF(r), frame, capture);
        int left = 0, top = 0, right = 0, bottom = 0;
        switch (rounding) {
            case Rounding::Outwards:
                // At a quarter scale, screen pixels 10 up to 21 become 2.5 to 5.25: outwards gives
                // pixels 2 to 5, inwards 3 and 4, middles 2 to 4.
                left = int(std::floor(c.left() + kSlack)), top = int(std::floor(c.top() + kSlack));
                right = int(std::ceil(c.right() - kSlack)), bottom = int(std::ceil(c.bottom() - kSlack));
                break;
            case Rounding::Inwards:
                left = int(std::ceil(c.left() - kSlack)), top = int(std::ceil(c.top() - kSlack));
                right = int(std::floor(c.right() + kSlack)), bottom = int(std::floor(c.bottom() + kSlack));
                break;
            case Rounding::Middles:
                // Pixel i's middle is i + 0.5: it lies in [a, b) when i lies in [a - 0.5, b - 0.5).
                left = int(std::ceil(c.left() - 0.5 - kSlack)), top = int(std::ceil(c.top() - 0.5 - kSlack));
                right = int(std::ceil(c.right() - 0.5 - kSlack)), bottom = int(std::ceil(c.bottom() - 0.5 - kSlack));
                break;
        }
        left = std::max(left, 0), top = std::max(top, 0);
        right = std::min(right, capture.width()), bottom = std::min(bottom, capture.height());
        // Rounding inwards can leave nothing of a thin strip, and clipping nothing of one outside
        // the capture; such rectangles are dropped.
        if (right > left && bottom > top) result.emplace_back(left, top, right - left, bottom - top);
    }
    return result;
}

namespace {

// The picture's pixel i stands for the screen's pixels 4i to 4i + 3, in both directions.
Rect pictureFrame(const QImage& picture) {
    // Measured from the rounded-up picture, not the real screen, so that the scale stays exactly
    // one quarter: 1366 pixels give 342 picture pixels, which stand for 1368.
    return {0, 0, double(picture.width() * ScreenPicture::kScale), double(picture.height() * ScreenPicture::kScale)};
}

QPointF toCapture(QPointF screen, const Rect& frame, QSize capture) {
    return {(screen.x() - frame.x) * capture.width() / frame.width,
            (screen.y() - frame.y) * capture.height() / frame.height};
}

// The screen point at the middle of a capture pixel.
QPointF screenPoint(int u, int v, const Rect& frame, QSize capture) {
    return {frame.x + (u + 0.5) * frame.width / capture.width(), frame.y + (v + 0.5) * frame.height / capture.height()};
}

}  // namespace

void ScreenPicture::resize(QSize screen) {
    const QSize size((screen.width() + kScale - 1) / kScale, (screen.height() + kScale - 1) / kScale);
    if (picture_.size() == size) return;
    // A new image's pixels are uninitialised; emptying the seen region keeps them from being read
    // before they are written.
    picture_ = size.isEmpty() ? QImage() : QImage(size, QImage::Format_RGB32);
    seen_ = QRegion();
}

void ScreenPicture::keep(const Rect& frame, const QImage& capture, const QRegion& unreadable) {
    if (picture_.isNull() || capture.isNull() || frame.width <= 0 || frame.height <= 0) return;
    const QImage source = capture.convertToFormat(QImage::Format_RGB32);
    const QRegion readable =
        QRegion(QRect(int(frame.x), int(frame.y), int(frame.width), int(frame.height))) - unreadable;
    // Picture pixels whose middle is unreadable are not touched, so they still hold what an
    // earlier capture saw there.
    for (const QRect& r : captureRects(readable, pictureFrame(picture_), picture_.size(), Rounding::Middles)) {
        for (int j = r.top(); j <= r.bottom(); ++j) {
            auto* line = reinterpret_cast<QRgb*>(picture_.scanLine(j));
            for (int i = r.left(); i <= r.right(); ++i) {
                const QPointF p =
                    toCapture(screenPoint(i, j, pictureFrame(picture_), picture_.size()), frame, source.size());
                const int u = std::clamp(int(p.x()), 0, source.width() - 1);
                const int v = std::clamp(int(p.y()), 0, source.height() - 1);
                line[i] = source.pixel(u, v);
            }
        }
        seen_ += r;
    }
}

void ScreenPicture::fill(const Rect& frame, QImage& capture, const QRegion& unreadable) const {
    // Nothing seen also covers a picture that has no size yet.
    if (seen_.isEmpty() || capture.isNull()) return;
    if (capture.format() != QImage::Format_RGB32) capture = capture.convertToFormat(QImage::Format_RGB32);
    const Rect whole = pictureFrame(picture_);
    for (const QRect& r : captureRects(unreadable, frame, capture.size(), Rounding::Outwards)) {
        for (int v = r.top(); v <= r.bottom(); ++v) {
            auto* line = reinterpret_cast<QRgb*>(capture.scanLine(v));
            for (int u = r.left(); u <= r.right(); ++u) {
                const QPointF p = toCapture(screenPoint(u, v, frame, capture.size()), whole, picture_.size());
                // Floor, not a plain cast: a point just left of or above the screen must become
                // -1, which was never seen, and not pixel 0.
                const QPoint at(int(std::floor(p.x())), int(std::floor(p.y())));
                if (seen_.contains(at)) line[u] = picture_.pixel(at);
            }
        }
    }
}

}  // namespace corvane
