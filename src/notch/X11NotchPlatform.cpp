/*
 * Tells the notch code where the screens and the pointer are on an X11 desktop, and makes its
 * panel. `ScreenSpace` converts between Qt's y-down coordinates and the y-up global ones, and is
 * built from the primary screen's geometry at the time of the query. Screen signals are gathered
 * into one queued call of the stored callback, while pointer observers go straight to the pointer
 * source.
 */
#include "notch/X11NotchPlatform.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "notch/NotchPanel.h"
#include "ui/DeviceSpace.h"

namespace corvane {

// The result's y is the rectangle's lower edge, measured up from the primary screen's bottom. With
// a 1920x1080 primary at the origin, a rectangle at y 50 with height 100 gets 1080 - 150 = 930.
Rect ScreenSpace::toGlobal(const QRect& rect) const {
    const int bottom = primary.y() + primary.height();
    return Rect{double(rect.x() - primary.x()), double(bottom - (rect.y() + rect.height())), double(rect.width()),
                double(rect.height())};
}

Point ScreenSpace::toGlobal(Point rootPoint) const {
    const int bottom = primary.y() + primary.height();
    return Point{rootPoint.x - primary.x(), bottom - rootPoint.y};
}

// Inverse of the rectangle conversion: 1080 - 930 - 100 gives back y 50. Values are rounded to the
// nearest pixel because the global side works in doubles.
QRect ScreenSpace::toScreen(const Rect& rect) const {
    const int bottom = primary.y() + primary.height();
    return QRect(int(std::lround(rect.x + primary.x())), int(std::lround(bottom - rect.y - rect.height)),
                 int(std::lround(rect.width)), int(std::lround(rect.height)));
}

X11NotchPlatform::X11NotchPlatform(PointerSource& pointer, QObject* parent) : QObject(parent), pointer_(pointer) {}

ScreenSpace X11NotchPlatform::space() const {
    QScreen* primary = QGuiApplication::primaryScreen();
    // With no primary screen the empty rectangle leaves x as it is and merely negates y.
    return ScreenSpace{primary ? primary->geometry() : QRect()};
}

// X screens have no camera housing: no top inset, no menu-bar areas beside one.
std::vector<NotchScreen> X11NotchPlatform::screens() {
    const ScreenSpace space = this->space();
    std::vector<NotchScreen> screens;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary) screens.push_back({space.toGlobal(primary->geometry())});
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary) screens.push_back({space.toGlobal(screen->geometry())});
    }
    return screens;
}

std::optional<std::size_t> X11NotchPlatform::mainScreen() {
    QWindow* focus = QGuiApplication::focusWindow();
    if (!focus || !focus->screen()) return std::nullopt;
    const Rect frame = space().toGlobal(focus->screen()->geometry());
    const auto all = screens();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Matching on the frame gives an index in the order of `screens()`, primary first; screens
        // that mirror each other share a frame and give the first.
        if (all[i].frame == frame) return i;
    }
    return std::nullopt;
}

// The pointer comes in device pixels; screens and the panel are laid out in logical ones.
Point X11NotchPlatform::pointerLocation() {
    const Point device = pointer_.location();
    const QPointF logical = ui::toLogical(QPointF(device.x, device.y));
    return space().toGlobal(Point{logical.x(), logical.y()});
}

void X11NotchPlatform::observeScreens(std::function<void()> changed) {
    screensChanged_ = std::move(changed);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        watch(screen);
        screensChanged();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &X11NotchPlatform::screensChanged);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &X11NotchPlatform::screensChanged);
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
}

void X11NotchPlatform::watch(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, &X11NotchPlatform::screensChanged);
}

// One change of the layout arrives as several signals; the panel is placed once they are all in.
void X11NotchPlatform::screensChanged() {
    if (changePending_) return;
    changePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the callback runs, so a change arriving during it queues another
            // round.
            changePending_ = false;
            if (screensChanged_) screensChanged_();
        },
        Qt::QueuedConnection);
}

void X11NotchPlatform::observePointer(std::function<void()> moved) { pointer_.observe(std::move(moved)); }

std::unique_ptr<NotchPanelWindow> X11NotchPlatform::makePanel(QWidget* view) {
    // The space is worked out at each conversion, so a changed primary screen is taken into
    // account. The lambda holds `this`, so the platform must outlive its use.
    return std::make_unique<NotchPanel>(view, [this](const Rect& frame) { return space().toScreen(frame); });
}

}  // namespace corvane
