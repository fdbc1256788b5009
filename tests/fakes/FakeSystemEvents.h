#pragma once

#include "app/ports/SystemEvents.h"

namespace corvane {

class FakeSystemEvents : public SystemEvents {
public:
    void observe(Handler handler) override { handler_ = std::move(handler); }

    // Delivers one event as the system would, on the calling (main) thread.
    void deliver(SystemEvent event) {
        if (handler_) handler_(event);
    }
    bool isObserved() const { return static_cast<bool>(handler_); }

private:
    Handler handler_;
};

}  // namespace corvane
