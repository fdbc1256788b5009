/*
 * Draws the black shape, keeps the current mode's content inside it and animates both. Signals
 * from the model and the shared state queue one refresh, which asks for the mode, swaps the
 * content if the mode changed, then starts a spring towards the new size. Expanded content is
 * measured and its size written back to the shared state, from which shapeSize derives the target,
 * so a later change of that size comes round as another refresh. Spring steps and resizes go
 * through layoutContent, which places the clip and the contents and announces the shape.
 */
#include "notch/NotchView.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>

#include "app/AppModel.h"
#include "notch/CalibrationView.h"
#include "notch/NotchControls.h"
#include "ui/Spring.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

namespace {

constexpr double kSpringResponse = 0.42;

// The warning icon at the right end of the shape, beside the notch.
class WarningContent : public QWidget {
public:
    // The icon is centred in rowHeight, not in the widget's own height, which follows the shape
    // while the spring runs.
    WarningContent(double rowHeight, QWidget* parent) : QWidget(parent), rowHeight_(rowHeight) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        constexpr int side = 14;
        QPainter painter(this);
        const QPixmap icon = ui::symbolPixmap("exclamationmark.triangle.fill", QSize(side, side), ui::colors::yellow,
                                              devicePixelRatioF());
        // Beside a notch 180 wide the warning shape is 252 wide, so the notch ends at 216 and the
        // icon spans 224 to 238.
        painter.drawPixmap(QPointF(width() - 14 - side, (rowHeight_ - side) / 2), icon);
    }

private:
    double rowHeight_;
};

// With no mode yet nothing counts as the same, so the first refresh takes the swap branch even for
// closed, the initial value of mode_.
bool sameMode(NotchMode a, bool hasA, NotchMode b) { return hasA && a == b; }

}  // namespace

NotchView::NotchView(AppModel& model, NotchUIState& ui, Scheduler& scheduler, HotKeyFactory& hotKeys,
                     std::function<bool()> isAltHeld, QWidget* parent)
    : QWidget(parent), model_(model), ui_(ui), scheduler_(scheduler), hotKeys_(hotKeys),
      isAltHeld_(std::move(isAltHeld)), clip_(new QWidget(this)) {
    setPalette(ui::darkPalette());
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    // Enrolment gets no default factory, so the enrolling mode has no content until one is set.
    calibrationFactory_ = [&hotKeys](AppModel& model, QWidget* parent) -> QWidget* {
        return new CalibrationView(model, hotKeys, parent);
    };
    for (auto signal : {&AppModel::enrolmentChanged, &AppModel::calibrationStepChanged, &AppModel::shieldStateChanged,
                        &AppModel::statusChanged, &AppModel::cameraStatusChanged, &AppModel::isEnabledChanged,
                        &AppModel::preferencesChanged}) {
        connect(&model_, signal, this, &NotchView::scheduleRefresh);
    }
    // isPointerOverShapeChanged is left out because neither the mode nor the shape's size depends
    // on it.
    for (auto signal :
         {&NotchUIState::geometryChanged, &NotchUIState::isHoveringChanged, &NotchUIState::contentSizeChanged}) {
        connect(&ui_, signal, this, &NotchView::scheduleRefresh);
    }
    refresh();
}

NotchView::~NotchView() = default;

void NotchView::setCalibrationViewFactory(NotchContentFactory factory) {
    calibrationFactory_ = std::move(factory);
    // Content already on show came from the previous factory, so it is rebuilt at once.
    if (mode_ == NotchMode::calibrating) swapContent(mode_);
}

void NotchView::setEnrolmentViewFactory(NotchContentFactory factory) {
    enrolmentFactory_ = std::move(factory);
    if (mode_ == NotchMode::enrolling) swapContent(mode_);
}

// Model operations change several properties in a row; the view follows once they are done.
void NotchView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QMetaObject::invokeMethod(this, &NotchView::refresh, Qt::QueuedConnection);
}

NotchShape NotchView::shape() const {
    return NotchShape{drawn_.flare, drawn_.radius, !ui_.geometry().hasNotch};
}

