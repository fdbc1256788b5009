#include "overlay/X11OverlayPlatform.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <map>
#include <set>

#include "overlay/ReduceMotion.h"
#include "overlay/ScreenBackdrop.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11CoverTypes.h"
#include "overlay/X11Screen.h"
#include "overlay/X11ShieldLook.h"
#include "support/Logging.h"
#include "ui/DeviceSpace.h"

namespace corvane {

namespace {

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Other clients' grabs (an open menu, a drag) end soon; until then we keep asking.
constexpr int kGrabRetryMs = 250;

// Qt makes one group of sibling screens for each screen of the X display, in the display's order.
QScreen* qtScreen(int xScreen) {
    std::vector<QScreen*> firsts;
    for (QScreen* screen : QGuiApplication::screens()) {
        const auto siblings = screen->virtualSiblings();
        if (std::none_of(firsts.begin(), firsts.end(), [&](QScreen* s) { return siblings.contains(s); })) {
            firsts.push_back(screen);
        }
    }
    return xScreen >= 0 && std::size_t(xScreen) < firsts.size() ? firsts[std::size_t(xScreen)] : nullptr;
}

bool isOurWindow(std::uint32_t id) {
    if (id == XCB_NONE) return false;
    for (QWindow* window : QGuiApplication::allWindows()) {
        if (window->handle() && std::uint32_t(window->winId()) == id) return true;
    }
    return false;
}

}  // namespace

// Input that another client made up and sent (XSendEvent) rather than the person at the keyboard
// and pointer: while the rest lock holds, none of it drives our windows (the tray icon, the
// panels' Esc, the prompt's buttons).
class X11OverlayPlatform::SyntheticInputFilter final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (!(event->response_type & 0x80)) return false;
        switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE:
        case XCB_MOTION_NOTIFY:
        case XCB_ENTER_NOTIFY:
        case XCB_LEAVE_NOTIFY:
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT: return true;
        default: return false;
        }
    }
};

X11OverlayPlatform::X11OverlayPlatform(QObject* parent)
    : QObject(parent),
      watcher_(std::make_unique<X11DisplayWatcher>()),
      coverTypes_(std::make_unique<X11CoverTypes>(qtConnection())),
      grabTimer_(new QTimer(this)),
      lostTimer_(new QTimer(this)),
      checkTimer_(new QTimer(this)),
      markTimer_(new QTimer(this)),
      watch_(QRandomGenerator::system()->generate64()) {
    grabTimer_->setInterval(kGrabRetryMs);
    connect(grabTimer_, &QTimer::timeout, this, [this] { tryGrab(); });
    lostTimer_->setSingleShot(true);
    lostTimer_->setInterval(kKeyboardLostMs);
    connect(lostTimer_, &QTimer::timeout, this, [this] { keyboardLost(); });
    checkTimer_->setSingleShot(true);
    checkTimer_->setTimerType(Qt::PreciseTimer);
    connect(checkTimer_, &QTimer::timeout, this, [this] { checkShield(); });
    markTimer_->setInterval(kMarkChangeMs);
    connect(markTimer_, &QTimer::timeout, this, [this] { changeMarks(); });
    if (xcb_connection_t* c = qtConnection()) opacityAtom_ = internAtom(c, kOpacityProperty);
    for (const DisplayInfo& display : watcher_->displays()) {
        spares_.push_back(std::make_unique<ShieldPanel>(display.frame, nullptr, qtScreen(display.screen)));
        spares_.back()->mapHidden();
    }
    watcher_->onStackingChanged = [this] { keepPanelsOnTop(); };
    watcher_->onWindowsChanged = [this](const std::vector<std::uint32_t>& windows) { guardWindows(windows); };
}

X11OverlayPlatform::~X11OverlayPlatform() {
    ungrab();
    setWatching(false);
}

std::unique_ptr<OverlayPanel> X11OverlayPlatform::makePanel(const Rect& frame, std::function<void()> onEscapeKey) {
    return makePanel(DisplayInfo{std::nullopt, frame, watcher_->defaultScreen()}, std::move(onEscapeKey));
}

