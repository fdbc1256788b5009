#include "ui/Spring.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane::ui {

double Spring::value(double t) const {
    if (t <= 0) return 0;
    const double omega = 2 * std::numbers::pi / std::max(response, 1e-6);
    const double zeta = std::max(dampingFraction, 0.0);
    if (zeta >= 1) {
        // Critically or over-damped: treated as critical, which never overshoots.
        return 1 - std::exp(-omega * t) * (1 + omega * t);
    }
    const double decay = zeta * omega;
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    return 1 - std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
}

double Spring::settlingTime(double tolerance) const {
    // The envelope bounds the distance from the target; it only shrinks, so the first time it is
    // under the tolerance the spring stays there.
    const double omega = 2 * std::numbers::pi / std::max(response, 1e-6);
    const double zeta = std::clamp(dampingFraction, 1e-3, 1.0);
    const double decay = zeta * omega;
    const double ratio = zeta < 1 ? 1 / std::sqrt(1 - zeta * zeta) : 1;
    auto envelope = [&](double t) {
        return zeta < 1 ? ratio * std::exp(-decay * t) : std::exp(-omega * t) * (1 + omega * t);
    };
    double t = 0;
    const double step = response / 200;
    while (envelope(t) > tolerance && t < 60) t += step;
    return t;
}

SpringAnimation::SpringAnimation(Spring spring, QObject* parent) : QVariantAnimation(parent), spring_(spring) {
    setDuration(int(std::ceil(spring_.settlingTime() * 1000)));
    setEasingCurve(QEasingCurve::Linear);
}

QVariant SpringAnimation::interpolated(const QVariant& from, const QVariant& to, qreal progress) const {
    const double seconds = progress * duration() / 1000.0;
    // At the end the value is exactly the target, whatever is left of the tolerance.
    const double position = progress >= 1 ? 1.0 : spring_.value(seconds);
    return QVariantAnimation::interpolated(from, to, position);
}

}  // namespace corvane::ui
