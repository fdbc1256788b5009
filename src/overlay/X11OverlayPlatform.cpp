#include "overlay/X11OverlayPlatform.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <map>
#include <set>

#include "overlay/ReduceMotion.h"
#include "overlay/ScreenBackdrop.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11Screen.h"

namespace corvane {

namespace {

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Other clients' grabs (an open menu, a drag) end soon; until then we keep asking.
constexpr int kGrabRetryMs = 250;

}  // namespace

// The watcher's screen source redirects every top-level window from here on, before any panel
// covers one, so what the panels cover can be read later.
X11OverlayPlatform::X11OverlayPlatform(QObject* parent)
    : QObject(parent), watcher_(std::make_unique<X11DisplayWatcher>()), grabTimer_(new QTimer(this)) {
    grabTimer_->setInterval(kGrabRetryMs);
    connect(grabTimer_, &QTimer::timeout, this, &X11OverlayPlatform::tryGrab);
    watcher_->onStackingChanged = [this] { keepPanelsOnTop(); };
}

X11OverlayPlatform::~X11OverlayPlatform() { ungrab(); }

std::unique_ptr<OverlayPanel> X11OverlayPlatform::makePanel(const Rect& frame, std::function<void()> onEscapeKey) {
    auto panel = std::make_unique<ShieldPanel>(frame, std::move(onEscapeKey));
    std::erase_if(panels_, [](const QPointer<ShieldPanel>& p) { return p.isNull(); });
    panels_.emplace_back(panel.get());
    return panel;
}

void X11OverlayPlatform::keepPanelsOnTop() {
    // The session's locker puts its own window on top; it must stay there to be used.
    if (yielded_) return;
    std::set<std::uint32_t> shown;
    for (const auto& panel : panels_) {
        if (panel && panel->isVisible()) shown.insert(std::uint32_t(panel->winId()));
    }
    if (shown.empty()) return;
    std::map<std::uint32_t, QWindow*> ours;
    for (QWindow* window : QGuiApplication::allWindows()) {
        if (window->handle() && window->isVisible()) ours[std::uint32_t(window->winId())] = window;
    }
    const std::vector<std::uint32_t> order = watcher_->viewableTopLevels();
    auto lowest = std::find_if(order.begin(), order.end(), [&](std::uint32_t w) { return shown.count(w); });
    const bool covered = std::any_of(lowest, order.end(), [&](std::uint32_t w) { return !ours.count(w); });
    if (!covered) return;
    for (const auto& panel : panels_) {
        if (panel && panel->isVisible()) panel->raise();
    }
    for (std::uint32_t w : order) {
        auto it = ours.find(w);
        if (it != ours.end() && !shown.count(w)) it->second->raise();
    }
}

std::vector<DisplayInfo> X11OverlayPlatform::displays() { return watcher_->displays(); }

void X11OverlayPlatform::observe(std::function<void()> displaysChanged, std::function<void()> workspaceChanged) {
    watcher_->onDisplaysChanged = std::move(displaysChanged);
    watcher_->onWorkspaceChanged = std::move(workspaceChanged);
}

bool X11OverlayPlatform::hasCapturePermission() { return ScreenBackdrop::hasAccess(); }

void X11OverlayPlatform::capture(double sigmaScale, std::function<void(CaptureResult)> done) {
    std::weak_ptr<int> alive = alive_;
    QThreadPool::globalInstance()->start([sigmaScale, done = std::move(done), alive]() mutable {
        CaptureResult result = ScreenBackdrop::capture(sigmaScale);
        // The application object outlives every platform; the token tells whether ours is gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done = std::move(done), alive, result = std::move(result)]() mutable {
                if (alive.lock()) done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

bool X11OverlayPlatform::reduceMotion() { return desktopReducesMotion(); }

void X11OverlayPlatform::setInputGrab(OverlayPanel* holder) {
    auto* panel = dynamic_cast<ShieldPanel*>(holder);
    if (panel == grabHolder_ && (panel == nullptr || grabbed_ || yielded_)) return;
    ungrab();
    grabHolder_ = panel;
    updateGrab();
}

void X11OverlayPlatform::setKeyboardWindow(QWindow* window) {
    if (window == keyboardWindow_) return;
    keyboardWindow_ = window;
    tryGrab();  // moves the keyboard grab at once
}

void X11OverlayPlatform::setGrabYielded(bool yielded) {
    if (yielded == yielded_) return;
    yielded_ = yielded;
    updateGrab();
    if (!yielded_) keepPanelsOnTop();
}

void X11OverlayPlatform::updateGrab() {
    if (!grabHolder_ || yielded_) {
        ungrab();
        return;
    }
    tryGrab();
    grabTimer_->start();
}

void X11OverlayPlatform::tryGrab() {
    xcb_connection_t* c = qtConnection();
    if (!c || !grabHolder_ || yielded_ || !grabHolder_->isVisible()) return;
    const auto window = xcb_window_t(grabHolder_->winId());
    // The owner prompt takes the keyboard itself: the grab window is where Qt sends the keys.
    const bool promptUp = keyboardWindow_ && keyboardWindow_->isVisible();
    const auto keyboardWindow = promptUp ? xcb_window_t(keyboardWindow_->winId()) : window;
    // Owner events: our own windows (the notch, the owner prompt) still get their input as usual;
    // everything meant for other clients comes to the panel instead.
    auto keyboard = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 1, keyboardWindow, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    const std::uint16_t pointerEvents = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                        XCB_EVENT_MASK_LEAVE_WINDOW;
    auto pointer = xcb_grab_pointer_reply(c,
                                          xcb_grab_pointer(c, 1, window, pointerEvents, XCB_GRAB_MODE_ASYNC,
                                                           XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                          nullptr);
    grabbed_ = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS && pointer &&
               pointer->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(keyboard);
    std::free(pointer);
}

// Keeps the holder: setInputGrab() and setGrabYielded() decide whether to grab again.
void X11OverlayPlatform::ungrab() {
    grabTimer_->stop();
    xcb_connection_t* c = qtConnection();
    if (c && (grabbed_ || grabHolder_)) {
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_flush(c);
    }
    grabbed_ = false;
}

}  // namespace corvane
