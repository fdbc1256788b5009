// The AVX2 build of the face scan finds what the portable build finds.
#include <gtest/gtest.h>

#include "TestImages.h"
#include "vision/HogScan.h"

namespace corvane {
namespace {

using namespace testing_images;

TEST(HogScan, TheAvx2ModuleFindsTheSameFacesAsThePortableScan) {
    auto fast = HogScan::makeFromModule(CORVANE_HOG_MODULE, 0);
    auto fastFew = HogScan::makeFromModule(CORVANE_HOG_MODULE, 3);
    if (!fast) GTEST_SKIP() << "this processor has no AVX2";
    auto portable = HogScan::makePortable(0);
    auto portableFew = HogScan::makePortable(3);

    std::vector<cv::Mat> pictures;
    cv::Mat grey;
    cv::cvtColor(load("group.jpg"), grey, cv::COLOR_BGR2GRAY);
    pictures.push_back(grey);
    int photos = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kData / "johns")) {
        if (entry.path().extension() != ".jpg" || ++photos > 12) continue;
        // Enlarged as the detector enlarges camera frames.
        cv::cvtColor(inFrame(cv::imread(entry.path().string()), 0.6 + 0.1 * (photos % 4)), grey,
                     cv::COLOR_BGR2GRAY);
        cv::Mat scaled;
        cv::resize(grey, scaled, cv::Size(), 1.5, 1.5, cv::INTER_LINEAR);
        pictures.push_back(scaled);
    }

    std::size_t found = 0;
    for (const cv::Mat& picture : pictures) {
        // A region around the middle, as the tracker scans it: rows that do not start aligned.
        const cv::Mat region = picture(cv::Rect(picture.cols / 4 + 7, picture.rows / 4 + 5, picture.cols / 2,
                                                picture.rows / 2));
        for (const auto& [a, b, image] : {std::tuple{portable.get(), fast.get(), picture},
                                          std::tuple{portableFew.get(), fastFew.get(), region}}) {
            std::vector<HogScan::Hit> expected, got;
            a->detect(image.data, image.rows, image.cols, long(image.step), expected);
            b->detect(image.data, image.rows, image.cols, long(image.step), got);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(std::tie(got[i].left, got[i].top, got[i].right, got[i].bottom),
                          std::tie(expected[i].left, expected[i].top, expected[i].right, expected[i].bottom));
                EXPECT_NEAR(got[i].confidence, expected[i].confidence, 1e-6);
            }
            found += got.size();
        }
    }
    // Faces were there to compare: most pictures hold one or more, in both scans.
    EXPECT_GT(found, pictures.size());
}

}  // namespace
}  // namespace corvane
