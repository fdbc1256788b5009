/*
 * Holds LandmarkPredictor to dlib's own shape_predictor: both load the same model file and must
 * put all 68 points on identical pixels. Loading a file that is no model, or that does not exist,
 * must throw.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <dlib/image_processing.h>

#include "TestImages.h"
#include "vision/DlibFaceAnalysis.h"
#include "vision/LandmarkPredictor.h"

namespace corvane {
namespace {

using namespace testing_images;

TEST(LandmarkPredictor, GivesDlibsLandmarksExactly) {
    const std::string model = DlibFaceAnalysis::landmarkModelPath().string();
    dlib::shape_predictor reference;
    dlib::deserialize(model) >> reference;
    LandmarkPredictor predictor;
    predictor.load(model);

    // Boxes where faces are, a bit off, and partly outside the image.
    for (const auto& [person, files] : johns()) {
        cv::Mat grey;
        cv::cvtColor(inFrame(load(files[0]), 1.5), grey, cv::COLOR_BGR2GRAY);
        // Wraps the pixels of grey without copying them, so grey has to outlive it.
        const dlib::cv_image<unsigned char> image(grey);
        // Left, top, right and bottom, edges included: the first box is 141 pixels square, and the
        // last begins 40 columns left of the image.
        for (const dlib::rectangle box : {dlib::rectangle(250, 90, 390, 230), dlib::rectangle(230, 70, 420, 260),
                                          dlib::rectangle(-40, 300, 100, 440)}) {
            const auto expected = reference(image, box);
            const auto found = predictor(image, box);
            ASSERT_EQ(found.num_parts(), 68u);
            for (unsigned long i = 0; i < 68; ++i) ASSERT_EQ(found.part(i), expected.part(i)) << person << " part " << i;
        }
    }
}

TEST(LandmarkPredictor, RejectsFilesThatAreNotAModel) {
    const auto path = std::filesystem::temp_directory_path() / "corvane-not-a-model.dat";
    for (const std::string& content : {std::string(), std::string("\x01\x02\x03", 3), std::string(1000, 'x')}) {
        std::ofstream(path, std::ios::binary) << content;
        LandmarkPredictor predictor;
        EXPECT_ANY_THROW(predictor.load(path.string())) << content.size();
    }
    std::filesystem::remove(path);
    // The file has just been removed, so this load fails on a missing path instead of on bad
    // content.
    LandmarkPredictor predictor;
    EXPECT_ANY_THROW(predictor.load(path.string()));
}

}  // namespace
}  // namespace corvane
