#pragma once

namespace corvane {

enum class InputEventKind { keyDown, mouseMoved, leftMouseDown, scrollWheel };

// How long ago the user last typed, moved the pointer, clicked or scrolled, anywhere in the session.
class IdleSource {
public:
    virtual ~IdleSource() = default;
    // Seconds since the last event of that kind; infinity when none has been seen.
    virtual double secondsSinceLastEvent(InputEventKind kind) const = 0;
};

}  // namespace corvane
