/*
 * Loads a face recognition network and turns aligned crops into embedding vectors. A profile fixes
 * crop size, alignment template, pixel scaling and model file, and its kind decides how load()
 * reads that file. For the standard kind, TfjsWeights unpacks a manifest and its shards into named
 * float tensors, which ResNetBuilder wires into an OpenCV network; the other kind is read straight
 * from ONNX. Either network is wrapped in OpenCvRecognitionModel and must pass a trial run before
 * load() returns it. Unusable files are reported as exceptions.
 */
#include "vision/FaceModel.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "support/DataFiles.h"

namespace corvane {

namespace {

// Five-point layout of dlib's 150-pixel face chip with padding 0.25: eye centres, nose tip and mouth
// corners of dlib's mean face shape mapped into the chip, y turned upwards.
constexpr std::array<Point, 5> kChipTemplate{{
    {47.5492, 103.4010},
    {100.4761, 103.4010},
    {74.0127, 73.4375},
    {50.4149, 46.9767},
    {97.6104, 46.9767},
}};

// The ArcFace template for 112-pixel crops, y turned upwards.
const std::array<Point, 5> kArcFaceTemplate{{
    {38.2946, 112 - 51.6963},
    {73.5318, 112 - 51.5014},
    {56.0252, 112 - 71.7366},
    {41.5493, 112 - 92.3655},
    {70.7299, 112 - 92.2041},
}};

std::vector<char> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

}  // namespace

// Size, template and builder belong together: the template is laid out for 150-pixel crops and
// ResNetBuilder::build() starts from a fixed 150, so changing inputSize alone puts them out of
// step.
FaceModelProfile FaceModelProfile::standard() {
    FaceModelProfile p;
    p.kind = Kind::standard;
    p.inputSize = 150;
    p.templatePoints = kChipTemplate;
    p.rgb = true;
    // dlib's input layer: (pixel − mean) / 256.
    p.scale = 1.0 / 256.0;
    // In red, green, blue order, because rgb makes embed() swap the channels. A red value of 128
    // becomes (128 - 122.782) / 256, about 0.02.
    p.mean = {122.782, 117.001, 104.298};
    p.distanceScale = 6.4;
    p.fileName = "face-model/face_recognition_model-weights_manifest.json";
    return p;
}

FaceModelProfile FaceModelProfile::sface() {
    FaceModelProfile p;
    p.kind = Kind::sface;
    p.inputSize = 112;
    p.templatePoints = kArcFaceTemplate;
    p.rgb = true;
    p.scale = 1;
    p.mean = {0, 0, 0};
    p.distanceScale = 1;
    p.fileName = "face-model/face_recognition_sface_2021dec.onnx";
    return p;
}

// The match is exact, and an unknown name gives none rather than the standard profile.
std::optional<FaceModelProfile> FaceModelProfile::named(std::string_view name) {
    if (name == "default") return standard();
    if (name == "sface") return sface();
    return std::nullopt;
}

// ---- TF.js weights

TfjsWeights TfjsWeights::read(const std::filesystem::path& manifestPath) {
    nlohmann::json manifest;
    try {
        const auto text = readAll(manifestPath);
        manifest = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("unreadable weights manifest: " + std::string(e.what()));
    }
    // Iterating a JSON null would not fail by itself; it would pass as a manifest without tensors.
    if (!manifest.is_array()) throw std::runtime_error("weights manifest is not a list of groups");

    TfjsWeights result;
    const auto dir = manifestPath.parent_path();
    try {
        for (const auto& group : manifest) {
            // A group's shards are joined in listed order before any tensor is read, because the
            // tensors lie end to end and one may run across a shard boundary.
            std::vector<char> data;
            for (const auto& shard : group.at("paths")) {
                const auto name = shard.get<std::string>();
                // Shards live beside the manifest; nothing it says may point elsewhere.
                if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                    throw std::runtime_error("weights manifest names an invalid shard \"" + name + "\"");
                const auto bytes = readAll(dir / name);
                data.insert(data.end(), bytes.begin(), bytes.end());
            }
            std::size_t offset = 0;
            for (const auto& entry : group.at("weights")) {
                Tensor tensor;
                // Starts at 1 so that a scalar, whose shape is empty, still reads one value. Shape
                // [7, 7, 3, 32] gives 4704.
                std::size_t count = 1;
                const auto name = entry.at("name").get<std::string>();
                for (const auto& d : entry.at("shape")) {
                    // Whole positive numbers only, read without narrowing: 1.9, 2^32 + 1 or 1e30 are no sizes.
                    if (!d.is_number_unsigned() || d.get<std::uint64_t>() < 1 || d.get<std::uint64_t>() > (1u << 20))
                        throw std::runtime_error("invalid tensor shape " + d.dump() + " for " + name);
                    const auto dim = static_cast<int>(d.get<std::uint64_t>());
                    tensor.shape.push_back(dim);
                    // Checking after each factor keeps the product from overflowing and refuses an
                    // absurd shape before resize() asks for memory. A value takes at least one
                    // byte, so comparing values with bytes refuses nothing valid.
                    count *= static_cast<std::size_t>(dim);
                    // No tensor is larger than the data it is read from.
                    if (count > data.size()) throw std::runtime_error("weights file too short");
                }
                // This is the type after unpacking; quantised tensors must say float32 here too
                // and name their stored type under quantization.
                if (entry.at("dtype").get<std::string>() != "float32")
                    throw std::runtime_error("unsupported tensor type in weights manifest");
                // Without this check emplace() would silently keep the first of the two.
                if (result.tensors_.contains(name))
                    throw std::runtime_error("weights manifest names tensor " + name + " twice");
                tensor.values.resize(count);
                // offset moves only after a successful need(), so it never passes data.size() and
                // the subtraction cannot wrap.
                auto need = [&](std::size_t bytes) {
                    if (data.size() - offset < bytes)
                        throw std::runtime_error("weights file too short for " + name);
                };
                if (entry.contains("quantization")) {
                    const auto& q = entry.at("quantization");
                    const auto qtype = q.at("dtype").get<std::string>();
                    const double scale = q.at("scale").get<double>();
                    const double min = q.at("min").get<double>();
                    // Stored numbers unpack as value * scale + min: with scale 0.02 and min -2,
                    // byte 150 gives 1.
                    if (qtype == "uint8") {
                        need(count);
                        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
                        for (std::size_t i = 0; i < count; ++i)
                            tensor.values[i] = static_cast<float>(p[i] * scale + min);
                        offset += count;
                    } else if (qtype == "uint16") {
                        need(count * 2);
                        for (std::size_t i = 0; i < count; ++i) {
                            std::uint16_t v;
                            // After a uint8 tensor the offset may be odd, so the value is copied
                            // out rather than read through a misaligned pointer. The bytes are
                            // taken in the machine's own order.
                            std::memcpy(&v, data.data() + offset + 2 * i, 2);
                            tensor.values[i] = static_cast<float>(v * scale + min);
                        }
                        offset += count * 2;
                    } else {
                        throw std::runtime_error("unsupported quantisation " + qtype);
                    }
                } else {
                    need(count * 4);
                    std::memcpy(tensor.values.data(), data.data() + offset, count * 4);
                    offset += count * 4;
                }
                for (float v : tensor.values)
                    if (!std::isfinite(v)) throw std::runtime_error("non-finite weight in " + name);
                result.tensors_.emplace(name, std::move(tensor));
            }
            // Leftover bytes mean that the listed shapes and the shards disagree, even though
            // every tensor could be filled.
            if (offset != data.size()) throw std::runtime_error("weights file has trailing data");
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("malformed weights manifest: " + std::string(e.what()));
    }
    return result;
}

// The reference points into this object, which must outlive its use. A missing tensor throws, so
// no network is built with gaps.
const TfjsWeights::Tensor& TfjsWeights::at(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) throw std::runtime_error("weights lack tensor " + name);
    return it->second;
}

// ---- The ResNet

namespace {

// Builds the network by appending layers: each helper returns the id of the last layer it added,
// which becomes the next one's input. The weights are only referenced and must outlive the
// builder. A builder serves one build(), as a second would add the same layer names again.
class ResNetBuilder {
public:
    explicit ResNetBuilder(const TfjsWeights& weights) : weights_(weights) {}

