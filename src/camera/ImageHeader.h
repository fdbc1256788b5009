#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// What a picture file says about itself in its first bytes, read without decoding it.
struct ImageHeader {
    enum class Format { unknown, jpeg, png, bmp, tiff, webp, pnm };
    Format format = Format::unknown;
    // The declared size, when the header could be read.
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool hasSize = false;
};

// The largest picture a replayed file may hold: no camera Corvane supports sends more.
inline constexpr int kLargestFileFrame = 4096;

// Reads the header of the picture at `path`: its format from its signature (whatever the file is
// called) and, for every format the replay decodes but JPEG (which libjpeg's header reading
// bounds), the size it declares.
ImageHeader readImageHeader(const std::string& path);

// Why the picture at `path` must not be decoded (an unknown format, a header that cannot be read, or
// a size above `largest`×`largest`), or empty when it may be.
std::string refusalFromHeader(const ImageHeader& header, int largest = kLargestFileFrame);

}  // namespace corvane
