#pragma once

#include <QVariantAnimation>

namespace corvane::ui {

// A damped spring released from rest at 0 towards 1, described the way the views name their
// animations: the response (seconds of one undamped period) and the damping fraction (1 is critical:
// no overshoot; below 1 overshoots and settles).
struct Spring {
    double response = 0.5;
    double dampingFraction = 0.85;

    // Position at `seconds` after the start; 0 at the start, approaching 1.
    double value(double seconds) const;
    // Seconds after which the spring stays within `tolerance` of its target.
    double settlingTime(double tolerance = 0.001) const;
};

// Animates between two values of any type QVariantAnimation interpolates (numbers, QSize, QRect,
// QPointF, ...) along a spring, lasting the spring's settling time. Overshooting values pass beyond
// the end value and come back.
class SpringAnimation : public QVariantAnimation {
public:
    explicit SpringAnimation(Spring spring, QObject* parent = nullptr);
    const Spring& spring() const { return spring_; }

protected:
    QVariant interpolated(const QVariant& from, const QVariant& to, qreal progress) const override;

private:
    Spring spring_;
};

}  // namespace corvane::ui