std::unique_ptr<OverlayPanel> X11OverlayPlatform::makePanel(const DisplayInfo& display,
                                                            std::function<void()> onEscapeKey) {
    QScreen* screen = qtScreen(display.screen);
    std::unique_ptr<ShieldPanel> panel;
    if (auto spare = std::find_if(spares_.begin(), spares_.end(), [&](const auto& s) { return s->madeFor() == screen; });
        spare != spares_.end()) {
        panel = std::move(*spare);
        spares_.erase(spare);
        panel->setOnEscapeKey(std::move(onEscapeKey));
        panel->setFrame(display.frame);
    } else {
        panel = std::make_unique<ShieldPanel>(display.frame, std::move(onEscapeKey), screen);
    }
    // Mapped now, not when it first covers: a compositor fading it in would show what it covers.
    panel->mapHidden();
    std::erase_if(panels_, [](const QPointer<ShieldPanel>& p) { return p.isNull(); });
    std::erase_if(panelRoots_, [this](const auto& entry) {
        return std::none_of(panels_.begin(), panels_.end(), [&](const QPointer<ShieldPanel>& p) { return p == entry.first; });
    });
    panels_.emplace_back(panel.get());
    panelRoots_[panel.get()] = watcher_->root(display.screen);
    panel->setMarkPattern(watch_.nextPattern(panel->markPattern(), ShieldPanel::kMarkCount));
    connect(panel.get(), &ShieldPanel::orderedIn, this, [this, p = panel.get()] { panelOrderedIn(*p); });
    // Its changes are seen wherever another client puts it.
    watcher_->watchWindow(std::uint32_t(panel->winId()));
    return panel;
}

void X11OverlayPlatform::guardWindows(const std::vector<std::uint32_t>& windows) {
    auto named = [&](const QWidget* widget) {
        return widget->testAttribute(Qt::WA_WState_Created) &&
               std::find(windows.begin(), windows.end(), std::uint32_t(widget->winId())) != windows.end();
    };
    xcb_connection_t* c = qtConnection();
    if (!c) return;
    bool restored = false;
    bool touched = false;
    for (const auto& panel : panels_) touched = touched || (panel && panel->isOrderedIn() && named(panel));
    // Any shown panel is looked at, once one of them was touched: one request can move several.
    for (const auto& panel : panels_) {
        if (touched && panel && panel->isOrderedIn()) restored = restore(*panel) || restored;
    }
    // The owner prompt holds the keyboard while it is up; an unmap would end the grab.
    if (keyboardWindow_ && keyboardWindow_->isVisible() && grabHolder_ &&
        std::find(windows.begin(), windows.end(), std::uint32_t(keyboardWindow_->winId())) != windows.end()) {
        const auto window = xcb_window_t(keyboardWindow_->winId());
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        if (attributes && attributes->map_state == XCB_MAP_STATE_UNMAPPED) {
            xcb_map_window(c, window);
            restored = true;
        }
        std::free(attributes);
    }
    // An open menu of ours that another client took off the screen would keep its grab from the
    // shield: it is closed, and the shield takes the grab back as after any menu.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowType() != Qt::Popup || !widget->isVisible() || !named(widget)) continue;
        auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xcb_window_t(widget->winId())), nullptr);
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) widget->close();
        std::free(attributes);
    }
    if (!restored) return;
    // The stacking order is read on another connection: it must see the windows mapped again.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    keepPanelsOnTop(true);
    tryGrab();
    xcb_flush(c);
}