    cv::dnn::Net build() {
        net_.setInputsNames({"image"});
        int x = 0;
        // The side length is tracked by hand because residualDown() must know when to pad. It goes
        // from 150 to 72 after the convolution, 35 after the pool, then 17, 8, 4 and 2 after the
        // down blocks.
        int size = 150;
        int channels = 3;
        x = conv(x, "conv32_down", 7, 2, 0, channels, 32);
        x = relu(x, "conv32_down");
        size = (size - 7) / 2 + 1;
        x = pool(x, "conv32_down/pool", "max", 3, 2);
        size = (size - 3) / 2 + 1;
        channels = 32;

        for (const char* block : {"conv32_1", "conv32_2", "conv32_3"}) x = residual(x, block, channels);
        x = residualDown(x, "conv64_down", size, channels, 64);
        for (const char* block : {"conv64_1", "conv64_2", "conv64_3"}) x = residual(x, block, channels);
        x = residualDown(x, "conv128_down", size, channels, 128);
        for (const char* block : {"conv128_1", "conv128_2"}) x = residual(x, block, channels);
        x = residualDown(x, "conv256_down", size, channels, 256);
        for (const char* block : {"conv256_1", "conv256_2"}) x = residual(x, block, channels);
        x = residualDown(x, "conv256_down_out", size, channels, 256);

        cv::dnn::LayerParams avg;
        avg.set("pool", "ave");
        avg.set("global_pooling", true);
        x = add("average", "Pooling", avg, {x});

        const auto& fc = weights_.at("fc");
        if (fc.shape != std::vector<int>{channels, 128}) throw std::runtime_error("fc has the wrong shape");
        // The file holds fc as input by output, [256, 128]; OpenCV wants one row per output, so
        // the matrix is transposed.
        cv::Mat w(128, channels, CV_32F);
        for (int i = 0; i < channels; ++i)
            for (int o = 0; o < 128; ++o) w.at<float>(o, i) = fc.values[static_cast<std::size_t>(i) * 128 + o];
        cv::dnn::LayerParams ip;
        ip.set("num_output", 128);
        ip.set("bias_term", false);
        ip.blobs = {w};
        add("embedding", "InnerProduct", ip, {x});
        return net_;
    }

private:
    int add(const std::string& name, const std::string& type, cv::dnn::LayerParams& params,
            std::initializer_list<int> inputs) {
        params.name = name;
        params.type = type;
        const int id = net_.addLayer(name, type, params);
        int port = 0;
        for (int input : inputs) net_.connect(input, 0, id, port++);
        return id;
    }

