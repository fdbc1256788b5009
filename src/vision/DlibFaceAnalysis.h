#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "vision/FaceAnalysis.h"

namespace corvane {

// FaceAnalysis over dlib's HOG face detector and 68-point shape predictor, with head pose from
// cv::solvePnP and a capture quality of our own. The landmark model loads on first use.
class DlibFaceAnalysis final : public FaceAnalysis {
public:
    // The frame is enlarged by this factor before detection so that faces from about 50 pixels
    // tall reach the HOG window of 80 pixels.
    static constexpr double kUpsample = 1.5;

    DlibFaceAnalysis();
    ~DlibFaceAnalysis() override;

    // Where dlib's landmark model is looked for.
    static std::filesystem::path landmarkModelPath();

    // Loads the landmark model now rather than on the first frame. Throws FaceAnalysisError.
    void prepare() override;

    std::vector<FaceObservation> detectFaces(const Frame& frame, bool mirrored) override;
    FaceDetails details(const Frame& frame, const FaceObservation& face) override;

    // Capture quality from the face's aligned grey crop (112 × 112 on the recognition template),
    // its head turn in degrees and its height in frame pixels: exposure, sharpness, pose and size.
    static double captureQuality(const cv::Mat& alignedGrey, double turn, double heightPixels);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