bool X11OverlayPlatform::restore(ShieldPanel& panel) {
    xcb_connection_t* c = qtConnection();
    const auto window = xcb_window_t(panel.winId());
    const auto attributesCookie = xcb_get_window_attributes(c, window);
    const auto geometryCookie = xcb_get_geometry(c, window);
    const auto treeCookie = xcb_query_tree(c, window);
    const auto extentsCookie = xcb_shape_query_extents(c, window);
    const auto inputCookie = xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT);
    const auto opacityCookie = xcb_get_property(c, 0, window, opacityAtom_, XCB_ATOM_ANY, 0, 1);
    xcb_generic_error_t* error = nullptr;
    auto* attributes = xcb_get_window_attributes_reply(c, attributesCookie, &error);
    std::free(error);
    error = nullptr;
    auto* geometry = xcb_get_geometry_reply(c, geometryCookie, &error);
    std::free(error);
    error = nullptr;
    auto* tree = xcb_query_tree_reply(c, treeCookie, &error);
    std::free(error);
    error = nullptr;
    auto* extents = xcb_shape_query_extents_reply(c, extentsCookie, &error);
    std::free(error);
    error = nullptr;
    auto* input = xcb_shape_get_rectangles_reply(c, inputCookie, &error);
    std::free(error);
    error = nullptr;
    auto* opacity = xcb_get_property_reply(c, opacityCookie, &error);
    std::free(error);
    const bool gone = !attributes || !geometry || !tree;
    bool reshaped = false;
    bool faded = false;
    if (!gone && extents && input) {
        // Outline and clip shapes are never ours; the input region is the whole window while
        // locked and nothing otherwise.
        QRegion region;
        const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(input);
        for (int i = 0, n = xcb_shape_get_rectangles_rectangles_length(input); i < n; ++i) {
            region += QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
        }
        const QRegion want = panel.isLocked() ? QRegion(0, 0, geometry->width, geometry->height) : QRegion();
        if (extents->bounding_shaped || extents->clip_shaped || region != want) {
            panel.putShapeBack();
            reshaped = true;
        }
    }
    if (!gone && opacity && opacityAtom_ != XCB_ATOM_NONE) {
        // Fully opaque, as the panel states it: without it compositors apply rules of their own.
        const bool stated = opacity->type == XCB_ATOM_CARDINAL && opacity->format == 32 &&
                            xcb_get_property_value_length(opacity) == 4 &&
                            *static_cast<const std::uint32_t*>(xcb_get_property_value(opacity)) == X11CoverTypes::kOpaque;
        if (!stated) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, opacityAtom_, XCB_ATOM_CARDINAL, 32, 1,
                                &X11CoverTypes::kOpaque);
            faded = true;
        }
    }
    std::free(extents);
    std::free(input);
    std::free(opacity);
    bool moved = false;
    bool unmapped = false;
    if (!gone) {
        const QRect want = panel.nativeFrame();
        if (tree->parent != tree->root) {
            // Reparenting back maps it again where it was mapped.
            xcb_reparent_window(c, window, tree->root, std::int16_t(want.x()), std::int16_t(want.y()));
            moved = true;
        }
        if (moved || geometry->x != want.x() || geometry->y != want.y() || geometry->width != want.width() ||
            geometry->height != want.height() || geometry->border_width != 0) {
            const std::uint32_t values[] = {std::uint32_t(want.x()), std::uint32_t(want.y()), std::uint32_t(want.width()),
                                            std::uint32_t(want.height()), 0};
            xcb_configure_window(c, window,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                     XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_BORDER_WIDTH,
                                 values);
            moved = true;
        }
        if (attributes->map_state == XCB_MAP_STATE_UNMAPPED) {
            xcb_map_window(c, window);
            unmapped = true;
        }
    }
    std::free(attributes);
    std::free(geometry);
    std::free(tree);
    if (gone) {
        panel.renewWindow();
        watcher_->watchWindow(std::uint32_t(panel.winId()));
    }
    using Kind = ShieldWatch::PutBack;
    for (const auto& [done, kind] : {std::pair{reshaped, Kind::shape}, std::pair{faded, Kind::opacity},
                                     std::pair{gone || unmapped, Kind::mapping}, std::pair{moved && !gone, Kind::place}}) {
        if (done) putBack(kind);
    }
    if (reshaped && !std::exchange(toldShape_, true)) {
        qCWarning(lcApp, "Another program shaped a shield window: put back");
    }
    if (faded && !std::exchange(toldOpacity_, true)) {
        qCWarning(lcApp, "Another program changed a shield window's opacity: put back");
    }
    if (!(gone || moved || unmapped)) return reshaped || faded;
    if (!std::exchange(toldTampering_, true)) {
        qCWarning(lcApp, "Another program %s a shield window: put back", gone ? "destroyed" : unmapped ? "unmapped" : "moved");
    }
    return true;
}

