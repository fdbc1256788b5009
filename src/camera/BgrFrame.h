#pragma once

#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "support/Frame.h"

namespace corvane {

// A frame of the BGR picture `bgr`, scaled to `size` (width, height) when one is asked for and it
// differs; scaled straight into the frame's own pixels.
Frame bgrFrame(const cv::Mat& bgr, std::optional<std::pair<int, int>> size);

}  // namespace corvane
