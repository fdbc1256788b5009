/*
 * Offers the process's CPU time through the CpuClock interface.
 */
#pragma once

#include "app/ports/CpuClock.h"

namespace corvane {

class RusageCpuClock : public CpuClock {
public:
    double processCPUTime() const override;
};

}  // namespace corvane