void X11OverlayPlatform::keepPanelsOnTop(bool always) {
    // The session's locker puts its own window on top; it must stay there to be used.
    if (yielded_) return;
    std::set<std::uint32_t> shown;
    std::set<std::uint32_t> hidden;  // mapped, with an empty outline
    for (const auto& panel : panels_) {
        if (panel && panel->isOrderedIn()) {
            shown.insert(std::uint32_t(panel->winId()));
        } else if (panel && panel->isVisible()) {
            hidden.insert(std::uint32_t(panel->winId()));
        }
    }
    if (shown.empty()) {
        coverTypes_->uncover();
        return;
    }
    std::map<std::uint32_t, QWindow*> ours;
    std::vector<QWindow*> over;
    for (QWindow* window : QGuiApplication::allWindows()) {
        if (window->handle() && window->isVisible()) ours[std::uint32_t(window->winId())] = window;
        if (window->handle() && window->isVisible()) over.push_back(window);
    }
    coverTypes_->cover(over);
    // Each screen of the display has a stacking order of its own.
    bool raised = false;
    bool foreign = false;
    for (const std::vector<std::uint32_t>& order : watcher_->viewableTopLevelsOfEveryScreen()) {
        auto lowest = std::find_if(order.begin(), order.end(), [&](std::uint32_t w) { return shown.count(w); });
        const bool covered = std::any_of(lowest, order.end(), [&](std::uint32_t w) { return !ours.count(w); });
        foreign = foreign || covered;
        if (!covered && !always) continue;
        raised = true;
        for (std::uint32_t w : order) {
            if (auto it = ours.find(w); it != ours.end() && shown.count(w)) it->second->raise();
        }
        for (std::uint32_t w : order) {
            auto it = ours.find(w);
            if (it != ours.end() && !shown.count(w) && !hidden.count(w)) it->second->raise();
        }
    }
    if (!raised) return;
    // Qt sends its requests only when its own connection next has something to read: the window
    // over the shield would stay until then.
    if (xcb_connection_t* c = qtConnection()) xcb_flush(c);
    if (foreign) putBack(ShieldWatch::PutBack::stacking);
}

std::vector<DisplayInfo> X11OverlayPlatform::displays() { return watcher_->displays(); }

void X11OverlayPlatform::observe(std::function<void()> displaysChanged, std::function<void()> workspaceChanged) {
    // The panels made or moved for the new layout go to the server now, not at Qt's next read.
    watcher_->onDisplaysChanged = [displaysChanged = std::move(displaysChanged)] {
        if (displaysChanged) displaysChanged();
        if (xcb_connection_t* c = qtConnection()) xcb_flush(c);
    };
    watcher_->onWorkspaceChanged = std::move(workspaceChanged);
}

bool X11OverlayPlatform::hasCapturePermission() { return ScreenBackdrop::hasAccess(); }

