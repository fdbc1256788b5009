/*
 * Gives windows that bypass the window manager the dock type and a stated opacity, and puts their
 * old properties back later. Covering treats the windows it is handed at once and installs an
 * application-wide event filter that treats others as they are shown. Both paths end in one
 * routine, which records what a window had before overwriting it. Uncovering, which the destructor
 * also runs, removes the filter and then restores from those records.
 */
#include "overlay/X11CoverTypes.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <cstring>

#include "overlay/X11Screen.h"

namespace corvane {

// Types each window of ours as it is shown (the event comes before it is mapped).
class X11CoverTypes::ShowFilter : public QObject {
public:
    explicit ShowFilter(X11CoverTypes& types) : types_(types) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            // Asking an uncreated widget for its winId() would create its native window, so such a
            // widget is passed over.
            if (widget->isWindow() && widget->testAttribute(Qt::WA_WState_Created)) {
                types_.retype(std::uint32_t(widget->winId()));
                xcb_flush(types_.c_);
            }
        }
        // False lets the event go on to the widget; true would swallow its show event.
        return false;
    }

private:
    X11CoverTypes& types_;
};

X11CoverTypes::X11CoverTypes(xcb_connection_t* connection) : c_(connection) {
    if (!c_) return;
    typeAtom_ = internAtom(c_, "_NET_WM_WINDOW_TYPE");
    dockAtom_ = internAtom(c_, "_NET_WM_WINDOW_TYPE_DOCK");
    opacityAtom_ = internAtom(c_, kOpacityProperty);
}

X11CoverTypes::~X11CoverTypes() { uncover(); }

// Keeps no record, so uncover() never undoes it, and leaves the flush to the caller. The type and
// the opacity are set independently: one missing atom does not hold back the other.
void X11CoverTypes::markNeverDimmed(xcb_connection_t* c, std::uint32_t window) {
    if (!c) return;
    const xcb_atom_t type = internAtom(c, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t dock = internAtom(c, "_NET_WM_WINDOW_TYPE_DOCK");
    const xcb_atom_t opacity = internAtom(c, kOpacityProperty);
    if (type != XCB_ATOM_NONE && dock != XCB_ATOM_NONE) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, type, XCB_ATOM_ATOM, 32, 1, &dock);
    }
    if (opacity != XCB_ATOM_NONE) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, opacity, XCB_ATOM_CARDINAL, 32, 1, &kOpaque);
    }
}

void X11CoverTypes::cover(const std::vector<QWindow*>& windows) {
    if (!c_) return;
    if (!showFilter_ && qApp) {
        showFilter_ = std::make_unique<ShowFilter>(*this);
        qApp->installEventFilter(showFilter_.get());
    }
    for (QWindow* window : windows) {
        if (window && window->handle()) retype(std::uint32_t(window->winId()));
    }
    xcb_flush(c_);
}

void X11CoverTypes::retype(std::uint32_t window) {
    // A window already recorded is skipped, so its first record, the one to restore, is never
    // overwritten.
    if (typeAtom_ == XCB_ATOM_NONE || dockAtom_ == XCB_ATOM_NONE || opacityAtom_ == XCB_ATOM_NONE ||
        retyped_.count(window)) {
        return;
    }
    // Only windows no window manager frames: a framed one lies under the shield like any other.
    auto* attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    // No reply, as for a window already gone, counts as managed and leaves it alone.
    const bool unmanaged = attributes && attributes->override_redirect;
    std::free(attributes);
    if (!unmanaged) return;
    // Both requests go out before either reply is awaited, which saves a round trip.
    const auto typeCookie = xcb_get_property(c_, 0, window, typeAtom_, XCB_ATOM_ATOM, 0, 16);
    const auto opacityCookie = xcb_get_property(c_, 0, window, opacityAtom_, XCB_ATOM_CARDINAL, 0, 1);
    Had had;
    auto* types = xcb_get_property_reply(c_, typeCookie, nullptr);
    if (types && types->format == 32) {
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(types));
        // The length is in bytes: two atoms come as 8, so 8 / 4 gives two values. An absent
        // property has format 0 and leaves the list empty.
        had.types.assign(values, values + xcb_get_property_value_length(types) / 4);
    }
    std::free(types);
    auto* opacity = xcb_get_property_reply(c_, opacityCookie, nullptr);
    if (opacity && opacity->format == 32 && xcb_get_property_value_length(opacity) == 4) {
        had.opacity = *static_cast<const std::uint32_t*>(xcb_get_property_value(opacity));
    }
    std::free(opacity);
    // Already one (a shield panel): nothing to give back.
    if (had.types == std::vector<std::uint32_t>{dockAtom_} && had.opacity == kOpaque) return;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, typeAtom_, XCB_ATOM_ATOM, 32, 1, &dockAtom_);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, opacityAtom_, XCB_ATOM_CARDINAL, 32, 1, &kOpaque);
    retyped_[window] = std::move(had);
}

void X11CoverTypes::uncover() {
    // The filter goes first, even when nothing was retyped, so no window shown later is changed.
    if (showFilter_ && qApp) qApp->removeEventFilter(showFilter_.get());
    showFilter_.reset();
    if (!c_ || retyped_.empty()) return;
    // Each window may be gone meanwhile.
    auto put = [&](std::uint32_t window, xcb_atom_t property, xcb_atom_t type, const std::uint32_t* values, std::size_t count) {
        // A count of 0 means the window lacked the property, so it is deleted rather than set
        // empty.
        auto cookie = count == 0 ? xcb_delete_property_checked(c_, window, property)
                                 : xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, window, property, type, 32,
                                                               std::uint32_t(count), values);
        // Waiting for each answer collects a vanished window's error here instead of leaving it
        // for the event loop; free() accepts the null that success returns.
        std::free(xcb_request_check(c_, cookie));
    };
    for (const auto& [window, had] : retyped_) {
        put(window, typeAtom_, XCB_ATOM_ATOM, had.types.data(), had.types.size());
        put(window, opacityAtom_, XCB_ATOM_CARDINAL, had.opacity ? &*had.opacity : nullptr, had.opacity ? 1 : 0);
    }
    // With the records gone, a second call does nothing, and a later cover() records afresh.
    retyped_.clear();
}

}  // namespace corvane
