/*
 * Reports whatever processor time a test last stored in seconds.
 */
#pragma once

#include "app/ports/CpuClock.h"

namespace corvane {

class FakeCpuClock : public CpuClock {
public:
    double processCPUTime() const override { return seconds; }
    double seconds = 0;
};

}  // namespace corvane
