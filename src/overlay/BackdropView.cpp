/*
 * Paints a screen capture as stacked blur levels with darkened edges, all driven by one progress
 * value from sharp (0) to blurred (1). progress_ holds the resting state and is set at once, while
 * a running blur animation decides what presentedOpacities() hands to paintEvent(). A second
 * animation fades out a snapshot of the earlier look above the new images. Both animations merely
 * request repaints, and their values are read when painting.
 */
#include "overlay/BackdropView.h"

#include <QPainter>
#include <QRadialGradient>
#include <QVariantAnimation>
#include <algorithm>

namespace corvane {

BackdropView::Opacities BackdropView::opacities(double p) {
    Opacities o;
    o.levels[0] = 1;
    // At p = 0.5 level 1 is at 1, level 2 at 0.5 and level 3 still at 0.
    for (int i = 1; i < kLevelCount; ++i) o.levels[i] = std::min(1.0, std::max(0.0, 3 * p - (i - 1)));
    o.corners = p;
    o.topShade = p;
    return o;
}

BackdropView::BackdropView(QWidget* parent)
    : QWidget(parent), blur_(new QVariantAnimation(this)), crossfade_(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    blur_->setStartValue(0.0);
    blur_->setEndValue(1.0);
    crossfade_->setStartValue(1.0);
    crossfade_->setEndValue(0.0);
    crossfade_->setDuration(int(kCrossfadeDuration * 1000));
    connect(blur_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(crossfade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(crossfade_, &QVariantAnimation::finished, this, [this] {
        // Frees the snapshot, which is as large as the widget, once it has faded out.
        previous_ = QPixmap();
        update();
    });
    setProgress(1);
}

void BackdropView::setLevels(const std::optional<BackdropLevels>& levels, bool crossfade) {
    if (crossfade && holdsCapture() && levels) {
        crossfade_->stop();
        // The snapshot has to be taken before images_ changes. The earlier crossfade is stopped
        // first, so its fading picture is not painted into the new one.
        previous_ = grab();
        crossfade_->start();
    } else if (!levels) {
        crossfade_->stop();
        previous_ = QPixmap();
    }
    for (int i = 0; i < kLevelCount; ++i) {
        // Fewer than four images leave the remaining levels null, and painting skips those.
        images_[i] = levels && std::size_t(i) < levels->images.size() ? levels->images[i] : QImage();
    }
    setProgress(1);
}

void BackdropView::animateBlur(bool in, double duration) {
    blur_->stop();
    blurIn_ = in;
    // A duration that rounds down to 0 is raised to one millisecond.
    blur_->setDuration(std::max(1, int(duration * 1000)));
    blur_->start();
    // The resting value is stored right away. When the animation stops, painting falls back to it
    // and it equals the last animated value, so the picture does not jump.
    setProgress(in ? 1 : 0);
}

bool BackdropView::isAnimatingBlur() const { return blur_->state() == QAbstractAnimation::Running; }
bool BackdropView::isCrossfading() const { return crossfade_->state() == QAbstractAnimation::Running; }

BackdropView::Opacities BackdropView::presentedOpacities() const {
    if (!isAnimatingBlur()) return modelOpacities();
    // The keyframes of each level are the progress formula run over the animation's time.
    const double t = blur_->currentValue().toDouble();
    // The animation runs from 0 to 1 in both directions; blurring out at t = 0.25 therefore shows
    // p = 0.75.
    return opacities(blurIn_ ? t : 1 - t);
}

void BackdropView::setProgress(double p) {
    progress_ = p;
    update();
}

void BackdropView::paintLayers(QPainter& painter, const Opacities& o) {
    const QRectF area = rect();
    if (holdsCapture()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Levels that are fully opaque hide everything below them.
        int first = 0;
        for (int i = kLevelCount - 1; i > 0; --i) {
            if (o.levels[i] >= 1 && !images_[i].isNull()) {
                first = i;
                break;
            }
        }
        for (int i = first; i < kLevelCount; ++i) {
            if (images_[i].isNull() || o.levels[i] <= 0) continue;
            painter.setOpacity(o.levels[i]);
            painter.drawImage(area, images_[i]);
        }
    }
    const double w = area.width(), h = area.height();
    if (o.corners > 0) {
        // An elliptical vignette: clear out to 45 % of the way to the corners' radius, then to
        // half-transparent black beyond it.
        painter.save();
        painter.setOpacity(o.corners);
        painter.translate(w / 2, h / 2);
        painter.scale(0.65 * w, 0.65 * h);
        QRadialGradient corners(QPointF(0, 0), 1.0);
        corners.setColorAt(0, Qt::transparent);
        corners.setColorAt(0.45, Qt::transparent);
        corners.setColorAt(1, QColor(0, 0, 0, 128));
        // The units are scaled by 0.65 of the size, so 1 / 1.3 is exactly half the widget (0.65 /
        // 1.3 = 0.5) and the rectangle fills it. The middle of an edge lies at radius 0.77, partly
        // dark, and the corners at 1.09, in the full end colour.
        painter.fillRect(QRectF(-1 / 1.3, -1 / 1.3, 2 / 1.3, 2 / 1.3), corners);
        painter.restore();
    }
    if (o.topShade > 0) {
        painter.setOpacity(o.topShade);
        QLinearGradient shade(QPointF(0, 0), QPointF(0, h / 2));
        shade.setColorAt(0, QColor(0, 0, 0, 38));
        shade.setColorAt(1, Qt::transparent);
        painter.fillRect(QRectF(0, 0, w, h / 2), shade);
    }
    painter.setOpacity(1);
}

void BackdropView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintLayers(painter, presentedOpacities());
    // A stopped crossfade leaves its snapshot in place, so its state is tested as well.
    if (!previous_.isNull() && isCrossfading()) {
        painter.setOpacity(crossfade_->currentValue().toDouble());
        painter.drawPixmap(rect(), previous_);
    }
}

}  // namespace corvane
