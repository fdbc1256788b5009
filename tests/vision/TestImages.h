/*
 * Turns image files under the test data directory into inputs for vision tests. Paths listed for
 * the people crops are relative to that directory, so they can go straight to the loader; the
 * resulting image can be placed on a fixed-size canvas and then copied into a Frame.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/Frame.h"

namespace corvane::testing_images {

inline const std::filesystem::path kData = CORVANE_TEST_DATA;

// The Frame gets its own copy of the pixels. A view with gaps between its rows is cloned first,
// which packs them: 640 × 360 BGR gives a stride of 1920 bytes.
inline Frame toFrame(const cv::Mat& bgr, double timestamp = 0) {
    cv::Mat continuous = bgr.isContinuous() ? bgr : bgr.clone();
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(continuous.datastart, continuous.dataend);
    return Frame{continuous.cols, continuous.rows, static_cast<int>(continuous.step[0]), std::move(pixels), timestamp};
}

// A 640 × 360 camera-like frame with the photo scaled by `scale` and centred on a grey background.
inline cv::Mat inFrame(const cv::Mat& photo, double scale) {
    cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(110, 120, 130));
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
    // Whatever exceeds the frame is cropped equally from both sides: a scaled 800 × 300 photo
    // loses 80 columns left and right and lands at y = 30.
    const int w = std::min(scaled.cols, 640), h = std::min(scaled.rows, 360);
    const cv::Rect source((scaled.cols - w) / 2, (scaled.rows - h) / 2, w, h);
    scaled(source).copyTo(frame(cv::Rect((640 - w) / 2, (360 - h) / 2, w, h)));
    return frame;
}

// imread reports failure by an empty image, not an exception, so it is turned into one here.
inline cv::Mat load(const std::filesystem::path& relative) {
    cv::Mat image = cv::imread((kData / relative).string(), cv::IMREAD_COLOR);
    if (image.empty()) throw std::runtime_error("missing test image " + relative.string());
    return image;
}

// The "johns" crops by person, in file-name order.
inline std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> johns() {
    std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> people;
    std::vector<std::filesystem::path> dirs;
    for (const auto& e : std::filesystem::directory_iterator(kData / "johns")) dirs.push_back(e.path());
    // Directory iteration has no specified order; sorting keeps runs repeatable.
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(std::filesystem::relative(e.path(), kData));
        std::sort(files.begin(), files.end());
        people.emplace_back(dir.filename().string(), files);
    }
    return people;
}

}  // namespace corvane::testing_images
