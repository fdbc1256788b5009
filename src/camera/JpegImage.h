#pragma once

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

#include "camera/ImageHeader.h"

namespace corvane {

// A JPEG picture decoded to BGR with libjpeg directly, so that its complaints come back as text
// instead of going to the terminal on every decode.
struct JpegImage {
    cv::Mat image;        // empty when the file could not be decoded
    std::string problem;  // the decoder's error, or its first warning for a damaged file
    bool tooLarge = false;  // the header declared more pixels than allowed; nothing was allocated
};

// The largest picture a file may declare: a few bytes of header must not claim gigabytes.
inline const cv::Size kLargestJpeg{kLargestFileFrame, kLargestFileFrame};

JpegImage readJpeg(const std::string& path, cv::Size largest = kLargestJpeg);

// JPEG bytes decoded to BGR at 1/`scale` of their size (1, 2, 4 or 8, rounded up), which libjpeg
// does for a fraction of the work of a whole decode. A picture wider or taller than `largest` is
// refused from its header, before anything the size of the picture is allocated.
JpegImage decodeJpeg(const unsigned char* data, std::size_t size, int scale = 1, cv::Size largest = kLargestJpeg);

}  // namespace corvane
