#pragma once

#include <xcb/xcb.h>

#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <string>

namespace corvane {

// A connection of our own to the X server, read on the main thread's event loop.
class X11Connection {
public:
    using EventHandler = std::function<void(xcb_generic_event_t*)>;

    // `display` empty: $DISPLAY. Check isValid() afterwards.
    explicit X11Connection(const std::string& display = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    bool isValid() const { return connection_ && !xcb_connection_has_error(connection_); }
    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return root_; }

    // Every event read from the server goes to the handler; set it before the first event.
    void setEventHandler(EventHandler handler) { handler_ = std::move(handler); }
    // Hands every event already received to the handler. Requests that wait for a reply can
    // queue events without waking the socket notifier, so callers drain after them.
    void drain();
    // The same, from the event loop once the current call has returned.
    void drainLater();
    // Takes the next event that has already arrived, if any (the caller frees it).
    xcb_generic_event_t* nextQueued();

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    std::unique_ptr<QSocketNotifier> notifier_;
    EventHandler handler_;
};

}  // namespace corvane
