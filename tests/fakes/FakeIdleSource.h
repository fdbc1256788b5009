/*
 * Reports idle seconds separately for each input kind, as set by the test.
 */
#pragma once

#include <array>
#include <limits>

#include "app/ports/IdleSource.h"

namespace corvane {

class FakeIdleSource : public IdleSource {
public:
    double secondsSinceLastEvent(InputEventKind kind) const override { return seconds_[static_cast<int>(kind)]; }

    void set(InputEventKind kind, double seconds) { seconds_[static_cast<int>(kind)] = seconds; }
    void setAll(double seconds) { seconds_.fill(seconds); }

private:
    // Infinity until set. The kind's numeric value is the index, so it must stay within 0 to 3.
    std::array<double, 4> seconds_{inf(), inf(), inf(), inf()};
    static constexpr double inf() { return std::numeric_limits<double>::infinity(); }
};

}  // namespace corvane
