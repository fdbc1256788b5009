/*
 * Checks how readImageHeader finds a picture's format and size, and how refusalFromHeader turns
 * the result into a reason for refusal, empty when the picture is acceptable. Pictures are encoded
 * in memory, written to a temporary file and read back by path, as the reader takes a file name.
 * The second test also fills in headers by hand to reach the size limits without making large
 * pictures.
 */
#include "camera/ImageHeader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct TempFile {
    fs::path path;
    explicit TempFile(const std::string& bytes) {
        std::string pattern = (fs::temp_directory_path() / "corvane-header-XXXXXX").string();
        // mkstemp creates the file and replaces the X's in `pattern` itself, so `pattern` holds
        // the real name only after this call.
        const int fd = mkstemp(pattern.data());
        ::close(fd);
        path = pattern;
        // The unnamed stream is destroyed at the end of the statement, which writes the bytes out
        // before a test reads the file.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TempFile() { fs::remove(path); }
};

std::string encoded(const char* extension, int width, int height, std::vector<int> params = {}) {
    std::vector<unsigned char> bytes;
    // PGM holds one grey channel, so it gets a one-channel picture; the others are encoded from
    // three channels.
    const bool grey = std::string(extension) == ".pgm";
    const cv::Mat picture(height, width, grey ? CV_8UC1 : CV_8UC3, cv::Scalar(30, 60, 90));
    EXPECT_TRUE(cv::imencode(extension, picture, bytes, params))
        << extension;
    return {bytes.begin(), bytes.end()};
}

// The sizes read from the headers the image library writes, for every format the replay decodes.
TEST(ImageHeaderTest, ReadsTheDeclaredSizeOfEveryFormatFromItsHeader) {
    using Format = ImageHeader::Format;
    struct Case {
        const char* extension;
        std::vector<int> params;
        Format format;
    };
    for (const Case& c : {Case{".png", {}, Format::png}, Case{".bmp", {}, Format::bmp},
                          Case{".tiff", {}, Format::tiff}, Case{".webp", {cv::IMWRITE_WEBP_QUALITY, 80}, Format::webp},
                          Case{".webp", {cv::IMWRITE_WEBP_QUALITY, 101}, Format::webp},  // lossless
                          Case{".ppm", {}, Format::pnm}, Case{".pgm", {}, Format::pnm},
                          Case{".ppm", {cv::IMWRITE_PXM_BINARY, 0}, Format::pnm}}) {
        SCOPED_TRACE(c.extension);
        // Width and height differ, so a reader that swapped them would fail.
        const TempFile file(encoded(c.extension, 37, 23, c.params));
        const ImageHeader header = readImageHeader(file.path.string());
        EXPECT_EQ(header.format, c.format);
        EXPECT_TRUE(header.hasSize);
        EXPECT_EQ(header.width, 37);
        EXPECT_EQ(header.height, 23);
        EXPECT_EQ(refusalFromHeader(header), "");
    }
    const TempFile jpeg(encoded(".jpg", 37, 23));
    EXPECT_EQ(readImageHeader(jpeg.path.string()).format, Format::jpeg);
}

TEST(ImageHeaderTest, ThePictureMustFitTheLargestCameraFrame) {
    using Format = ImageHeader::Format;
    auto sized = [](std::int64_t width, std::int64_t height) { return ImageHeader{Format::png, width, height, true}; };
    // The limit is inclusive and applies to each side alone: 4097×16 is refused although it has
    // far fewer pixels than 4096×4096.
    EXPECT_EQ(refusalFromHeader(sized(4096, 4096)), "");
    EXPECT_EQ(refusalFromHeader(sized(4097, 16)), "declares 4097×16 pixels, more than the 4096×4096 allowed");
    EXPECT_EQ(refusalFromHeader(sized(16, 4097)), "declares 16×4097 pixels, more than the 4096×4096 allowed");
    EXPECT_EQ(refusalFromHeader(sized(0, 16)), "declares no pixels");
    EXPECT_EQ(refusalFromHeader(ImageHeader{Format::tiff, 0, 0, false}), "its header cannot be read");
    EXPECT_EQ(refusalFromHeader(ImageHeader{}), "not a readable image");

    // Headers cut short, and texts that only start like a picture.
    for (const std::string& bytes : {std::string("\x89PNG\r\n\x1a\n", 8), std::string("BM"), std::string("P6\n# only"),
                                    std::string("II*\0\xff\xff\0\0", 8), std::string("RIFF\0\0\0\0WEBPVP8 ", 16),
                                    std::string("not a picture")}) {
        const TempFile file(bytes);
        EXPECT_NE(refusalFromHeader(readImageHeader(file.path.string())), "") << ::testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace corvane
