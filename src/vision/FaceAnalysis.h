#pragma once

#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/Geometry.h"
#include "support/Frame.h"

namespace corvane {

// One face found in a frame.
struct FaceObservation {
    // Normalised to the analysed image, origin bottom-left.
    Rect box;
    // Degrees. Positive yaw turns the face towards the image's right, positive pitch tilts it down,
    // positive roll turns its right-hand side (in the image) downwards.
    double yaw = 0;
    double pitch = 0;
    double roll = 0;
    // 0 to 1.
    double confidence = 0;
    // The 68 landmarks in image pixels, origin bottom-left; empty when none were found.
    std::vector<Point> landmarks;
};

// The landmark regions face alignment needs, in frame pixels, origin bottom-left.
struct FaceLandmarkRegions {
    std::vector<Point> leftEye;
    std::vector<Point> rightEye;
    std::vector<Point> noseCrest;
    std::vector<Point> outerLips;
};

struct FaceDetails {
    std::optional<FaceLandmarkRegions> landmarks;
    // Capture quality, 0 (unusable) to 1.
    std::optional<double> quality;
};

class FaceAnalysisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Face detection, head pose, landmarks and capture quality of camera frames. One thread at a time.
class FaceAnalysis {
public:
    virtual ~FaceAnalysis() = default;

    // Loads what the analysis needs ahead of the first frame. Throws FaceAnalysisError.
    virtual void prepare() {}

    // Every face of the frame, or of its horizontal mirror image when `mirrored` (boxes and angles
    // then as seen in the mirror image). Faces that newly appear shorter than `minimumHeight` (a
    // fraction of the frame height) may be left out. Throws FaceAnalysisError.
    virtual std::vector<FaceObservation> detectFaces(const Frame& frame, bool mirrored, double minimumHeight) = 0;

    // Landmark regions and capture quality of a face this analysis found in the unmirrored frame.
    // Throws FaceAnalysisError.
    virtual FaceDetails details(const Frame& frame, const FaceObservation& face) = 0;

    // Whether the frame shows what the last frame of a normal pass showed, no more changed than by
    // the camera's noise; false when the analysis cannot tell.
    virtual bool unchangedSinceAnalysed(const Frame& /*frame*/) { return false; }
};

}  // namespace corvane
