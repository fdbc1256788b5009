#pragma once

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

namespace corvane {

// A JPEG picture decoded to BGR with libjpeg directly, so that its complaints come back as text
// instead of going to the terminal on every decode.
struct JpegImage {
    cv::Mat image;        // empty when the file could not be decoded
    std::string problem;  // the decoder's error, or its first warning for a damaged file
};

JpegImage readJpeg(const std::string& path);

// JPEG bytes decoded to BGR at 1/`scale` of their size (1, 2, 4 or 8, rounded up), which libjpeg
// does for a fraction of the work of a whole decode.
JpegImage decodeJpeg(const unsigned char* data, std::size_t size, int scale = 1);

}  // namespace corvane
