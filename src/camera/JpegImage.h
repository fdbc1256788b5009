#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace corvane {

// A JPEG file decoded to BGR with libjpeg directly, so that its complaints come back as text
// instead of going to the terminal on every decode.
struct JpegImage {
    cv::Mat image;        // empty when the file could not be decoded
    std::string problem;  // the decoder's error, or its first warning for a damaged file
};

JpegImage readJpeg(const std::string& path);

}  // namespace corvane
