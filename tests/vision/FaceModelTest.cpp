/*
 * Checks the OpenCV face network against a dlib network filled with the same weights, then checks
 * that its embeddings keep people apart, and finally that the weights reader turns down broken
 * manifests. The weights are read from a TF.js manifest, rearranged into dlib's memory layout and
 * run on the same pictures as the model under test. The model tests need the model files and the
 * sample pictures on disk, while the reader test writes its own small files to a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <dlib/dnn.h>
#include <dlib/opencv.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/FaceDetector.h"
#include "vision/FaceModel.h"

namespace corvane {
namespace {

// The build supplies both directories as macros.
const std::filesystem::path kData = CORVANE_TEST_DATA;
const std::filesystem::path kModelDir = CORVANE_FACE_MODEL_DIR;
const std::filesystem::path kManifest = kModelDir / "face_recognition_model-weights_manifest.json";

// dlib's own definition of the network, as a reference for how the OpenCV build must compute.
template <template <int, template <typename> class, int, typename> class block, int N,
          template <typename> class BN, typename SUBNET>
using residual = dlib::add_prev1<block<N, BN, 1, dlib::tag1<SUBNET>>>;
// The block halves the picture with stride 2, so the shortcut is average-pooled by 2 to match.
// Where the block has more channels than the shortcut, add_prev2 treats the missing ones as zero,
// so the shortcut needs no weights of its own.
template <template <int, template <typename> class, int, typename> class block, int N,
          template <typename> class BN, typename SUBNET>
using residual_down =
    dlib::add_prev2<dlib::avg_pool<2, 2, 2, 2, dlib::skip1<dlib::tag2<block<N, BN, 2, dlib::tag1<SUBNET>>>>>>;
// Reads from the inside out: the first convolution takes the stride, the second stays at 1. BN is
// filled with affine below, a fixed scale and bias.
template <int N, template <typename> class BN, int stride, typename SUBNET>
using block = BN<dlib::con<N, 3, 3, 1, 1, dlib::relu<BN<dlib::con<N, 3, 3, stride, stride, SUBNET>>>>>;
template <int N, typename SUBNET>
using ares = dlib::relu<residual<block, N, dlib::affine, SUBNET>>;
template <int N, typename SUBNET>
using ares_down = dlib::relu<residual_down<block, N, dlib::affine, SUBNET>>;
// Numbered from the output, so alevel4 runs first and alevel0 last. Together they hold 3 + 4 + 3 +
// 3 + 1 = 14 blocks, and the names in loadReference must follow the same structure.
template <typename SUBNET> using alevel0 = ares_down<256, SUBNET>;
template <typename SUBNET> using alevel1 = ares<256, ares<256, ares_down<256, SUBNET>>>;
template <typename SUBNET> using alevel2 = ares<128, ares<128, ares_down<128, SUBNET>>>;
template <typename SUBNET> using alevel3 = ares<64, ares<64, ares<64, ares_down<64, SUBNET>>>>;
template <typename SUBNET> using alevel4 = ares<32, ares<32, ares<32, SUBNET>>>;
using ReferenceNet = dlib::loss_metric<dlib::fc_no_bias<
    128, dlib::avg_pool_everything<alevel0<alevel1<alevel2<alevel3<alevel4<dlib::max_pool<
             3, 3, 2, 2, dlib::relu<dlib::affine<dlib::con<32, 7, 7, 2, 2, dlib::input_rgb_image_sized<150>>>>>>>>>>>>>;

// Copies the TF.js tensors into the reference network, layer by layer from the output down.
void loadReference(ReferenceNet& net, const TfjsWeights& w) {
    // Names in the order the data flows, input first. With two convolutions for each of the 14
    // blocks the list grows to 29 entries, which the second visit uses up from the back.
    std::vector<std::string> convs{"conv32_down"};
    auto blocks = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) {
            convs.push_back(std::string(n) + "/conv1");
            convs.push_back(std::string(n) + "/conv2");
        }
    };
    blocks({"conv32_1", "conv32_2", "conv32_3", "conv64_down", "conv64_1", "conv64_2", "conv64_3",
            "conv128_down", "conv128_1", "conv128_2", "conv256_down", "conv256_1", "conv256_2",
            "conv256_down_out"});
    // CONV_MODE means one scale and one bias per channel, which is how the weights file stores
    // them. It is set before the first run, when the layers size their parameters.
    dlib::visit_computational_layers(net, [](auto& l) {
        if constexpr (std::is_same_v<std::decay_t<decltype(l)>, dlib::affine_>) l = dlib::affine_(dlib::CONV_MODE);
    });
    dlib::matrix<dlib::rgb_pixel> blank(150, 150);
    dlib::assign_all_pixels(blank, dlib::rgb_pixel(0, 0, 0));
    // dlib sizes parameters on the first forward pass, when the input dimensions are known.
    // Without this run the parameter tensors would be empty and the size checks below would fail.
    net(blank);  // allocates the parameters

    // Top-down order: fc, then per convolution (last first) its affine and then the conv itself.
    std::size_t next = convs.size();
    bool wantAffine = true;
    dlib::visit_computational_layers(net, [&](auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, dlib::fc_<128, dlib::FC_NO_BIAS>>) {
            // Both sides store this matrix as inputs by outputs, so it is copied as it is, unlike
            // the filters.
            auto& params = l.get_layer_params();
            float* p = params.host();
            const auto& fc = w.at("fc");
            ASSERT_EQ(params.size(), fc.values.size());
            std::copy(fc.values.begin(), fc.values.end(), p);
        } else if constexpr (std::is_same_v<L, dlib::affine_>) {
            // Affine layers keep their values private; their serialised form sets them.
            ASSERT_TRUE(wantAffine);
            const auto& g = w.at(convs[next - 1] + "/scale/weights").values;
            const auto& b = w.at(convs[next - 1] + "/scale/biases").values;
            const long k = static_cast<long>(g.size());
            // One row holding k scales followed by k biases; the two alias tensors written below
            // describe these halves.
            dlib::resizable_tensor values(1, 2 * k);
            std::copy(g.begin(), g.end(), values.host());
            std::copy(b.begin(), b.end(), values.host() + k);
            std::stringstream stream;
            // The fields must follow the order in which dlib reads an affine layer back, starting
            // with the version tag.
            dlib::serialize("affine_2", stream);
            dlib::serialize(values, stream);
            dlib::serialize(dlib::alias_tensor(1, k, 1, 1), stream);
            dlib::serialize(dlib::alias_tensor(1, k, 1, 1), stream);
            dlib::serialize(static_cast<int>(dlib::CONV_MODE), stream);
            dlib::serialize(false, stream);
            deserialize(l, stream);  // a hidden friend, found by argument lookup
            wantAffine = false;
        } else if constexpr (requires { l.num_filters(); }) {
            // Convolutions and affines must take turns. If one were skipped, all following weights
            // would land in the wrong layers.
            ASSERT_FALSE(wantAffine);
            auto& params = l.get_layer_params();
            float* p = params.host();
            --next;
            const auto& f = w.at(convs[next] + "/conv/filters");
            const auto& b = w.at(convs[next] + "/conv/bias").values;
            // The file orders filters as row, column, input, output. Only shape[0] is read for the
            // size, so kernels are taken to be square.
            const int k = f.shape[0], in = f.shape[2], out = f.shape[3];
            ASSERT_EQ(params.size(), f.values.size() + b.size());
            // Reorders to dlib's output, input, row, column. With k = 3, in = 32 and out = 64, the
            // weight for o = 1, i = 0, y = 0, x = 2 moves from index (2 * 32 + 0) * 64 + 1 = 4097
            // to (32 * 3 + 0) * 3 + 2 = 290.
            for (int o = 0; o < out; ++o)
                for (int i = 0; i < in; ++i)
                    for (int y = 0; y < k; ++y)
                        for (int x = 0; x < k; ++x)
                            p[((o * in + i) * k + y) * k + x] = f.values[((y * k + x) * in + i) * out + o];
            // dlib keeps the biases in the same tensor, right behind the filters.
            std::copy(b.begin(), b.end(), p + f.values.size());
            wantAffine = true;
        }
    });
    // Anything above zero means that some named convolutions found no place in the reference
    // network.
    ASSERT_EQ(next, 0u);
}

std::vector<std::filesystem::path> johns() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kData / "johns"))
        if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration has no fixed order; sorting makes front() and back() the same pictures
    // on each run.
    std::sort(files.begin(), files.end());
    return files;
}

class FaceModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(std::filesystem::exists(kManifest)) << "face model missing; run scripts/setup";
        // Loaded once and shared by the tests of this suite. The raw pointer owns the model until
        // TearDownTestSuite deletes it; if the manifest is missing it stays null, which delete
        // accepts.
        model = FaceRecognitionModel::load(FaceModelProfile::standard(), kManifest).release();
    }
    static void TearDownTestSuite() {
        delete model;
        model = nullptr;
    }
    static inline FaceRecognitionModel* model = nullptr;
};

TEST_F(FaceModelTest, OpenCvNetworkComputesWhatDlibsNetworkComputes) {
    ReferenceNet reference;
    loadReference(reference, TfjsWeights::read(kManifest));
    for (const auto& file : {johns().front(), johns().back()}) {
        const cv::Mat bgr = cv::imread(file.string());
        // The reference network takes 150 pixel input, so the picture must already have that size;
        // nothing here rescales it.
        ASSERT_EQ(bgr.cols, 150);
        cv::Mat rgb;
        // imread delivers BGR. Only the reference needs RGB, as embed is handed the BGR picture
        // directly.
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        dlib::matrix<dlib::rgb_pixel> chip;
        dlib::assign_image(chip, dlib::cv_image<dlib::rgb_pixel>(rgb));
        const dlib::matrix<float, 0, 1> expected = reference(chip);
        const auto actual = model->embed(bgr);
        ASSERT_EQ(actual.size(), 128u);
        for (int i = 0; i < 128; ++i) EXPECT_NEAR(actual[i], expected(i), 1e-4) << file << " element " << i;
    }
}

TEST_F(FaceModelTest, SamePersonIsCloserThanAnyOtherPerson) {
    // The name of the folder a picture lies in identifies the person.
    std::vector<std::pair<std::string, std::vector<float>>> embeddings;
    for (const auto& file : johns())
        embeddings.emplace_back(file.parent_path().filename(), model->embed(cv::imread(file.string())));
    // Start values that any pair can replace: 0 is the smallest cosine distance and 2 the largest.
    // Over all pairs, worstSame grows to the widest gap within one person and bestOther shrinks to
    // the narrowest between two.
    double worstSame = 0, bestOther = 2;
    for (std::size_t i = 0; i < embeddings.size(); ++i)
        for (std::size_t j = i + 1; j < embeddings.size(); ++j) {
            const double d = *cosineDistance(embeddings[i].second, embeddings[j].second);
            if (embeddings[i].first == embeddings[j].first) worstSame = std::max(worstSame, d);
            else bestOther = std::min(bestOther, d);
        }
    EXPECT_LT(worstSame, bestOther);
    const double scale = FaceModelProfile::standard().distanceScale;
    // After scaling, 0.55 and 0.6 leave a band that no pair may fall into, which is stricter than
    // the plain comparison above.
    EXPECT_LT(worstSame * scale, 0.55);
    EXPECT_GT(bestOther * scale, 0.6);
    std::cout << "same person <= " << worstSame << ", other people >= " << bestOther << "\n";
}

TEST(TfjsWeights, RejectsBrokenFiles) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "tfjs";
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    };
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once.
    write("w.bin", std::string("\x00\x01\xff", 3));
    // Each manifest is paired with a fragment its error must contain. One uint8 value takes one
    // byte of the three in w.bin, so shape 4 is too short and shape 2 leaves one trailing. Cut to
    // an integer, 1.9 would pass as 1, and so would 4294967297, or 2^32 + 1, in 32 bits. The two
    // tensors named a take 1 + 2 = 3 bytes, so the repeated name is the only thing wrong there.
    struct Case {
        const char* manifest;
        const char* reason;
    } cases[] = {
        {"{}", "list"},
        {"[{\"paths\":[\"../w.bin\"],\"weights\":[]}]", "invalid shard"},
        {"[{\"paths\":[\"missing.bin\"],\"weights\":[]}]", "cannot open"},
        {"[{\"paths\":[\"w.bin\"],\"weights\":[{\"name\":\"a\",\"shape\":[4],\"dtype\":\"float32\","
         "\"quantization\":{\"dtype\":\"uint8\",\"scale\":1,\"min\":0}}]}]",
         "too short"},
        {"[{\"paths\":[\"w.bin\"],\"weights\":[{\"name\":\"a\",\"shape\":[2],\"dtype\":\"float32\","
         "\"quantization\":{\"dtype\":\"uint8\",\"scale\":1,\"min\":0}}]}]",
         "trailing"},
        {"[{\"paths\":[\"w.bin\"],\"weights\":[{\"name\":\"a\",\"shape\":[3],\"dtype\":\"int32\"}]}]", "unsupported"},
        {"[{\"paths\":[\"w.bin\"]}]", "malformed"},
        {"[{\"paths\":[\"w.bin\"],\"weights\":[{\"name\":\"a\",\"shape\":[1.9],\"dtype\":\"float32\","
         "\"quantization\":{\"dtype\":\"uint8\",\"scale\":1,\"min\":0}}]}]",
         "invalid tensor shape 1.9 for a"},
        {"[{\"paths\":[\"w.bin\"],\"weights\":[{\"name\":\"a\",\"shape\":[4294967297],\"dtype\":\"float32\","
         "\"quantization\":{\"dtype\":\"uint8\",\"scale\":1,\"min\":0}}]}]",
         "invalid tensor shape 4294967297"},
        {"[{\"paths\":[\"w.bin\"],\"weights\":[{\"name\":\"a\",\"shape\":[1e30],\"dtype\":\"float32\","
         "\"quantization\":{\"dtype\":\"uint8\",\"scale\":1,\"min\":0}}]}]",
         "invalid tensor shape"},
        {"[{\"paths\":[\"w.bin\"],\"weights\":[{\"name\":\"a\",\"shape\":[-3],\"dtype\":\"float32\","
         "\"quantization\":{\"dtype\":\"uint8\",\"scale\":1,\"min\":0}}]}]",
         "invalid tensor shape"},
        {"[{\"paths\":[\"w.bin\"],\"weights\":["
         "{\"name\":\"a\",\"shape\":[1],\"dtype\":\"float32\",\"quantization\":{\"dtype\":\"uint8\",\"scale\":1,\"min\":0}},"
         "{\"name\":\"a\",\"shape\":[2],\"dtype\":\"float32\",\"quantization\":{\"dtype\":\"uint8\",\"scale\":1,\"min\":0}}]}]",
         "names tensor a twice"},
    };
    for (const auto& c : cases) {
        write("m.json", c.manifest);
        try {
            TfjsWeights::read(dir / "m.json");
            // Reached only if the broken manifest was accepted.
            ADD_FAILURE() << c.manifest;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // The same three bytes with a valid manifest. Values are byte * scale + min: 0 gives -1, 1
    // gives 0.5 - 1 = -0.5, and 255 gives 127.5 - 1 = 126.5.
    write("m.json",
          "[{\"paths\":[\"w.bin\"],\"weights\":[{\"name\":\"a\",\"shape\":[3],\"dtype\":\"float32\","
          "\"quantization\":{\"dtype\":\"uint8\",\"scale\":0.5,\"min\":-1}}]}]");
    const auto weights = TfjsWeights::read(dir / "m.json");
    EXPECT_EQ(weights.at("a").values, (std::vector<float>{-1, -0.5f, 126.5f}));
}

}  // namespace
}  // namespace corvane
