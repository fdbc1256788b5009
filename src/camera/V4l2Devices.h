#pragma once

#include <string>
#include <vector>

#include "camera/CameraBackend.h"

namespace corvane::v4l2 {

// The video device nodes ("video0", "video1", ...) in `directory`, by number.
std::vector<std::string> videoNodes(const std::string& directory);

// Frame rates from V4L2 frame intervals (seconds per frame as numerator ÷ denominator).
FrameRateRange discreteRange(unsigned numerator, unsigned denominator);
FrameRateRange steppedRange(unsigned minNumerator, unsigned minDenominator, unsigned maxNumerator,
                            unsigned maxDenominator);

// A frame's presentation time: the driver's monotonic stamp when it has one, else `now`, and
// always after `last` so the throttle never sees time go back.
double frameTimestamp(bool driverMonotonic, double driverTime, double now, double last);

}  // namespace corvane::v4l2
