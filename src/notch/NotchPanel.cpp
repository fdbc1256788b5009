/*
 * Hosts the notch view in a top-level window and cuts that window to the drawn outline with the X
 * shape extension. applyShapes() does the cutting; it runs at construction, when the view reports
 * a new shape, when the panel is brought to the front and when mouse handling switches. It sets
 * the input region each time, and the bounding region only while `composited_` is false.
 */
#include "notch/NotchPanel.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QTransform>
#include <cstdlib>
#include <vector>

#include "notch/NotchView.h"

namespace corvane {

namespace {

// Null before the application object exists or on a platform other than X11; the callers then skip
// their X requests.
xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Whether a compositing manager blends windows with an alpha channel on the default screen.
bool hasCompositor(xcb_connection_t* c) {
    auto cookie = xcb_intern_atom(c, 1, 12, "_NET_WM_CM_S0");
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!atom) return false;
    const xcb_atom_t name = atom->atom;
    std::free(atom);
    if (name == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, name), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    // xcb leaves replies for the caller to free, and free() accepts null, so a failed request
    // needs no branch of its own.
    std::free(owner);
    return owned;
}

// X stores these positions and sizes in 16 bits, so the region has to fit that range.
std::vector<xcb_rectangle_t> rectangles(const QRegion& region) {
    std::vector<xcb_rectangle_t> out;
    for (const QRect& r : region) {
        out.push_back({std::int16_t(r.x()), std::int16_t(r.y()), std::uint16_t(r.width()), std::uint16_t(r.height())});
    }
    return out;
}

}  // namespace

// `view` must really be a NotchView, since the cast is not checked.
NotchPanel::NotchPanel(QWidget* view, std::function<QRect(const Rect&)> toScreen)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      view_(static_cast<NotchView*>(view)), toScreen_(std::move(toScreen)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Corvane Notch"));
    view_->setParent(this);
    // setParent() hides the widget it moves, so the view has to be shown again explicitly.
    view_->show();
    if (xcb_connection_t* c = x11Connection()) composited_ = hasCompositor(c);
    connect(view_, &NotchView::shapeChanged, this, &NotchPanel::applyShapes);
    winId();  // the native window exists from here on, so its shapes can be set
    applyShapes();
}

void NotchPanel::setFrame(const Rect& frame) { setGeometry(toScreen_(frame)); }

void NotchPanel::orderFront() {
    show();
    raise();
    applyShapes();
}

void NotchPanel::setIgnoresMouseEvents(bool ignores) {
    // An unchanged value sends nothing to the X server.
    if (ignores == ignoresMouseEvents_) return;
    ignoresMouseEvents_ = ignores;
    applyShapes();
}

void NotchPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    view_->setGeometry(rect());
}

void NotchPanel::applyShapes() {
    xcb_connection_t* c = x11Connection();
    // winId() would create a missing native window, so the attribute is tested first.
    if (!c || !testAttribute(Qt::WA_WState_Created)) return;
    const auto window = xcb_window_t(winId());
    // The X shapes are in the window's device pixels; the view draws in logical ones.
    const double ratio = devicePixelRatioF();
    // With a ratio of 2, the point (100, 30) of the outline becomes (200, 60) in the window.
    const QRegion shape(view_->shapePath().toFillPolygon(QTransform::fromScale(ratio, ratio)).toPolygon());
    if (!composited_) {
        const auto visible = rectangles(shape);
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                             std::uint32_t(visible.size()), visible.data());
    }
    // An empty list sets an empty input region, so every click passes through while the picture
    // stays as it was.
    const auto input = ignoresMouseEvents_ ? std::vector<xcb_rectangle_t>() : rectangles(shape);
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                         std::uint32_t(input.size()), input.data());
    // xcb buffers requests; without the flush the new shapes could wait until something else is
    // sent.
    xcb_flush(c);
}

}  // namespace corvane
