/*
 * Writes tiny ONNX models byte by byte and loads them as the face recognition model, so what the
 * network is fed can be read off its output. The helpers nest: varint makes the numbers, field the
 * tagged entries, and tensorInfo and node the parts of a graph. The tests then cover loading,
 * failures to load, and what FaceEmbedder returns when the model, a landmark region or the
 * analysis fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/FakeFaceAnalysis.h"
#include "vision/FaceEmbedder.h"
#include "vision/FaceModel.h"

namespace corvane {
namespace {

// Just enough protobuf to write a small ONNX graph.
std::string varint(std::uint64_t v) {
    // Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
    // 0x02. The loop tests at its end so that 0 still gets its one byte.
    std::string out;
    do {
        char byte = static_cast<char>(v & 0x7f);
        v >>= 7;
        if (v) byte |= char(0x80);
        out += byte;
    } while (v);
    return out;
}
// The key is the field number shifted by three, with wire type 0 for a varint: field(1, 7) gives
// 08 07.
std::string field(int number, std::uint64_t value) { return varint(std::uint64_t(number) << 3) + varint(value); }
// Wire type 2, bytes preceded by their length: field(2, "g") gives 12 01 67. Nested messages are
// written this way too.
std::string field(int number, const std::string& bytes) {
    return varint((std::uint64_t(number) << 3) | 2) + varint(bytes.size()) + bytes;
}
std::string tensorInfo(const std::string& name, std::initializer_list<int> dims) {
    std::string shape;
    for (int d : dims) shape += field(1, field(1, std::uint64_t(d)));
    const std::string tensor = field(1, std::uint64_t(1)) + field(2, shape);  // float
    return field(1, name) + field(2, field(1, tensor));
}
// Nodes are joined by name alone: one node's output is the next one's input.
std::string node(const std::string& op, const std::string& in, const std::string& out) {
    return field(1, in) + field(2, out) + field(4, op);
}

// An SFace stand-in: the mean of each input channel, as a 3-float embedding.
std::string channelMeanModel(int size) {
    // Pooling turns 1×3×size×size into 1×3×1×1, and Flatten makes that the 1×3 embedding.
    std::string graph = field(1, node("GlobalAveragePool", "image", "pooled")) +
                        field(1, node("Flatten", "pooled", "embedding")) + field(2, std::string("g")) +
                        field(11, tensorInfo("image", {1, 3, size, size})) + field(12, tensorInfo("embedding", {1, 3}));
    return field(1, std::uint64_t(7)) + field(2, std::string("corvane-test")) + field(7, graph) +
           field(8, field(2, std::uint64_t(13)));
}

std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
    const auto path = std::filesystem::path(testing::TempDir()) / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(SFaceModel, LoadsAnOnnxFileAndFeedsItRgbPixelsUnscaled) {
    const auto path = writeFile("sface-ok.onnx", channelMeanModel(112));
    auto model = FaceRecognitionModel::load(FaceModelProfile::sface(), path);
    // One colour all over, so each channel's mean is its pixel value: 30 coming first shows that
    // red leads and nothing was scaled.
    const cv::Mat crop(112, 112, CV_8UC3, cv::Scalar(10, 20, 30));  // B, G, R
    const auto embedding = model->embed(crop);
    ASSERT_EQ(embedding.size(), 3u);
    EXPECT_FLOAT_EQ(embedding[0], 30);
    EXPECT_FLOAT_EQ(embedding[1], 20);
    EXPECT_FLOAT_EQ(embedding[2], 10);
    EXPECT_THROW(model->embed(cv::Mat(150, 150, CV_8UC3)), std::runtime_error);
}

TEST(SFaceModel, FailuresToLoadAreReported) {
    EXPECT_THROW(FaceRecognitionModel::load(FaceModelProfile::sface(), "/nonexistent/sface.onnx"), std::runtime_error);
    EXPECT_ANY_THROW(FaceRecognitionModel::load(FaceModelProfile::sface(), writeFile("junk.onnx", "not a model")));
    // A well-formed file with an operation OpenCV does not know.
    const auto wrong = writeFile("sface-unknown.onnx", [] {
        std::string graph = field(1, node("NoSuchOperation", "image", "embedding")) + field(2, std::string("g")) +
                            field(11, tensorInfo("image", {1, 3, 112, 112})) + field(12, tensorInfo("embedding", {1, 3}));
        return field(1, std::uint64_t(7)) + field(7, graph) + field(8, field(2, std::uint64_t(13)));
    }());
    EXPECT_ANY_THROW(FaceRecognitionModel::load(FaceModelProfile::sface(), wrong));
}

TEST(SFaceModel, EmbedderWithoutAModelStillMeasuresQuality) {
    auto analysis = std::make_shared<FakeFaceAnalysis>();
    FaceLandmarkRegions regions{{{10, 20}}, {{30, 20}}, {{20, 12}}, {{14, 5}, {26, 5}}};
    analysis->onDetails = [&](const Frame&, const FaceObservation&) { return FaceDetails{regions, 0.7}; };
    FaceEmbedder embedder(analysis, [] {
        return FaceRecognitionModel::load(FaceModelProfile::sface(), "/nonexistent/sface.onnx");
    });
    ASSERT_TRUE(embedder.modelError());
    EXPECT_NE(embedder.modelError()->find("no model file"), std::string::npos);
    const Frame frame{40, 40, 120, std::make_shared<std::vector<std::uint8_t>>(4800, 0), 0};
    EXPECT_EQ(embedder.embed({}, frame), (FaceEmbedder::Result{std::nullopt, 0.7}));

    // With the model: aligned, predicted; a missing region gives no embedding but the quality.
    const auto path = writeFile("sface-embed.onnx", channelMeanModel(112));
    FaceEmbedder working(analysis, [&] { return FaceRecognitionModel::load(FaceModelProfile::sface(), path); });
    EXPECT_TRUE(working.embed({}, frame).embedding);
    regions.noseCrest.clear();
    EXPECT_EQ(working.embed({}, frame), (FaceEmbedder::Result{std::nullopt, 0.7}));
    // When the analysis itself throws, the embedder swallows it, and the quality is missing as
    // well as the embedding.
    analysis->onDetails = [](const Frame&, const FaceObservation&) -> FaceDetails { throw FaceAnalysisError("busy"); };
    EXPECT_EQ(working.embed({}, frame), (FaceEmbedder::Result{}));
}

}  // namespace
}  // namespace corvane
