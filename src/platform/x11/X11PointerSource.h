#pragma once

#include <QTimer>
#include <functional>
#include <string>

#include "notch/PointerSource.h"
#include "platform/x11/X11Connection.h"

namespace corvane {

// The pointer anywhere on the X server. A still pointer costs nothing: XInput2 raw motion on the
// root window wakes us; while the pointer keeps moving, raw motion is switched off and the position
// is read about 60 times a second instead (a 1000 Hz mouse would otherwise wake us 1000 times),
// until it has been still for a few reads.
class X11PointerSource : public PointerSource {
public:
    static constexpr int pollIntervalMs = 16;
    static constexpr int stillPollsBeforeListening = 4;

    // `display` empty: $DISPLAY. Without an X server or XInput2 the pointer stays where it was.
    explicit X11PointerSource(const std::string& display = {});

    bool isAvailable() const { return available_; }
    Point location() override { return location_; }
    void observe(std::function<void()> moved) override { moved_ = std::move(moved); }

    // Reads the pointer from the server and reports it when it moved (one round trip).
    bool read();

private:
    void handle(xcb_generic_event_t* event);
    void listen(bool on);
    void poll();

    X11Connection connection_;
    QTimer poller_;
    std::function<void()> moved_;
    Point location_;
    bool available_ = false;
    bool listening_ = false;
    int stillPolls_ = 0;
    std::uint8_t xinputOpcode_ = 0;
};

}  // namespace corvane