void NotchView::refresh() {
    // Cleared first, so that a signal raised further down, such as contentSizeChanged out of
    // measure, queues another pass instead of being dropped.
    refreshPending_ = false;
    const NotchMode mode = ui_.mode(model_);
    if (!sameMode(mode_, hasMode_, mode)) {
        const bool first = !hasMode_;
        mode_ = mode;
        hasMode_ = true;
        // Has to come before shapeSize is read: the swap measures the new content, and an expanded
        // shape's size is derived from that.
        swapContent(mode);
        if (first) {
            const Size size = ui_.shapeSize(mode);
            // The first shape appears at its full size; with target_ set as well, the comparison
            // below finds nothing to animate.
            drawn_ = target_ = {QSizeF(size.width, size.height), isExpanded(mode) ? 14.0 : 6.0,
                                isExpanded(mode) ? 26.0 : 10.0};
            layoutContent();
        }
    }
    const Size size = ui_.shapeSize(mode_);
    // The flares 14 and 6 belong with shapeSize, whose widths around a notch include them twice
    // (28 and 12); change them together.
    const ShapeState target{QSizeF(size.width, size.height), isExpanded(mode_) ? 14.0 : 6.0,
                            isExpanded(mode_) ? 26.0 : 10.0};
    // An unchanged target leaves a running spring alone instead of restarting it. The layout still
    // runs, since the notch height may have changed.
    if (target == target_) {
        layoutContent();
        return;
    }
    target_ = target;
    // Starting from what is drawn now keeps a change of target in mid-flight from making the shape
    // jump.
    from_ = drawn_;
    if (spring_) spring_->deleteLater();
    spring_ = new ui::SpringAnimation({kSpringResponse, isExpanded(mode_) ? 0.78 : 1.0}, this);
    spring_->setStartValue(0.0);
    spring_->setEndValue(1.0);
    connect(spring_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double p = value.toDouble();
        auto mix = [p](double a, double b) { return a + (b - a) * p; };
        // Progress beyond 1 extrapolates: shrinking from 100 to 0 at p = 1.05 gives -5, which max
        // turns into 0.
        setDrawn({QSizeF(std::max(0.0, mix(from_.size.width(), target_.size.width())),
                         std::max(0.0, mix(from_.size.height(), target_.size.height()))),
                  std::max(0.0, mix(from_.flare, target_.flare)), std::max(0.0, mix(from_.radius, target_.radius))});
    });
    spring_->start();
}

void NotchView::setDrawn(const ShapeState& drawn) {
    drawn_ = drawn;
    layoutContent();
}

QRectF NotchView::shapeRect() const {
    const NotchGeometry& geometry = ui_.geometry();
    // The same 4 pt that NotchUIState::shapeRect takes off for a hanging pill; the two must agree
    // for the shape to be drawn where that rectangle says.
    const double top = !geometry.hasNotch && !geometry.isFloating ? 4 : 0;
    return QRectF((width() - drawn_.size.width()) / 2, top, drawn_.size.width(), drawn_.size.height());
}

QPainterPath NotchView::shapePath() const { return shape().path(shapeRect()); }

void NotchView::layoutContent() {
    const QRectF rect = shapeRect();
    const QRect area = rect.toAlignedRect();
    clip_->setGeometry(area);
    // The clip has whole-number bounds around a fractional rectangle, so the path is shifted by
    // the clip's corner and keeps its fraction. Without a mask the contents would be cut to a
    // rectangle, not to the curves.
    clip_->setMask(QRegion(shape().path(rect.translated(-area.topLeft())).toFillPolygon().toPolygon()));
    clip_->setVisible(!area.isEmpty());
    const double notchHeight = ui_.geometry().hasNotch ? ui_.geometry().notchSize.height : 0;
    for (QWidget* child : clip_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (dynamic_cast<WarningContent*>(child)) {
            child->setGeometry(0, 0, area.width(), area.height());
        } else {
            // Expanded content keeps its measured size while the shape grows: 320 wide in an area
            // of 200, it sits at x = -60 and is cut evenly on both sides. Content that is fading
            // out moves along in the same way.
            child->move((area.width() - child->width()) / 2, int(notchHeight));
        }
    }
    update();
    emit shapeChanged();
}