    // A convolution with the affine layer that follows it folded in.
    int conv(int input, const std::string& prefix, int kernel, int stride, int pad, int in, int out) {
        // The affine layer makes g * (f * x + b) + s of the convolution, which equals one
        // convolution with filters g * f and bias g * b + s. With b = 2, g = 0.5 and s = 1 the
        // bias is 2.
        const std::string convName = prefix + "/conv";
        const auto& f = weights_.at(convName + "/filters");
        const auto& b = weights_.at(convName + "/bias");
        const auto& g = weights_.at(prefix + "/scale/weights");
        const auto& s = weights_.at(prefix + "/scale/biases");
        // The loops below index the raw values without bounds checks, so the shapes must match
        // exactly.
        if (f.shape != std::vector<int>{kernel, kernel, in, out} || b.shape != std::vector<int>{out} ||
            g.shape != std::vector<int>{out} || s.shape != std::vector<int>{out})
            throw std::runtime_error(prefix + " has the wrong shape");
        const int dims[] = {out, in, kernel, kernel};
        cv::Mat w(4, dims, CV_32F);
        auto* wp = w.ptr<float>();
        // Reorders from row, column, input, output to OpenCV's output, input, row, column. With
        // kernel 3 and 32 channels both ways, y 1, x 2, i 0, o 5 moves from index 5125 to 1445.
        for (int o = 0; o < out; ++o)
            for (int i = 0; i < in; ++i)
                for (int y = 0; y < kernel; ++y)
                    for (int x = 0; x < kernel; ++x)
                        wp[((o * in + i) * kernel + y) * kernel + x] =
                            f.values[static_cast<std::size_t>(((y * kernel + x) * in + i) * out + o)] * g.values[o];
        cv::Mat bias(1, out, CV_32F);
        for (int o = 0; o < out; ++o) bias.at<float>(0, o) = b.values[o] * g.values[o] + s.values[o];
        cv::dnn::LayerParams p;
        p.set("kernel_size", kernel);
        p.set("stride", stride);
        p.set("pad", pad);
        p.set("num_output", out);
        p.set("bias_term", true);
        p.blobs = {w, bias};
        return add(prefix + "/conv", "Convolution", p, {input});
    }

