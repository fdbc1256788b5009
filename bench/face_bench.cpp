// corvane-face-bench [--profile default|sface] [--enrol IMAGE]... [--repeat N] [--smallest H] IMAGE...
//
// Runs the real face detector on each IMAGE as N camera frames in a row (timestamps 0.125 s apart,
// 8 frames a second) on one core, with the embeddings of each --enrol image's dominant face
// enrolled and new faces shorter than H (a fraction of the frame height) of no interest. Prints
// one snapshot per frame as JSON on stdout, and on stderr the median and maximum milliseconds of
// detection (faces, landmarks and pose of a frame, mirrored pass included), of one embedding and of
// a whole frame, the mean of a frame, and how many whole-frame and regional scans ran.
#include <algorithm>
#include <cstdlib>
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
    std::vector<FaceObservation> detectFaces(const Frame& frame, bool mirrored, double minimumHeight) override {
        const auto start = Clock::now();
        auto faces = inner.detectFaces(frame, mirrored, minimumHeight);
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

Frame load(const std::string& path, double timestamp = 0) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) throw std::runtime_error("cannot read image " + path);
    if (!image.isContinuous()) image = image.clone();
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(image.datastart, image.dataend);
    return Frame{image.cols, image.rows, static_cast<int>(image.step[0]), std::move(pixels), timestamp};
}

void report(const char* what, std::vector<double> times) {
    if (times.empty()) {
        std::fprintf(stderr, "%s: none\n", what);
        return;
    }
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    double sum = 0;
    for (double t : times) sum += t;
    std::fprintf(stderr, "%s: median %.1f ms, mean %.1f ms, max %.1f ms (%zu)\n", what, median, sum / n, times.back(), n);
}

int usage() {
    std::fprintf(stderr, "usage: corvane-face-bench [--profile default|sface] [--enrol IMAGE]... [--repeat N] "
                         "[--smallest H] IMAGE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) try {
    FaceModelProfile profile = FaceModelProfile::standard();
    std::vector<std::string> enrol, images;
    int repeat = 1;
    double smallest = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--profile" && i + 1 < argc) {
            auto named = FaceModelProfile::named(argv[++i]);
            if (!named) return usage();
            profile = *named;
        } else if (arg == "--enrol" && i + 1 < argc) {
            enrol.push_back(argv[++i]);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
            if (repeat < 1) return usage();
        } else if (arg == "--smallest" && i + 1 < argc) {
            smallest = std::atof(argv[++i]);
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
        const auto faces = analysis->detectFaces(frame, false, 0);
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
        detector.smallestFace = smallest;
    }
    embedder->times.clear();
    analysis->frameMs = 0;

    std::vector<double> detection, total;
    double time = 100;  // well after the enrolment images, so the first frame is scanned whole
    const auto before = analysis->inner.scanCounts();
    for (const auto& path : images) {
        for (int n = 0; n < repeat; ++n) {
            time += 0.125;
            const Frame frame = load(path, time);
            analysis->frameMs = 0;
            const auto start = Clock::now();
            const auto snapshot = detector.detect(frame, time);
            total.push_back(msSince(start));
            detection.push_back(analysis->frameMs);
            std::cout << (snapshot ? nlohmann::json(*snapshot).dump() : "null") << "\n";
        }
    }
    report("detection", detection);
    report("embedding", embedder->times);
    report("frame", total);
    const auto counts = analysis->inner.scanCounts();
    std::fprintf(stderr, "scans: %ld whole-frame, %ld regional\n", counts.whole - before.whole,
                 counts.regions - before.regions);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-face-bench: %s\n", e.what());
    return 1;
}
