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
//
// Scanning the whole frame is most of the cost, so consecutive frames (rising timestamps, same
// size) scan only a region around each face found in the previous one. The whole frame is scanned
// again when a face is lost, when the picture changed outside the faces (at most every
// kChangeScanInterval), and every kFullScanInterval unless nothing but the camera's noise changed
// the picture since. With no face in view, the whole frame is scanned when the picture changed
// since the last scan, and every kEmptyScanInterval unless only noise changed it.
// The mirrored pass of a frame scans around the faces the normal pass of the same frame found.
class DlibFaceAnalysis final : public FaceAnalysis {
public:
    // The frame is enlarged by at most this factor before detection so that faces from about 50
    // pixels tall reach the HOG window of 80 pixels.
    static constexpr double kUpsample = 1.5;
    // Seconds of frame time.
    static constexpr double kFullScanInterval = 4.0;
    static constexpr double kChangeScanInterval = 0.5;
    // Someone stepping into an empty scene changes the picture and is scanned for on that frame;
    // the backstop only catches changes too faint for the change test, and is most of the cost
    // of watching an empty room.
    static constexpr double kEmptyScanInterval = 2.0;
    // A frame counts as unchanged since the last analysed one while no 8 × 8 block's mean grey level
    // moved by more than this: above the camera noise measured by corvane-still-noise.
    static constexpr double kStillThreshold = 6;

    struct ScanCounts {
        long whole = 0;
        long regions = 0;
    };

    DlibFaceAnalysis();
    ~DlibFaceAnalysis() override;

    // Where dlib's landmark model is looked for.
    static std::filesystem::path landmarkModelPath();

    // Loads the landmark model now rather than on the first frame. Throws FaceAnalysisError.
    void prepare() override;

    std::vector<FaceObservation> detectFaces(const Frame& frame, bool mirrored, double minimumHeight) override;
    FaceDetails details(const Frame& frame, const FaceObservation& face) override;
    bool unchangedSinceAnalysed(const Frame& frame) override;

    // Capture quality from the face's aligned grey crop (112 × 112 on the recognition template),
    // its head turn in degrees and its height in frame pixels: exposure, sharpness, pose and size.
    static double captureQuality(const cv::Mat& alignedGrey, double turn, double heightPixels);

    // The picture the change tests compare: the mean grey level of each 8 × 8 block.
    static cv::Mat thumbnail(const cv::Mat& grey);

    // Whole-frame and regional scans so far.
    ScanCounts scanCounts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
