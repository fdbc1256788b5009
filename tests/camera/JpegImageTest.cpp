/*
 * Checks decodeJpeg and readJpeg on good, damaged and oversized data. A result carries a picture,
 * a problem text and a flag for too large a size, and the tests pin down which of them go
 * together. Most inputs are encoded from a synthetic picture, while the oversized one is a small
 * file from the test data. Decoding must also leave stderr empty, so a problem is reported only
 * through the result.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <iterator>
#include <random>

#include "camera/JpegImage.h"

namespace corvane {
namespace {

std::vector<unsigned char> encoded(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    // High quality keeps the compression loss small beside the tolerance used when decoded
    // pictures are compared.
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
    return bytes;
}

cv::Mat picture(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    // Blue grows to the right and green downwards while red stays at 90, so swapped axes or
    // channels raise the mean difference. With a width of 1281, x = 640 gives 640 * 255 / 1281 =
    // 127.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<cv::Vec3b>(y, x) = {std::uint8_t(x * 255 / width), std::uint8_t(y * 255 / height), 90};
    cv::circle(image, {width / 3, height / 2}, height / 4, cv::Scalar(240, 60, 30), cv::FILLED);
    return image;
}

TEST(JpegImageTest, ReducedDecodesMatchTheScaledPicture) {
    const cv::Mat source = picture(1281, 721);  // odd sizes round up, as libjpeg's scaling does
    const auto bytes = encoded(source);
    for (int scale : {1, 2, 4}) {
        const JpegImage decoded = decodeJpeg(bytes.data(), bytes.size(), scale);
        ASSERT_EQ(decoded.problem, "") << "scale " << scale;
        // Adding scale - 1 before dividing rounds up: 1281×721 becomes 641×361 at scale 2 and
        // 321×181 at scale 4.
        const cv::Size size((source.cols + scale - 1) / scale, (source.rows + scale - 1) / scale);
        ASSERT_EQ(decoded.image.size(), size) << "scale " << scale;
        ASSERT_EQ(decoded.image.type(), CV_8UC3);
        cv::Mat expected;
        cv::resize(source, expected, size, 0, 0, cv::INTER_AREA);
        // The L1 norm sums the differences over all three channels, so dividing by pixels times 3
        // gives the mean for one channel value.
        EXPECT_LT(cv::norm(decoded.image, expected, cv::NORM_L1) / double(expected.total() * 3), 4.0)
            << "scale " << scale;  // mean difference in grey levels: the channels are in BGR order
    }
}

TEST(JpegImageTest, DamagedDataGivesNoPictureAndPrintsNothing) {
    const auto whole = encoded(picture(320, 240));
    const std::vector<unsigned char> garbage(4000, 0x5a);
    // The first 100 bytes end before any picture data, so nothing can be decoded from them.
    const std::vector<unsigned char> headerOnly(whole.begin(), whole.begin() + 100);
    std::vector<unsigned char> notJpeg = whole;
    notJpeg[1] = 0xd9;  // starts with an end of image
    for (const auto* bytes : std::initializer_list<const std::vector<unsigned char>*>{&garbage, &headerOnly, &notJpeg}) {
        ::testing::internal::CaptureStderr();
        const JpegImage decoded = decodeJpeg(bytes->data(), bytes->size(), 2);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(decoded.image.empty()) << bytes->size();
        EXPECT_NE(decoded.problem, "");
    }
    // Cut short in the picture data: libjpeg warns and fills in the rest.
    const std::vector<unsigned char> truncated(whole.begin(), whole.begin() + whole.size() / 2);
    ::testing::internal::CaptureStderr();
    // A picture and a problem come together here, so a caller can't take a non-empty problem to
    // mean that there is no image.
    const JpegImage decoded = decodeJpeg(truncated.data(), truncated.size());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(decoded.image.size(), cv::Size(320, 240));
    EXPECT_NE(decoded.problem, "");
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<unsigned char> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::string kBomb = std::string(CORVANE_TEST_DATA) + "/jpeg-bomb.jpg";

TEST(JpegImageTest, APictureLargerThanAllowedIsRefusedFromItsHeader) {
    const auto bomb = fileBytes(kBomb);
    // The file is tiny, yet at 20000×20000 pixels and three bytes each its picture would take 1.2
    // GB.
    ASSERT_LT(bomb.size(), 200u);
    const auto fits = encoded(picture(320, 240));
    struct Case {
        const std::vector<unsigned char>* bytes;
        cv::Size largest;
        bool refused;
    };
    // Each side is tested one pixel below the declared size: 20000×19999 refuses the bomb for its
    // height alone, and 319×240 refuses the small picture for its width. A limit equal to the
    // size, 320×240, lets it pass.
    for (const Case& c : {Case{&bomb, kLargestJpeg, true}, Case{&bomb, {20000, 19999}, true},
                          Case{&fits, {320, 240}, false}, Case{&fits, {319, 240}, true},
                          Case{&fits, {320, 239}, true}}) {
        const JpegImage decoded = decodeJpeg(c.bytes->data(), c.bytes->size(), 1, c.largest);
        EXPECT_EQ(decoded.tooLarge, c.refused) << c.largest;
        EXPECT_EQ(decoded.image.empty(), c.refused) << c.largest;
        if (c.refused) {
            EXPECT_NE(decoded.problem.find("more than"), std::string::npos) << decoded.problem;
        }
    }
    const JpegImage file = readJpeg(kBomb);
    EXPECT_TRUE(file.tooLarge);
    EXPECT_TRUE(file.image.empty());
    EXPECT_NE(file.problem.find("20000×20000"), std::string::npos) << file.problem;
}

// Damaged and hostile bytes, made deterministically from a real picture and the bomb: every decode
// ends, stays within the allowed size and prints nothing.
TEST(JpegImageTest, MutatedPicturesNeverEscapeTheAllowedSize) {
    const std::vector<std::vector<unsigned char>> seeds = {encoded(picture(96, 64)), fileBytes(kBomb)};
    const cv::Size largest(128, 128);
    // The fixed seed makes a failing round repeatable. The numbers are reduced with % because the
    // standard fixes the output of mt19937 but not that of its distributions.
    std::mt19937 random(20261217);
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> bytes = seeds[round % seeds.size()];
        const int changes = 1 + int(random() % 8);
        for (int i = 0; i < changes; ++i) {
            // The position is drawn from the current size, which earlier changes may have altered.
            // It can't divide by zero, as the cut below leaves at least two bytes.
            const std::size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0: bytes[at] = static_cast<unsigned char>(random()); break;
            case 1: bytes[at] ^= static_cast<unsigned char>(1u << (random() % 8)); break;
            case 2: bytes.resize(std::max<std::size_t>(at, 2)); break;
            default: bytes.insert(bytes.begin() + long(at), static_cast<unsigned char>(random())); break;
            }
        }
        // Gives a scale of 1, 2 or 4.
        const int scale = 1 << (random() % 3);
        const JpegImage decoded = decodeJpeg(bytes.data(), bytes.size(), scale, largest);
        // No picture is a valid outcome for damaged bytes; only pictures that do come back are
        // held to the limit and the type.
        if (decoded.image.empty()) continue;
        ASSERT_LE(decoded.image.cols, largest.width) << "round " << round;
        ASSERT_LE(decoded.image.rows, largest.height) << "round " << round;
        ASSERT_EQ(decoded.image.type(), CV_8UC3) << "round " << round;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace corvane
