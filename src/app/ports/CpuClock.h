#pragma once

namespace corvane {

class CpuClock {
public:
    virtual ~CpuClock() = default;
    // User plus system CPU time of this process, in seconds.
    virtual double processCPUTime() const = 0;
};

}  // namespace corvane