void X11OverlayPlatform::capture(double sigmaScale, std::function<void(CaptureResult)> done) {
    std::weak_ptr<int> alive = alive_;
    // Readied here, before the shield's panels are ordered in over what is to be captured. When the
    // shield comes up, panels Qt has hidden but not yet unmapped on the server would count as
    // covering the screen; while it shows, panels just made for a new layout are left unsent, so
    // what they are about to cover is readied first.
    const bool shown = std::any_of(panels_.begin(), panels_.end(), [](const QPointer<ShieldPanel>& p) {
        return p && p->isOrderedIn();
    });
    if (xcb_connection_t* c = qtConnection(); c && !shown) {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    std::shared_ptr<void> prepared = ScreenBackdrop::prepareCapture();
    QThreadPool::globalInstance()->start([sigmaScale, done = std::move(done), alive, prepared = std::move(prepared)]() mutable {
        CaptureResult result = ScreenBackdrop::capture(sigmaScale, std::move(prepared));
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
    if (!panel) {
        grabHolder_ = nullptr;
        ungrab();
        giveFocusBack();
        setWatching(false);
        return;
    }
    // Grabbing on the new panel replaces the grab on the old one: no moment without it.
    grabHolder_ = panel;
    setWatching(true);
    updateGrab();
}

void X11OverlayPlatform::setKeyboardWindow(QWindow* window) {
    if (window == keyboardWindow_) return;
    keyboardWindow_ = window;
    // Moves the keyboard grab and the input focus at once, before the window it leaves goes away:
    // an unmapped grab window ends the grab, and a focus left to fall back could land on a
    // covered window.
    tryGrab(true);
}

void X11OverlayPlatform::setGrabYielded(bool yielded) {
    if (yielded == yielded_) return;
    yielded_ = yielded;
    updateGrab();
    if (!yielded_) keepPanelsOnTop();
    // No looks while a screen locker lies over the shield by right.
    if (yielded_) {
        checkTimer_->stop();
    } else if (markTimer_->isActive()) {
        checkTimer_->start(watch_.nextLookMs());
    }
}

void X11OverlayPlatform::setKeyboardOffered(bool offered) {
    if (offered == offered_) return;
    offered_ = offered;
    updateGrab();
}

void X11OverlayPlatform::updateGrab() {
    if (!grabHolder_ || yielded_ || offered_) {
        ungrab();
        return;
    }
    tryGrab();
    grabTimer_->start();
}

void X11OverlayPlatform::tryGrab(bool moveFocus) {
    xcb_connection_t* c = qtConnection();
    if (!c || !grabHolder_ || yielded_ || offered_ || !grabHolder_->isOrderedIn()) return;
    // An open menu holds the grab itself until it closes; the shield takes it back then.
    if (QApplication::activePopupWidget()) return;
    const auto window = xcb_window_t(grabHolder_->winId());
    // The owner prompt takes the keyboard itself: the grab window is where Qt sends the keys.
    const bool promptUp = keyboardWindow_ && keyboardWindow_->isVisible();
    auto keyboardWindow = promptUp ? xcb_window_t(keyboardWindow_->winId()) : window;
    // Owner events: our own windows (the notch, the owner prompt) still get their input as usual;
    // everything meant for other clients comes to the panel instead. A grab on a new window
    // replaces the one held, so it is never let go of in between.
    auto grabKeyboard = [&] {
        return xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 1, keyboardWindow, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
    };
    auto keyboard = grabKeyboard();
    // A prompt window another client destroyed or hid: the panel holds the keys instead.
    if (promptUp && (!keyboard || keyboard->status == XCB_GRAB_STATUS_NOT_VIEWABLE)) {
        std::free(keyboard);
        keyboardWindow = window;
        keyboard = grabKeyboard();
    }
    const std::uint16_t pointerEvents = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                        XCB_EVENT_MASK_LEAVE_WINDOW;
    auto pointer = xcb_grab_pointer_reply(c,
                                          xcb_grab_pointer(c, 1, window, pointerEvents, XCB_GRAB_MODE_ASYNC,
                                                           XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                          nullptr);
    grabbed_ = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS && pointer &&
               pointer->status == XCB_GRAB_STATUS_SUCCESS;
    if (grabbed_) {
        lostTimer_->stop();
        lostTold_ = false;
    } else {
        const bool heldElsewhere = (keyboard && keyboard->status == XCB_GRAB_STATUS_ALREADY_GRABBED) ||
                                   (pointer && pointer->status == XCB_GRAB_STATUS_ALREADY_GRABBED);
        lostWhy_ = heldElsewhere ? "another program holds the keyboard or pointer and no screen locker has shown itself"
                                 : "the shield's window cannot take the keyboard";
        if (!lostTimer_->isActive() && !lostTold_) lostTimer_->start();
    }
    std::free(keyboard);
    std::free(pointer);
    // Keys that slip past a grab (while another client's ends, a menu's is handed back) go to the
    // focus window: one of ours while the lock holds, never a covered one.
    if (grabbed_) holdFocus(keyboardWindow, !moveFocus);
}

void X11OverlayPlatform::holdFocus(std::uint32_t window, bool onlyIfForeign) {
    xcb_connection_t* c = qtConnection();
    if (!c) return;
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (!reply) return;
    const std::uint32_t focus = reply->focus;
    const bool ours = isOurWindow(focus);
    if (!ours && !savedFocus_) {
        savedFocus_ = focus;
        savedRevert_ = reply->revert_to;
    }
    std::free(reply);
    if ((onlyIfForeign && ours) || focus == window) return;
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    xcb_flush(c);
}

void X11OverlayPlatform::giveFocusBack() {
    const auto saved = std::exchange(savedFocus_, std::nullopt);
    xcb_connection_t* c = qtConnection();
    // While the session's locker is up the focus is its own.
    if (!saved || !c || yielded_) return;
    // The window may be gone meanwhile; the focus then falls back as the server decides.
    std::free(xcb_request_check(c, xcb_set_input_focus_checked(c, savedRevert_, *saved, XCB_CURRENT_TIME)));
}

void X11OverlayPlatform::keyboardLost() {
    if (grabbed_ || !grabHolder_ || yielded_ || offered_) return;
    lostTold_ = true;
    qCWarning(lcApp, "The shield has not had the keyboard back for a second (%s): the session is locked instead",
              lostWhy_.c_str());
    if (onKeyboardLost) onKeyboardLost(lostWhy_);
}

// Keeps the holder: setInputGrab() and setGrabYielded() decide whether to grab again.
void X11OverlayPlatform::ungrab() {
    grabTimer_->stop();
    lostTimer_->stop();
    lostTold_ = false;
    xcb_connection_t* c = qtConnection();
    if (c && (grabbed_ || grabHolder_)) {
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_flush(c);
    }
    grabbed_ = false;
}

void X11OverlayPlatform::setWatching(bool watching) {
    if (watching == watching_ || !qApp) return;
    watching_ = watching;
    if (watching) {
        if (!syntheticFilter_) syntheticFilter_ = std::make_unique<SyntheticInputFilter>();
        qApp->installNativeEventFilter(syntheticFilter_.get());
        qApp->installEventFilter(this);
    } else {
        qApp->removeNativeEventFilter(syntheticFilter_.get());
        qApp->removeEventFilter(this);
    }
}

void X11OverlayPlatform::panelOrderedIn(ShieldPanel& panel) {
    // Out of the guard while ordered out: whatever another program did to it meanwhile is put back
    // before it is to cover.
    restore(panel);
    if (!markTimer_->isActive()) {
        checkTimer_->start(watch_.nextLookMs());
        markTimer_->start();
    }
}

bool X11OverlayPlatform::eventFilter(QObject* watched, QEvent* event) {
    // A closing menu has just let go of the keyboard and pointer (Qt ungrabs for its popups):
    // the shield takes them back in the same turn.
    if (event->type() == QEvent::Hide && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->windowType() == Qt::Popup) {
        tryGrab();
    }
    return false;
}

void X11OverlayPlatform::checkShield() {
    std::vector<LookedPanel> shown;
    std::set<std::uint32_t> shields;
    bool ready = false;
    for (const auto& panel : panels_) {
        if (panel && panel->testAttribute(Qt::WA_WState_Created)) shields.insert(std::uint32_t(panel->winId()));
        if (!panel || !panel->isOrderedIn()) continue;
        // Coming up or going, the shield lets the screen through by design.
        const bool opaque = !panel->isFading();
        shown.push_back({panel.data(), panelRoots_[panel.data()], opaque});
        ready = ready || opaque;
    }
    if (shown.empty()) {
        checkTimer_->stop();
        markTimer_->stop();
        coverTypes_->uncover();
        watch_.clear();
        return;
    }
    // A screen locker that was believed lies over the shield by right.
    if (yielded_) {
        watch_.clear();
        return;
    }
    // The next look's moment, whatever this one finds: nothing on the screen tells it.
    checkTimer_->start(watch_.nextLookMs());
    xcb_connection_t* c = qtConnection();
    if (!ready || !c) {
        watch_.clear();
        return;
    }
    const std::int64_t now = ShieldPanel::nowMs();
    if (!looker_) looker_ = std::make_unique<X11ShieldLooker>(c);
    const ShieldLook look = looker_->look(shown, shields, now);
    if (look.judged == 0) return;
    ++comparisons_;
    watch_.look(look.failed > 0, now, look.differed);
    if (look.failed > 0) {
        // A window that raised itself over the shield, or a change not yet put back: the shield is
        // put back and raised.
        for (const LookedPanel& p : shown) restore(*p.panel);
        keepPanelsOnTop(true);
        tryGrab();
        xcb_flush(c);
    }
    lockIfCalledFor();
}

void X11OverlayPlatform::putBack(ShieldWatch::PutBack kind) {
    watch_.putBack(kind, ShieldPanel::nowMs());
    lockIfCalledFor();
}

void X11OverlayPlatform::lockIfCalledFor() {
    const auto why = watch_.lockReason(ShieldPanel::nowMs());
    if (!why) return;
    qCWarning(lcApp, "%s: the session is locked instead", why->c_str());
    if (onShieldUnseen) onShieldUnseen(*why);
}

void X11OverlayPlatform::changeMarks() {
    for (const auto& panel : panels_) {
        if (panel && panel->isOrderedIn()) panel->setMarkPattern(watch_.nextPattern(panel->markPattern(), ShieldPanel::kMarkCount));
    }
}

}  // namespace corvane
