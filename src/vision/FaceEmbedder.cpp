/*
 * Aligns a detected face to the model's template and turns the crop into an embedding. The public
 * methods go through prepare(), so whichever call comes first loads the model. embed() gets
 * landmarks and quality from the analysis, derives the alignment and leaves the warp and the
 * network run to embedding(). Without landmarks or a model it still returns the quality.
 */
#include "vision/FaceEmbedder.h"

#include <opencv2/imgproc.hpp>

#include "engine/FaceAlignment.h"
#include "vision/VisionLogging.h"

namespace corvane {

FaceEmbedder::FaceEmbedder(std::shared_ptr<FaceAnalysis> analysis, ModelLoader loadModel)
    : analysis_(std::move(analysis)), loadModel_(std::move(loadModel)) {}

FaceEmbedder::FaceEmbedder(std::shared_ptr<FaceAnalysis> analysis, const FaceModelProfile& profile)
    : FaceEmbedder(std::move(analysis), [profile] { return FaceRecognitionModel::load(profile); }) {}

void FaceEmbedder::prepare() {
    // The exception is caught inside the call, so the flag counts as done even after a failure:
    // the load is not tried again.
    std::call_once(loaded_, [this] {
        try {
            model_ = loadModel_();
            if (!model_) throw std::runtime_error("no model");
        } catch (const std::exception& e) {
            modelError_ = e.what();
            qCCritical(lcFaceEmbedder, "Could not load SFace: %s", e.what());
        }
    });
}

std::optional<std::string> FaceEmbedder::modelError() {
    prepare();
    return modelError_;
}

std::optional<FaceModelProfile> FaceEmbedder::profile() {
    prepare();
    if (!model_) return std::nullopt;
    return model_->profile();
}

FaceEmbedder::Result FaceEmbedder::embed(const FaceObservation& face, const Frame& frame) {
    prepare();
    FaceDetails details;
    try {
        details = analysis_->details(frame, face);
    } catch (const std::exception& e) {
        qCCritical(lcFaceEmbedder, "Face landmarks failed: %s", e.what());
        return {};
    }
    Result result{std::nullopt, details.quality};
    if (!details.landmarks || !model_) return result;
    const auto& l = *details.landmarks;
    const auto transform = FaceAlignment::transform(l.leftEye, l.rightEye, l.noseCrest, l.outerLips,
                                                    model_->profile().templatePoints);
    if (!transform || !frame.isValid()) return result;
    // Wraps the frame's pixels without a copy; the const_cast only serves OpenCV's constructor, as
    // warpAffine just reads its source.
    const cv::Mat image(frame.height, frame.width, CV_8UC3, const_cast<std::uint8_t*>(frame.pixels->data()),
                        static_cast<std::size_t>(frame.stride));
    result.embedding = embedding(image, *transform);
    return result;
}

std::optional<std::vector<float>> FaceEmbedder::embedding(const cv::Mat& frame, const AffineTransform& t) {
    const int size = model_->profile().inputSize;
    if (crop_.empty()) crop_.create(size, size, CV_8UC3);
    // The transform works y-up on both sides; OpenCV wants y-down.
    const double h = frame.rows;
    // Flipping y on both sides negates b and c and moves the heights into the offsets. With a = d
    // = 1, the rest 0, h 480 and size 150, row 400 lands on 400 + 150 - 480 = 70.
    const cv::Matx23d m(t.a, -t.c, t.c * h + t.tx, -t.b, t.d, size - t.d * h - t.ty);
    try {
        cv::warpAffine(frame, crop_, m, crop_.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        return model_->embed(crop_);
    } catch (const std::exception& e) {
        qCCritical(lcFaceEmbedder, "SFace failed: %s", e.what());
        return std::nullopt;
    }
}

}  // namespace corvane
