/*
 * Copies or scales a BGR picture into a tightly packed pixel buffer owned by the returned frame.
 */
#include "camera/BgrFrame.h"

#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace corvane {

Frame bgrFrame(const cv::Mat& bgr, std::optional<std::pair<int, int>> size) {
    const cv::Size target = size ? cv::Size(size->first, size->second) : bgr.size();
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(target.area()) * 3);
    // Only wraps the vector's memory. For an 8-bit, three-channel `bgr`, size and type already
    // match, so OpenCV writes here instead of allocating.
    cv::Mat out(target, CV_8UC3, pixels->data());
    if (bgr.size() == target) {
        bgr.copyTo(out);
    } else {
        cv::resize(bgr, out, target, 0, 0, cv::INTER_AREA);
    }
    Frame frame;
    frame.width = target.width;
    frame.height = target.height;
    frame.stride = target.width * 3;
    frame.pixels = std::move(pixels);
    return frame;
}

}  // namespace corvane
