#pragma once

#include <functional>

#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include "app/ports/HotKey.h"
#include "app/ports/Scheduler.h"
#include "notch/NotchContent.h"
#include "notch/NotchShape.h"
#include "notch/NotchUIState.h"

namespace corvane::ui {
class SpringAnimation;
}

namespace corvane {

// The panel's root: the black shape at the size of the current mode, the mode's content laid over
// it and clipped to it, every change of size on a spring, every change of content with a 0.15 s
// fade. It measures the expanded content and reports its size into the shared state.
class NotchView : public QWidget {
    Q_OBJECT
public:
    static constexpr double fadeDuration = 0.15;

    NotchView(AppModel& model, NotchUIState& ui, Scheduler& scheduler, HotKeyFactory& hotKeys,
              std::function<bool()> isAltHeld, QWidget* parent = nullptr);
    ~NotchView() override;

    void setCalibrationViewFactory(NotchContentFactory factory);
    void setEnrolmentViewFactory(NotchContentFactory factory);

    NotchMode mode() const { return mode_; }
    NotchUIState& ui() const { return ui_; }
    // The current mode's content (none when closed or when nothing is given for it).
    QWidget* content() const { return content_; }
    // The shape as drawn at this moment, in this widget's coordinates.
    QRectF shapeRect() const;
    QPainterPath shapePath() const;
    // Jumps every running animation to its end (for tests and screenshots).
    void finishAnimations();

signals:
    // The drawn shape moved or changed size.
    void shapeChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ShapeState {
        QSizeF size;
        double flare = 0;
        double radius = 0;
        bool operator==(const ShapeState&) const = default;
    };

    void scheduleRefresh();
    void refresh();
    void swapContent(NotchMode mode);
    QWidget* expanded(NotchMode mode, QWidget* parent);
    void fade(QWidget* widget, bool in);
    void measure();
    void setDrawn(const ShapeState& drawn);
    void layoutContent();
    NotchShape shape() const;

    AppModel& model_;
    NotchUIState& ui_;
    Scheduler& scheduler_;
    HotKeyFactory& hotKeys_;
    std::function<bool()> isAltHeld_;
    NotchContentFactory calibrationFactory_;
    NotchContentFactory enrolmentFactory_;

    NotchMode mode_ = NotchMode::closed;
    bool hasMode_ = false;
    bool refreshPending_ = false;
    QWidget* clip_;  // the shape's area; clips the contents to the shape
    QPointer<QWidget> content_;
    bool contentIsExpanded_ = false;

    ShapeState drawn_;
    ShapeState from_;
    ShapeState target_;
    ui::SpringAnimation* spring_ = nullptr;
};

}  // namespace corvane
