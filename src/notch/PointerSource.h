#pragma once

#include <functional>

#include "engine/Geometry.h"

namespace corvane {

// The pointer anywhere on the desktop, in the X root window's coordinates. Main thread only.
class PointerSource {
public:
    virtual ~PointerSource() = default;
    virtual Point location() = 0;
    // Installed once; called on the main thread after the pointer moved or was dragged.
    virtual void observe(std::function<void()> moved) = 0;
};

}  // namespace corvane
