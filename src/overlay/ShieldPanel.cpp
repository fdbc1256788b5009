#include "overlay/ShieldPanel.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <chrono>
#include <cmath>

#include "overlay/BackdropView.h"
#include "overlay/X11CoverTypes.h"
#include "ui/DeviceSpace.h"

namespace corvane {

namespace {

class DimView : public QWidget {
public:
    explicit DimView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    void setAlpha(double alpha) {
        alpha_ = alpha;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (alpha_ <= 0) return;
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, float(std::min(1.0, alpha_))));
    }

private:
    double alpha_ = 0;
};

// One pair of squares, `kCell` logical pixels each: at 1.5 or 2 device pixels a logical one, the
// middle of each square still lies a whole device pixel from its edges.
constexpr int kCell = 3;
const QColor kMarkGreyColour(kMarkGrey, kMarkGrey, kMarkGrey);
const QColor kMarkBlack(0, 0, 0);

// Where the pairs lie, as fractions of the panel's width and height.
constexpr std::array<QPointF, ShieldPanel::kMarkCount> kMarkSpots{
    {{0.1, 0.3}, {0.9, 0.3}, {0.1, 0.7}, {0.9, 0.7}, {0.3, 0.88}, {0.7, 0.88}}};

class MarkView : public QWidget {
public:
    explicit MarkView(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_OpaquePaintEvent);
        resize(2 * kCell, kCell);
    }
    void setLeftGrey(bool leftGrey) {
        if (leftGrey_ == leftGrey) return;
        leftGrey_ = leftGrey;
        update();
    }
    bool leftGrey() const { return leftGrey_; }
    const std::optional<DrawnMark>& drawn() const { return drawn_; }
    // Shown afresh or moved: what was painted before is not where the mark now lies.
    void paintAfresh() {
        drawn_.reset();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(0, 0, kCell, kCell), leftGrey_ ? kMarkGreyColour : kMarkBlack);
        painter.fillRect(QRect(kCell, 0, kCell, kCell), leftGrey_ ? kMarkBlack : kMarkGreyColour);
        // The same again (an exposure) changes nothing of what the screen is to show.
        if (!drawn_ || drawn_->leftGrey != leftGrey_) {
            drawn_ = DrawnMark{leftGrey_, drawn_ ? std::optional(drawn_->leftGrey) : std::nullopt, ShieldPanel::nowMs()};
        }
    }

private:
    bool leftGrey_ = true;
    std::optional<DrawnMark> drawn_;
};

xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Sets the window's shape of `kind` to the whole window (its default), or to nothing.
void setWholeOrNothing(QWidget& widget, xcb_shape_kind_t kind, bool whole) {
    xcb_connection_t* c = x11Connection();
    if (!c || !widget.testAttribute(Qt::WA_WState_Created)) return;
    const auto window = xcb_window_t(widget.winId());
    if (whole) {
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, kind, window, 0, 0, XCB_NONE);
    } else {
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0, nullptr);
    }
    xcb_flush(c);
}

}  // namespace

const QColor ShieldPanel::kMaterial(28, 28, 30);

ShieldPanel::ShieldPanel(const Rect& frame, std::function<void()> onEscapeKey, QScreen* screen)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      backdrop_(new BackdropView(this)),
      dimView_(new DimView(this)),
      fade_(new QVariantAnimation(this)),
      onEscapeKey_(std::move(onEscapeKey)),
      screen_(screen) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Corvane Shield"));
    backdrop_->hide();
    // Made last, so they lie over the backdrop and the dim layer.
    for (QWidget*& mark : markViews_) mark = new MarkView(this);
    setMarkPattern(0);
    // Made on that screen's root from the start: frames are in its coordinates.
    if (screen) setScreen(screen);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { alpha_ = value.toDouble(); });
    connect(fade_, &QVariantAnimation::finished, this, [this] { finishFade(); });
    setFrame(frame);
    prepareWindow();
}

void ShieldPanel::prepareWindow() {
    winId();  // the native window exists from here on, so its shapes can be set
    applyOutline();
    applyInputShape();
    // Where a window that came over the panel is pushed back under, the server fills the panel
    // with this at once, before Qt has drawn it again: the window's picture never lingers there.
    if (xcb_connection_t* c = x11Connection()) {
        const std::uint32_t pixel = kMaterial.rgb() & 0xffffffu;
        xcb_change_window_attributes(c, xcb_window_t(winId()), XCB_CW_BACK_PIXEL, &pixel);
        X11CoverTypes::markNeverDimmed(c, std::uint32_t(winId()));
        xcb_flush(c);
    }
}

QRect ShieldPanel::nativeFrame() const {
    // As Qt places a window: its corner and size scaled by its screen's ratio.
    const QRectF device = ui::toDevice(QRectF(ui::coveringLogical(frame_)));
    return QRect(int(std::lround(device.x())), int(std::lround(device.y())), int(std::lround(device.width())),
                 int(std::lround(device.height())));
}

void ShieldPanel::renewWindow() {
    const bool shown = isVisible();
    // Qt still holds the dead window's number: it lets go of it (the server answers that it is
    // gone), then makes a new one.
    hide();
    destroy(true, true);
    if (screen_) setScreen(screen_);
    setGeometry(ui::coveringLogical(frame_));
    prepareWindow();
    mappedAtMs_.reset();
    if (shown) {
        show();
        raise();
    }
}

void ShieldPanel::mapHidden() {
    if (isVisible()) return;
    orderedIn_ = false;
    applyOutline();
    show();
    mappedAtMs_ = nowMs();
}

ShieldPanel::~ShieldPanel() { fadeCompletion_ = nullptr; }

