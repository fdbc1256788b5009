/*
 * Stamps the time of input events on the X server and answers how long ago a given kind last
 * happened. The constructor checks for a display, XInput and XInput 2, then selects raw events on
 * the root window. It installs handle() last, so after a failed step no stamp is written and
 * queries return infinity. A query drains the connection first, so that waiting events are stamped
 * before it looks.
 */
#include "platform/x11/X11IdleSource.h"

#include <xcb/xinput.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "support/Logging.h"

namespace corvane {
namespace {

// Lower than any uptime, so a kind not yet seen cannot be confused with one stamped just after
// boot.
constexpr double kNever = -std::numeric_limits<double>::infinity();

}  // namespace

X11IdleSource::X11IdleSource(const std::string& display) : connection_(display) {
    lastSeen_.fill(kNever);
    if (!connection_.isValid()) {
        qCWarning(lcApp) << "No X display: keyboard and mouse activity cannot be seen";
        return;
    }
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    if (!ext || !ext->present) {
        qCWarning(lcApp) << "The X server lacks XInput: keyboard and mouse activity cannot be seen";
        return;
    }
    xinputOpcode_ = ext->major_opcode;
    auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    const bool hasXI2 = version && version->major_version >= 2;
    std::free(version);
    if (!hasXI2) {
        qCWarning(lcApp) << "The X server lacks XInput 2: keyboard and mouse activity cannot be seen";
        return;
    }

    // The request reads the mask words directly behind the header, so the two must stay together
    // in this order; the 1 is the mask's length in 32-bit words.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                    XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_input_xi_select_events_checked(c, connection_.root(), 1, &selection.head));
    if (error) {
        std::free(error);
        qCWarning(lcApp) << "Could not watch keyboard and mouse activity";
        return;
    }
    available_ = true;
    connection_.setEventHandler([this](xcb_generic_event_t* event) { handle(event); });
    // xcb may have queued events while the check above waited for the server; the socket would not
    // signal those again.
    connection_.drainLater();
}

double X11IdleSource::uptime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void X11IdleSource::handle(xcb_generic_event_t* event) {
    // The top bit marks events made by SendEvent. XInput 2 events share one generic type, so the
    // opcode and event_type tell them apart.
    if ((event->response_type & ~0x80) != XCB_GE_GENERIC) return;
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    if (generic->extension != xinputOpcode_) return;
    // The time of handling, not of the input: an event that waited in the queue counts as newer
    // than it was.
    const double now = uptime();
    switch (generic->event_type) {
        case XCB_INPUT_RAW_KEY_PRESS:
            lastSeen_[static_cast<int>(InputEventKind::keyDown)] = now;
            break;
        case XCB_INPUT_RAW_MOTION:
            lastSeen_[static_cast<int>(InputEventKind::mouseMoved)] = now;
            break;
        case XCB_INPUT_RAW_BUTTON_PRESS: {
            const auto button = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event)->detail;
            if (button == 1) lastSeen_[static_cast<int>(InputEventKind::leftMouseDown)] = now;
            // Buttons 4 to 7 are the wheel, vertical and horizontal.
            if (button >= 4 && button <= 7) lastSeen_[static_cast<int>(InputEventKind::scrollWheel)] = now;
            break;
        }
        default:
            break;
    }
}

double X11IdleSource::secondsSinceLastEvent(InputEventKind kind) const {
    // Take in what has arrived since the event loop last looked.
    connection_.drain();
    const double last = lastSeen_[static_cast<int>(kind)];
    if (last == kNever) return std::numeric_limits<double>::infinity();
    // A stamp of 100.0 read at 103.5 gives 3.5 seconds.
    return uptime() - last;
}

}  // namespace corvane
