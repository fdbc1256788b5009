#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace corvane {

// One camera frame: 8-bit BGR pixels, rows `stride` bytes apart, shared read-only between the
// capture thread, the analysis and any preview. `timestamp` is presentation time in seconds on a
// monotonic clock.
struct Frame {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    double timestamp = 0;

    bool isValid() const {
        return width > 0 && height > 0 && stride >= width * 3 && pixels &&
               pixels->size() >= static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    }
};

}  // namespace corvane