// Displays come in device pixels; the window covers at least all of them.
void ShieldPanel::setFrame(const Rect& frame) {
    const QRect before = frame_;
    frame_ = QRect(int(frame.x), int(frame.y), int(frame.width), int(frame.height));
    if (frame_ != before) repaintMarks();
    setGeometry(ui::coveringLogical(QRect(int(frame.x), int(frame.y), int(frame.width), int(frame.height))));
}

double ShieldPanel::alpha() const { return alpha_; }

void ShieldPanel::setAlpha(double alpha) {
    if (fade_->state() == QAbstractAnimation::Running) {
        fade_->stop();
        finishFade();
    }
    alpha_ = alpha;
}

void ShieldPanel::animateAlpha(double target, double duration, std::function<void()> completion) {
    // A new fade cuts the running one short; its completion still runs, as its owner expects.
    if (fade_->state() == QAbstractAnimation::Running) {
        fade_->stop();
        finishFade();
    }
    fadeCompletion_ = std::move(completion);
    fade_->setStartValue(alpha_);
    fade_->setEndValue(target);
    fade_->setDuration(std::max(1, int(duration * 1000)));
    fade_->start();
}

void ShieldPanel::finishFade() {
    if (auto completion = std::exchange(fadeCompletion_, nullptr)) completion();
}

void ShieldPanel::orderFront() {
    const bool coming = !isOrderedIn();
    const bool mapping = !isVisible();
    orderedIn_ = true;
    if (mapping) {
        applyOutline();
        show();
        mappedAtMs_ = nowMs();
        raise();
    } else {
        raise();
        if (coming) {
            applyOutline();
            // Qt may only put its old picture back for the exposure: the marks are painted anew,
            // and not judged before that can be on the screen.
            repaintMarks();
        }
    }
    applyInputShape();
    if (coming) emit orderedIn();
}

void ShieldPanel::orderOut() {
    if (!orderedIn_) return;
    orderedIn_ = false;
    applyOutline();
}

bool ShieldPanel::isOrderedIn() const { return orderedIn_ && isVisible(); }

void ShieldPanel::setDimming(double alpha) { static_cast<DimView*>(dimView_)->setAlpha(alpha); }

bool ShieldPanel::holdsCapture() const { return backdrop_->holdsCapture(); }

void ShieldPanel::setLevels(const std::optional<BackdropLevels>& levels, bool crossfade) {
    backdrop_->setLevels(levels, crossfade);
}

void ShieldPanel::animateBlur(bool in, double duration) { backdrop_->animateBlur(in, duration); }

bool ShieldPanel::isBackdropHidden() const { return backdrop_->isHidden(); }

void ShieldPanel::setBackdropHidden(bool hidden) { backdrop_->setHidden(hidden); }

void ShieldPanel::setLocked(bool locked) {
    if (locked_ == locked) return;
    locked_ = locked;
    applyInputShape();
}

void ShieldPanel::applyOutline() { setWholeOrNothing(*this, XCB_SHAPE_SK_BOUNDING, orderedIn_); }

// Locked, the whole window takes the pointer; otherwise every click goes to the window below.
void ShieldPanel::applyInputShape() { setWholeOrNothing(*this, XCB_SHAPE_SK_INPUT, locked_); }

void ShieldPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kMaterial);
}

void ShieldPanel::resizeEvent(QResizeEvent*) {
    backdrop_->setGeometry(rect());
    dimView_->setGeometry(rect());
    for (int i = 0; i < kMarkCount; ++i) {
        const QPoint spot(int(width() * kMarkSpots[i].x()), int(height() * kMarkSpots[i].y()));
        if (spot == markViews_[i]->pos()) continue;
        markViews_[i]->move(spot);
        static_cast<MarkView*>(markViews_[i])->paintAfresh();
    }
}

void ShieldPanel::showEvent(QShowEvent*) { repaintMarks(); }

void ShieldPanel::repaintMarks() {
    for (QWidget* mark : markViews_) static_cast<MarkView*>(mark)->paintAfresh();
}

std::int64_t ShieldPanel::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ShieldPanel::isFading() const { return fade_->state() == QAbstractAnimation::Running; }

void ShieldPanel::setMarkPattern(std::uint32_t pattern) {
    markPattern_ = pattern;
    for (int i = 0; i < kMarkCount; ++i) static_cast<MarkView*>(markViews_[i])->setLeftGrey((pattern >> i) & 1);
}

std::array<ShieldPanel::Mark, ShieldPanel::kMarkCount> ShieldPanel::marks() const {
    // Logical to device pixels: the window's own ratio, from its corner.
    const qreal ratio = devicePixelRatioF();
    auto device = [ratio](QPointF logical) {
        return QPoint(int(std::floor(logical.x() * ratio)), int(std::floor(logical.y() * ratio)));
    };
    std::array<Mark, kMarkCount> result;
    for (int i = 0; i < kMarkCount; ++i) {
        const auto* view = static_cast<const MarkView*>(markViews_[i]);
        const QPointF left = QPointF(view->pos()) + QPointF(kCell / 2.0, kCell / 2.0);
        result[i] = Mark{device(left), device(left + QPointF(kCell, 0)), view->drawn()};
    }
    return result;
}

void ShieldPanel::putShapeBack() {
    xcb_connection_t* c = x11Connection();
    if (!c || !testAttribute(Qt::WA_WState_Created)) return;
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_CLIP, xcb_window_t(winId()), 0, 0, XCB_NONE);
    applyOutline();
    applyInputShape();
}

void ShieldPanel::keyPressEvent(QKeyEvent* event) {
    // While locked the panels hold the keyboard, so Esc arrives here rather than at the hot key.
    if (locked_ && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (onEscapeKey_) onEscapeKey_();
        return;
    }
    event->accept();  // nothing typed on the shield goes anywhere else
}

}  // namespace corvane
