#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vision/FaceAnalysis.h"
#include "vision/FaceModel.h"

namespace corvane {

// Turns one detected face into a recognition embedding and measures its capture quality on the way.
// Used on the camera's video queue only; prepare() may run once on another thread first.
class FaceEmbedder {
public:
    struct Result {
        std::optional<std::vector<float>> embedding;
        std::optional<double> quality;
        bool operator==(const Result&) const = default;
    };
    using ModelLoader = std::function<std::unique_ptr<FaceRecognitionModel>()>;

    // The loader runs once, on the first prepare() or embed(); when it throws, the embedder works
    // without recognition and says why in modelError().
    FaceEmbedder(std::shared_ptr<FaceAnalysis> analysis, ModelLoader loadModel);
    // The model of `profile` from the data directories.
    FaceEmbedder(std::shared_ptr<FaceAnalysis> analysis, const FaceModelProfile& profile);
    virtual ~FaceEmbedder() = default;

    void prepare();
    // Why no model is loaded; none while it is loaded or not yet tried.
    std::optional<std::string> modelError();
    // The loaded model's profile; none without a model.
    std::optional<FaceModelProfile> profile();

    virtual Result embed(const FaceObservation& face, const Frame& frame);

private:
    std::optional<std::vector<float>> embedding(const cv::Mat& frame, const AffineTransform& transform);

    std::shared_ptr<FaceAnalysis> analysis_;
    ModelLoader loadModel_;
    std::once_flag loaded_;
    std::unique_ptr<FaceRecognitionModel> model_;
    std::optional<std::string> modelError_;
    // The model's input, allocated on first use and reused.
    cv::Mat crop_;
};

}  // namespace corvane