QWidget* NotchView::expanded(NotchMode mode, QWidget* parent) {
    switch (mode) {
        case NotchMode::hover: return new NotchControls(model_, scheduler_, isAltHeld_, parent);
        case NotchMode::shielded: return new NotchShieldedView(model_, parent);
        case NotchMode::calibrating: return calibrationFactory_ ? calibrationFactory_(model_, parent) : nullptr;
        case NotchMode::enrolling: return enrolmentFactory_ ? enrolmentFactory_(model_, parent) : nullptr;
        default: return nullptr;
    }
}

// The old widget lives until its fade-out ends and deletes it, so for that time old and new are
// both children of clip_.
void NotchView::swapContent(NotchMode mode) {
    if (content_) {
        QWidget* leaving = content_;
        leaving->removeEventFilter(this);
        // Nothing of it answers any more: no clicks, no keys.
        leaving->setEnabled(false);
        fade(leaving, false);
    }
    content_ = nullptr;
    contentIsExpanded_ = isExpanded(mode);
    QWidget* content = nullptr;
    if (mode == NotchMode::warning) {
        const NotchGeometry& geometry = ui_.geometry();
        content = new WarningContent(geometry.hasNotch ? geometry.notchSize.height : 26, clip_);
    } else {
        content = expanded(mode, clip_);
    }
    if (!content) return;
    content_ = content;
    content->show();
    if (contentIsExpanded_) {
        content->installEventFilter(this);
        measure();
    }
    fade(content, true);
    layoutContent();
}

void NotchView::fade(QWidget* widget, bool in) {
    // A fade-in still running gives way to the fade-out.
    for (auto* running : widget->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly)) running->stop();
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(in ? 0 : 1);
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(int(fadeDuration * 1000));
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(in ? 0.0 : 1.0);
    animation->setEndValue(in ? 1.0 : 0.0);
    // Stopping an animation early does not emit finished, so a halted fade-in cannot remove the
    // effect that the fade-out has just installed.
    connect(animation, &QAbstractAnimation::finished, widget, [widget, in] {
        if (in) {
            widget->setGraphicsEffect(nullptr);  // no off-screen rendering once it is in
        } else {
            widget->deleteLater();
        }
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The content is laid out at its ideal size; that size, and any size it takes later, is reported.
void NotchView::measure() {
    QWidget* content = content_;
    if (!content) return;
    const QSize hint = content->sizeHint();
    const int width = std::clamp(hint.width(), content->minimumWidth(), content->maximumWidth());
    // Taken from the clamped width, not the hinted one, because wrapped text grows taller as it
    // gets narrower.
    int height = content->hasHeightForWidth() ? content->heightForWidth(width) : hint.height();
    height = std::clamp(height, content->minimumHeight(), content->maximumHeight());
    content->resize(width, height);
    // The resize may already have reported this size through eventFilter; setContentSize ignores
    // an equal one.
    ui_.setContentSize({double(content->width()), double(content->height())});
}

bool NotchView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && contentIsExpanded_) {
        if (event->type() == QEvent::LayoutRequest) {
            // The filter sees the request before the content does, so measuring is queued until
            // the content has handled it.
            QMetaObject::invokeMethod(this, &NotchView::measure, Qt::QueuedConnection);
        } else if (event->type() == QEvent::Resize) {
            ui_.setContentSize({double(content_->width()), double(content_->height())});
            layoutContent();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void NotchView::finishAnimations() {
    // A waiting refresh runs first, so that the spring and fades it starts are finished here too.
    // Its queued call still arrives later and, with nothing changed, only lays out again.
    if (refreshPending_) refresh();
    if (spring_ && spring_->state() == QAbstractAnimation::Running) spring_->setCurrentTime(spring_->duration());
    // The fades belong to the content widgets, so the search has to go below the direct children.
    for (auto* animation : findChildren<QPropertyAnimation*>()) animation->setCurrentTime(animation->duration());
}

void NotchView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shapePath(), Qt::black);
}

void NotchView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The shape is centred in the widget, so a new width moves it even when its own size stays.
    layoutContent();
}

}  // namespace corvane
