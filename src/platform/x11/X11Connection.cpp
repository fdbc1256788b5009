/*
 * Opens an X connection, finds its screen's root window and passes events to one handler. A socket
 * notifier calls drain() when data arrives; drainLater() covers events already queued. Each event
 * is freed once the handler returns, so handlers must not keep it.
 */
#include "platform/x11/X11Connection.h"

#include <QTimer>

#include <cstdlib>

namespace corvane {

X11Connection::X11Connection(const std::string& display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!isValid()) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        // Without the screen there is no root window; a null connection makes isValid() false.
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return;
    }
    root_ = it.data->root;
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
}

X11Connection::~X11Connection() {
    // The notifier goes first, while its descriptor is still open.
    notifier_.reset();
    if (connection_) xcb_disconnect(connection_);
}

void X11Connection::drain() {
    if (!isValid()) return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if (handler_) handler_(event);
        std::free(event);
    }
}

void X11Connection::drainLater() {
    // The notifier is the timer's context, so destroying it cancels the call.
    if (notifier_) QTimer::singleShot(0, notifier_.get(), [this] { drain(); });
}

xcb_generic_event_t* X11Connection::nextQueued() {
    return isValid() ? xcb_poll_for_queued_event(connection_) : nullptr;
}

}  // namespace corvane
