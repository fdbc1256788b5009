/*
 * Adds the user and system time of the whole process, in seconds, and gives 0 when getrusage
 * fails.
 */
#include "platform/RusageCpuClock.h"

#include <sys/resource.h>

namespace corvane {

double RusageCpuClock::processCPUTime() const {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6 +
           static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace corvane
