#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "engine/Geometry.h"

namespace corvane {

// What one recognition network expects and how its distances are read.
struct FaceModelProfile {
    enum class Kind { standard, sface };

    Kind kind = Kind::standard;
    // Side of the square aligned crop the network reads, in pixels.
    int inputSize = 0;
    // Where the eyes, the nose tip and the mouth corners land in the crop (smaller x first in each
    // pair), crop pixels with the origin at the bottom-left.
    std::array<Point, 5> templatePoints{};
    // Channel order fed to the network, and (pixel − mean) × scale per channel in that order.
    bool rgb = true;
    double scale = 1;
    std::array<double, 3> mean{};
    // Multiplies the cosine distance so the engine's fixed thresholds fit this network.
    double distanceScale = 1;
    // Model file below the data directory.
    std::string fileName;

    // dlib's face-recognition ResNet (150-pixel chips, padding 0.25) from the TF.js weights.
    static FaceModelProfile standard();
    // The published SFace network (ONNX), when the user installs it.
    static FaceModelProfile sface();
    static std::optional<FaceModelProfile> named(std::string_view name);
};

// The tensors of a TF.js weights manifest with its binary shards, dequantised to float.
class TfjsWeights {
public:
    struct Tensor {
        std::vector<int> shape;
        std::vector<float> values;
    };

    // Throws std::runtime_error naming what is wrong with the files.
    static TfjsWeights read(const std::filesystem::path& manifest);

    const Tensor& at(const std::string& name) const;
    std::size_t size() const { return tensors_.size(); }

private:
    std::map<std::string, Tensor> tensors_;
};

// Builds dlib's 29-layer face-recognition ResNet from its TF.js weights as an OpenCV network:
// 150×150×3 in, 128 floats out. Throws std::runtime_error on missing or misshapen tensors.
cv::dnn::Net buildFaceResNet(const TfjsWeights& weights);

// A loaded recognition network with its profile. Used by one thread at a time.
class FaceRecognitionModel {
public:
    virtual ~FaceRecognitionModel() = default;

    // Loads the profile's model from `path` (a manifest for the standard profile, an ONNX file for
    // SFace) into OpenCV DNN and runs it once to prove it works. Throws std::runtime_error or
    // cv::Exception.
    static std::unique_ptr<FaceRecognitionModel> load(const FaceModelProfile& profile,
                                                      const std::filesystem::path& path);
    // Finds the profile's file in the data directories, then loads it.
    static std::unique_ptr<FaceRecognitionModel> load(const FaceModelProfile& profile);

    const FaceModelProfile& profile() const { return profile_; }

    // The embedding of one aligned crop: 8-bit BGR, inputSize × inputSize. Throws cv::Exception
    // or std::runtime_error when the network fails.
    virtual std::vector<float> embed(const cv::Mat& alignedBgr) = 0;

protected:
    explicit FaceRecognitionModel(FaceModelProfile profile) : profile_(std::move(profile)) {}

private:
    FaceModelProfile profile_;
};

}  // namespace corvane
