/*
 * Follows the pointer by switching between two modes. While listening, a raw motion event makes
 * handle() turn events off, read the position and start the poll timer. poll() then reads at each
 * tick until the pointer has been still long enough, stops the timer and listens again. Both go
 * through read(), which stores a changed position before it calls the observer.
 */
#include "platform/x11/X11PointerSource.h"

#include <xcb/xinput.h>

#include <cstdlib>

#include "support/Logging.h"

namespace corvane {

X11PointerSource::X11PointerSource(const std::string& display) : connection_(display) {
    poller_.setInterval(pollIntervalMs);
    QObject::connect(&poller_, &QTimer::timeout, [this] { poll(); });
    if (!connection_.isValid()) {
        qCWarning(lcApp) << "No X display: the pointer cannot be followed";
        return;
    }
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    auto* version = ext && ext->present
                        ? xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)
                        : nullptr;
    // A missing extension leaves version null too, so ext is known to be valid where its opcode is
    // taken below.
    const bool hasXI2 = version && version->major_version >= 2;
    std::free(version);
    if (!hasXI2) {
        qCWarning(lcApp) << "The X server lacks XInput 2: the pointer cannot be followed";
        return;
    }
    xinputOpcode_ = ext->major_opcode;
    available_ = true;
    connection_.setEventHandler([this](xcb_generic_event_t* event) { handle(event); });
    read();
    listen(true);
}

void X11PointerSource::listen(bool on) {
    // A zero mask cancels this connection's earlier selection. Nothing here waits for a reply, so
    // the flush is what sends the request.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, on ? std::uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_MOTION) : 0u};
    xcb_input_xi_select_events(connection_.get(), connection_.root(), 1, &selection.head);
    xcb_flush(connection_.get());
    listening_ = on;
}

bool X11PointerSource::read() {
    xcb_connection_t* c = connection_.get();
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_.root()), nullptr);
    // No reply counts as no movement, so in poll() it adds to the still count.
    if (!reply) return false;
    const Point now{double(reply->root_x), double(reply->root_y)};
    std::free(reply);
    // Events that came in during the round trip wait for the event loop.
    connection_.drainLater();
    if (now == location_) return false;
    location_ = now;
    if (moved_) moved_();
    return true;
}

void X11PointerSource::handle(xcb_generic_event_t* event) {
    if ((event->response_type & ~0x80) != XCB_GE_GENERIC) return;
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    if (generic->extension != xinputOpcode_ || generic->event_type != XCB_INPUT_RAW_MOTION) return;
    if (!listening_) return;  // sent before we switched to reading
    listen(false);
    stillPolls_ = 0;
    read();
    poller_.start();
}

void X11PointerSource::poll() {
    if (read()) {
        stillPolls_ = 0;
        return;
    }
    // With a limit of 4 at 16 ms, three still reads keep polling and the fourth, after about 64
    // ms, goes back to listening.
    if (++stillPolls_ < stillPollsBeforeListening) return;
    poller_.stop();
    listen(true);
    // A movement between the last read and listening again would otherwise go unseen.
    read();
}

}  // namespace corvane