    int relu(int input, const std::string& name) {
        cv::dnn::LayerParams p;
        return add(name + "/relu", "ReLU", p, {input});
    }

    // Rounding must agree with the sizes tracked in build(): 72 with kernel 3 and stride 2 gives
    // 35, while rounding up would give 36 and later sums would not fit.
    int pool(int input, const std::string& name, const char* kind, int kernel, int stride) {
        cv::dnn::LayerParams p;
        p.set("pool", kind);
        p.set("kernel_size", kernel);
        p.set("stride", stride);
        p.set("pad", 0);
        // dlib rounds pooled sizes down.
        p.set("ceil_mode", false);
        return add(name, "Pooling", p, {input});
    }

    int pad(int input, const std::string& name, int channels, int rows) {
        // A begin and end pair each for batch, channels, rows and columns. Only the ends grow, and
        // rows serves the columns too because the maps are square.
        const int paddings[] = {0, 0, 0, channels, 0, rows, 0, rows};
        cv::dnn::LayerParams p;
        p.set("paddings", cv::dnn::DictValue::arrayInt(paddings, 8));
        p.set("value", 0.0);
        return add(name, "Padding", p, {input});
    }

    // Both 3×3 convolutions use stride 1 and padding 1, so the shape is kept and the input can be
    // added directly. The second ReLU follows the sum.
    int residual(int input, const std::string& name, int channels) {
        int a = conv(input, name + "/conv1", 3, 1, 1, channels, channels);
        a = relu(a, name + "/conv1");
        const int b = conv(a, name + "/conv2", 3, 1, 1, channels, channels);
        cv::dnn::LayerParams sum;
        sum.set("operation", "sum");
        const int s = add(name + "/sum", "Eltwise", sum, {b, input});
        return relu(s, name);
    }

    // dlib adds the 2×2-averaged input to the strided block; where channels or rows differ the
    // smaller tensor counts as zero-padded at the end.
    int residualDown(int input, const std::string& name, int& size, int& channels, int out) {
        int a = conv(input, name + "/conv1", 3, 2, 0, channels, out);
        a = relu(a, name + "/conv1");
        int b = conv(a, name + "/conv2", 3, 1, 1, out, out);
        // Side lengths of the two branches before the sum: from 35 both give 17, but from 8 the
        // block gives 3 and the pool 4.
        const int blockSize = (size - 3) / 2 + 1;
        const int poolSize = (size - 2) / 2 + 1;
        int skip = pool(input, name + "/skip", "ave", 2, 2);
        if (out > channels) skip = pad(skip, name + "/skip/pad", out - channels, 0);
        // The pooled side is never the smaller one, so only the block can lack rows; from 8 it
        // gets one row and one column of zeros.
        if (poolSize > blockSize) b = pad(b, name + "/pad", 0, poolSize - blockSize);
        cv::dnn::LayerParams sum;
        sum.set("operation", "sum");
        const int s = add(name + "/sum", "Eltwise", sum, {b, skip});
        size = std::max(blockSize, poolSize);
        channels = out;
        return relu(s, name);
    }

