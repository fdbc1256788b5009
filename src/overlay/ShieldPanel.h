#pragma once

#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <array>
#include <functional>
#include <utility>
#include <optional>

#include "overlay/OverlayPlatform.h"
#include "overlay/ShieldJudge.h"

class QVariantAnimation;
class QScreen;

namespace corvane {

class BackdropView;

// The frameless window that covers one display while the shield shows: above every ordinary
// window, never focused, and letting every click through unless locked. Its own fill is an opaque
// dark material (X11 has no live blur of what lies behind a window, and a translucent fill would
// show the covered screen); over it lie the backdrop and a black dim layer. Typed as a dock, which
// compositors count as always focused, and stating its own opacity (fully opaque), so no rule of
// theirs for inactive, active, focused or docked windows makes it translucent. Once first shown it
// stays mapped: ordered out, its outline is made empty, and ordered in it is shown by clearing
// that, which compositors do not fade as they fade a window that is mapped.
class ShieldPanel : public QWidget, public OverlayPanel {
    Q_OBJECT
public:
    static const QColor kMaterial;

    // `screen` (null: Qt's choice) picks the screen of the X display when it has several.
    ShieldPanel(const Rect& frame, std::function<void()> onEscapeKey, QScreen* screen = nullptr);
    ~ShieldPanel() override;

    BackdropView& backdrop() const { return *backdrop_; }
    QWidget& dimView() const { return *dimView_; }

    void setFrame(const Rect& frame) override;
    double alpha() const override;
    void setAlpha(double alpha) override;
    void animateAlpha(double target, double duration, std::function<void()> completion) override;
    void orderFront() override;
    void orderOut() override;
    bool isOrderedIn() const override;
    void setDimming(double alpha) override;
    bool holdsCapture() const override;
    void setLevels(const std::optional<BackdropLevels>& levels, bool crossfade) override;
    void animateBlur(bool in, double duration) override;
    bool isBackdropHidden() const override;
    void setBackdropHidden(bool hidden) override;
    void setLocked(bool locked) override;
    bool isLocked() const { return locked_; }

    // Where the window lies on its screen's root, in device pixels, as we put it.
    QRect nativeFrame() const;
    // Maps the window with an empty outline, ordered out, unless it is mapped already: a compositor
    // fades a window in as it is mapped, and a panel mapped ahead of its cover has nothing to fade.
    void mapHidden();
    // When we last mapped the window ourselves, on nowMs()'s clock: a compositor may be fading it
    // in. None for a window made anew after another program destroyed the one before: that is
    // put back from an attack, and no fade of it is excused.
    std::optional<std::int64_t> mappedAtMs() const { return mappedAtMs_; }
    void setOnEscapeKey(std::function<void()> onEscapeKey) { onEscapeKey_ = std::move(onEscapeKey); }
    // The screen it was made for (null: Qt's choice), which picks the screen of the X display.
    QScreen* madeFor() const { return screen_; }
    bool isFading() const;
    // Milliseconds of the monotonic clock the marks' paintings are timed by.
    static std::int64_t nowMs();

    // Small pairs of a grey and a black square drawn over everything else on the panel, away from
    // its middle and top edge (where the owner prompt, the notch and the tray menu lie over it).
    // Which square of each pair is grey follows one bit of the pattern each; read back from the
    // screen, the pairs tell whether the screen really shows the shield, and nothing beneath it.
    static constexpr int kMarkCount = 6;
    void setMarkPattern(std::uint32_t pattern);
    std::uint32_t markPattern() const { return markPattern_; }
    struct Mark {
        QPoint left;  // a pixel inside each square, in device pixels from the window's corner
        QPoint right;
        // How it was last painted there; none before its first painting since it was shown or moved.
        std::optional<DrawnMark> drawn;
    };
    std::array<Mark, kMarkCount> marks() const;

    // Sets the outline, clip and input shapes we chose.
    void putShapeBack();
    // A new native window in place of one another client destroyed, shown as the old one was.
    void renewWindow();

signals:
    // Ordered in after being out (or never shown): it covers its display from here on.
    void orderedIn();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void applyInputShape();
    // An empty outline while ordered out, none (the whole window) while ordered in.
    void applyOutline();
    void prepareWindow();
    void finishFade();
    // The marks are painted anew; until then they are not judged.
    void repaintMarks();

    BackdropView* backdrop_;
    QWidget* dimView_;
    std::array<QWidget*, kMarkCount> markViews_{};
    std::uint32_t markPattern_ = 0;
    // The shield's alpha as the controller sets and fades it. The window itself stays opaque:
    // compositors fade windows whose opacity changes each in their own way (xcompmgr can leave one
    // stuck part of the way), and some then make them translucent whatever they ask.
    double alpha_ = 1;
    bool orderedIn_ = false;
    std::optional<std::int64_t> mappedAtMs_;
    QVariantAnimation* fade_;
    std::function<void()> fadeCompletion_;
    std::function<void()> onEscapeKey_;
    QPointer<QScreen> screen_;
    QRect frame_;
    bool locked_ = false;
};

}  // namespace corvane
