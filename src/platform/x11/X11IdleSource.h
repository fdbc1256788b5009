#pragma once

#include <array>
#include <string>

#include "app/ports/IdleSource.h"
#include "platform/x11/X11Connection.h"

namespace corvane {

// Time since the last key press, pointer motion, left click and scroll anywhere on the X server,
// from XInput2 raw events on the root window.
class X11IdleSource : public IdleSource {
public:
    // `display` empty: $DISPLAY.
    explicit X11IdleSource(const std::string& display = {});

    bool isAvailable() const { return available_; }
    double secondsSinceLastEvent(InputEventKind kind) const override;

private:
    void handle(xcb_generic_event_t* event);
    static double uptime();

    mutable X11Connection connection_;
    bool available_ = false;
    std::uint8_t xinputOpcode_ = 0;
    std::array<double, 4> lastSeen_;
};

}  // namespace corvane
