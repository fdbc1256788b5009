#pragma once

#include <functional>

namespace corvane {

enum class SystemEvent { willSleep, didWake, screensDidSleep, screensDidWake, screenIsLocked, screenIsUnlocked };

// Sleep, display sleep and screen lock of the session. Events are delivered on the main thread, as
// they come: an end without a start is possible and the receiver ignores it.
class SystemEvents {
public:
    using Handler = std::function<void(SystemEvent)>;

    virtual ~SystemEvents() = default;
    // Replaces the handler; events before the first call are not kept.
    virtual void observe(Handler handler) = 0;
};

}  // namespace corvane
