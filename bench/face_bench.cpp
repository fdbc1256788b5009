// corvane-face-bench [--profile default|sface] [--enrol IMAGE]... IMAGE...
//
// Runs the real face detector on each IMAGE as one camera frame (timestamps 0.125 s apart) on one
// core, with the embeddings of each --enrol image's dominant face enrolled. Prints one snapshot
// per image as JSON on stdout, and the median and maximum milliseconds of detection (faces,
// landmarks and pose of a frame, mirrored pass included), of one embedding and of a whole frame
// on stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/FaceSnapshot.h"
#include "vision/DlibFaceAnalysis.h"
#include "vision/FaceDetector.h"

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class TimedAnalysis final : public FaceAnalysis {
public:
    void prepare() override { inner.prepare(); }
    std::vector<FaceObservation> detectFaces(const Frame& frame, bool mirrored) override {
        const auto start = Clock::now();
        auto faces = inner.detectFaces(frame, mirrored);
        frameMs += msSince(start);
        return faces;
    }
    FaceDetails details(const Frame& frame, const FaceObservation& face) override { return inner.details(frame, face); }

    DlibFaceAnalysis inner;
    double frameMs = 0;
};

class TimedEmbedder final : public FaceEmbedder {
public:
    using FaceEmbedder::FaceEmbedder;
    Result embed(const FaceObservation& face, const Frame& frame) override {
        const auto start = Clock::now();
        auto result = FaceEmbedder::embed(face, frame);
        times.push_back(msSince(start));
        return result;
    }
    std::vector<double> times;
};

Frame load(const std::string& path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) throw std::runtime_error("cannot read image " + path);
    if (!image.isContinuous()) image = image.clone();
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(image.datastart, image.dataend);
    return Frame{image.cols, image.rows, static_cast<int>(image.step[0]), std::move(pixels), 0};
}

void report(const char* what, std::vector<double> times) {
    if (times.empty()) {
        std::fprintf(stderr, "%s: none\n", what);
        return;
    }
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    std::fprintf(stderr, "%s: median %.1f ms, max %.1f ms (%zu)\n", what, median, times.back(), n);
}

int usage() {
    std::fprintf(stderr, "usage: corvane-face-bench [--profile default|sface] [--enrol IMAGE]... IMAGE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) try {
    FaceModelProfile profile = FaceModelProfile::standard();
    std::vector<std::string> enrol, images;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--profile" && i + 1 < argc) {
            auto named = FaceModelProfile::named(argv[++i]);
            if (!named) return usage();
            profile = *named;
        } else if (arg == "--enrol" && i + 1 < argc) {
            enrol.push_back(argv[++i]);
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            images.push_back(arg);
        }
    }
    if (images.empty()) return usage();

    // The budget is for one core.
    cv::setNumThreads(1);
    auto analysis = std::make_shared<TimedAnalysis>();
    auto embedder = std::make_shared<TimedEmbedder>(analysis, profile);
    FaceDetector detector(analysis, embedder, nullptr);
    detector.prepare();
    if (auto reason = detector.recognitionUnavailableReason())
        std::fprintf(stderr, "recognition unavailable: %s\n", reason->c_str());

    std::vector<std::vector<float>> enrolled;
    for (const auto& path : enrol) {
        const Frame frame = load(path);
        const auto faces = analysis->detectFaces(frame, false);
        std::vector<double> heights;
        for (const auto& f : faces) heights.push_back(f.box.height);
        const auto index = FaceSnapshot::dominantIndex(heights);
        if (!index) {
            std::fprintf(stderr, "no dominant face in %s\n", path.c_str());
            continue;
        }
        if (auto result = embedder->embed(faces[*index], frame); result.embedding) enrolled.push_back(*result.embedding);
        else std::fprintf(stderr, "no embedding for %s\n", path.c_str());
    }
    {
        std::lock_guard guard(detector.lock);
        detector.enrolledEmbeddings = enrolled;
    }
    embedder->times.clear();
    analysis->frameMs = 0;

    std::vector<double> detection, total;
    double time = 0;
    for (const auto& path : images) {
        const Frame frame = load(path);
        analysis->frameMs = 0;
        const auto start = Clock::now();
        const auto snapshot = detector.detect(frame, time);
        total.push_back(msSince(start));
        detection.push_back(analysis->frameMs);
        time += 0.125;
        std::cout << (snapshot ? nlohmann::json(*snapshot).dump() : "null") << "\n";
    }
    report("detection", detection);
    report("embedding", embedder->times);
    report("frame", total);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-face-bench: %s\n", e.what());
    return 1;
}
