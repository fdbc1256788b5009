#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <array>
#include <optional>

#include "overlay/BackdropLevels.h"

class QVariantAnimation;

namespace corvane {

// Shows a display's capture in its four blur levels under a corner vignette and a top shade, and
// animates between sharp and blurred. Main thread only.
class BackdropView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLevelCount = 4;
    static constexpr double kCrossfadeDuration = 0.2;

    struct Opacities {
        std::array<double, kLevelCount> levels{};
        double corners = 0;
        double topShade = 0;
        bool operator==(const Opacities&) const = default;
    };
    // Progress p: level 0 always opaque, level i rising over the i-th third, vignette and shade p.
    static Opacities opacities(double p);

    explicit BackdropView(QWidget* parent = nullptr);

    // The images of the four level layers; all null when no levels are set.
    const std::array<QImage, kLevelCount>& levelImages() const { return images_; }
    bool holdsCapture() const { return !images_[0].isNull(); }

    // Replaces the images (crossfading from the old ones when asked and there are old and new
    // ones) and sets the progress to 1. No levels empties the four layers without animation.
    void setLevels(const std::optional<BackdropLevels>& levels, bool crossfade);
    // Blurs in (the light, medium and heavy levels rising one after another) or out, over
    // `duration` seconds; the progress rests at 1 or 0 at once.
    void animateBlur(bool in, double duration);

    double progress() const { return progress_; }
    Opacities modelOpacities() const { return opacities(progress_); }
    // What is drawn now, animations included.
    Opacities presentedOpacities() const;
    bool isAnimatingBlur() const;
    bool isCrossfading() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setProgress(double p);
    void paintLayers(QPainter& painter, const Opacities& o);

    std::array<QImage, kLevelCount> images_;
    double progress_ = 1;
    QVariantAnimation* blur_;
    bool blurIn_ = true;
    QVariantAnimation* crossfade_;
    QPixmap previous_;
};

}  // namespace corvane