    const TfjsWeights& weights_;
    cv::dnn::Net net_;
};

}  // namespace

// The values are copied into the layers, so the weights may go once this returns. A missing or
// misshapen tensor throws.
cv::dnn::Net buildFaceResNet(const TfjsWeights& weights) {
    return ResNetBuilder(weights).build();
}

// ---- The loaded model

namespace {

// Runs one loaded network. embed() sets the input and then runs the same net_, so two calls must
// not overlap.
class OpenCvRecognitionModel final : public FaceRecognitionModel {
public:
    OpenCvRecognitionModel(FaceModelProfile profile, cv::dnn::Net net)
        : FaceRecognitionModel(std::move(profile)), net_(std::move(net)) {}

    std::vector<float> embed(const cv::Mat& alignedBgr) override {
        const auto& p = profile();
        // blobFromImage gets an empty size below and does not resize, so a crop of another size
        // would reach the network as it is.
        if (alignedBgr.type() != CV_8UC3 || alignedBgr.rows != p.inputSize || alignedBgr.cols != p.inputSize)
            throw std::runtime_error("the aligned face has the wrong size");
        const cv::Mat blob = cv::dnn::blobFromImage(alignedBgr, p.scale, cv::Size(),
                                                    cv::Scalar(p.mean[0], p.mean[1], p.mean[2]), p.rgb, false, CV_32F);
        net_.setInput(blob);
        const cv::Mat out = net_.forward();
        if (out.depth() != CV_32F) throw std::runtime_error("the model gives no float embedding");
        // Flattened to one row and copied out, because the network may reuse its output memory on
        // the next run. The standard network gives 128 values.
        const cv::Mat flat = out.reshape(1, 1);
        return {flat.begin<float>(), flat.end<float>()};
    }

private:
    cv::dnn::Net net_;
};

}  // namespace

std::unique_ptr<FaceRecognitionModel> FaceRecognitionModel::load(const FaceModelProfile& profile,
                                                                 const std::filesystem::path& path) {
    cv::dnn::Net net;
    if (profile.kind == FaceModelProfile::Kind::standard) {
        net = buildFaceResNet(TfjsWeights::read(path));
    } else {
        std::error_code error;
        // With the error code, a path that cannot be examined gives the same message as a missing
        // file instead of a filesystem exception.
        if (!std::filesystem::is_regular_file(path, error))
            throw std::runtime_error("no model file at " + path.string());
        net = cv::dnn::readNetFromONNX(path.string());
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // The trial below runs through embed(), so its size and type checks apply too, and an
    // exception there counts as a failed load.
    auto model = std::make_unique<OpenCvRecognitionModel>(profile, std::move(net));
    // A network that cannot run on a blank crop of its input size is no use.
    const auto probe = model->embed(cv::Mat(profile.inputSize, profile.inputSize, CV_8UC3, cv::Scalar::all(128)));
    if (probe.empty()) throw std::runtime_error("the model gives an empty embedding");
    for (float v : probe)
        if (!std::isfinite(v)) throw std::runtime_error("the model gives a non-finite embedding");
    return model;
}

// A model that is not installed throws here, which FaceEmbedder::prepare() turns into its model
// error.
std::unique_ptr<FaceRecognitionModel> FaceRecognitionModel::load(const FaceModelProfile& profile) {
    const auto path = findDataFile(profile.fileName);
    if (!path) throw std::runtime_error("model file " + profile.fileName + " is not installed");
    return load(profile, *path);
}

}  // namespace corvane
