// How much a still picture changes from frame to frame through camera noise alone, measured as the
// still-picture test of the face analysis measures it (the largest move of an 8 × 8 block's mean
// grey level against the first frame), next to what the smallest movements change:
//   - the owner replayed from JPEG frames with sensor-like noise (as `--camera replay…` reads them);
//   - the same on the emulated V4L2 camera: 1280 × 720 MJPEG through the V4L2 backend and the
//     camera service, scaled to 640 × 360;
//   - the owner's photo shifted by a pixel or two, or turned by a degree or two, without noise.
//
//   corvane-still-noise [FRAMES]    (64 by default)
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/CameraService.h"
#include "camera/V4l2Backend.h"
#include "program/ReplayScene.h"
#include "v4l2emulator/V4l2Emulator.h"
#include "vision/DlibFaceAnalysis.h"

namespace {

namespace fs = std::filesystem;
using corvane::DlibFaceAnalysis;

// Sensor noise: shot noise growing with the light plus a floor of read noise, per channel, in grey
// levels (about 3.6 at the background's brightness); `scale` makes a noisier camera.
cv::Mat noisy(const cv::Mat& clean, cv::RNG& rng, double scale) {
    cv::Mat out(clean.size(), clean.type());
    for (int y = 0; y < clean.rows; ++y) {
        const auto* in = clean.ptr<cv::Vec3b>(y);
        auto* o = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < clean.cols; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double sigma = scale * std::sqrt(4 + 0.05 * in[x][c]);
                o[x][c] = cv::saturate_cast<std::uint8_t>(in[x][c] + rng.gaussian(sigma));
            }
        }
    }
    return out;
}

cv::Mat jpegRoundTrip(const cv::Mat& image) {
    std::vector<std::uint8_t> data;
    cv::imencode(".jpg", image, data, {cv::IMWRITE_JPEG_QUALITY, 90});
    return cv::imdecode(data, cv::IMREAD_COLOR);
}

cv::Mat picture(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return DlibFaceAnalysis::thumbnail(grey);
}

double change(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat difference;
    cv::absdiff(picture(a), picture(b), difference);
    double largest = 0;
    cv::minMaxLoc(difference, nullptr, &largest);
    return largest;
}

void report(const char* title, std::vector<double> changes) {
    std::sort(changes.begin(), changes.end());
    const auto at = [&](double q) { return changes[std::min(changes.size() - 1, std::size_t(q * changes.size()))]; };
    std::printf("%-58s median %5.2f  99 %% %5.2f  most %5.2f  (%zu frames)\n", title, at(0.5), at(0.99),
                changes.back(), changes.size());
}

// The face photo seen turned about its vertical axis by `degrees` (a flat turn: one side nearer).
cv::Mat turned(const cv::Mat& frame, cv::Rect face, double degrees) {
    const double a = degrees * CV_PI / 180, half = face.width / 2.0, depth = 2.5 * face.width;
    std::vector<cv::Point2f> from, to;
    for (auto [x, y] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
        const double px = x * half, pz = px * std::sin(a);
        const double scale = depth / (depth + pz);
        from.emplace_back(float(face.x + half + px), float(face.y + (y < 0 ? 0 : face.height)));
        to.emplace_back(float(face.x + half + px * std::cos(a) * scale),
                        float(face.y + face.height / 2.0 + (y < 0 ? -1 : 1) * face.height / 2.0 * scale));
    }
    cv::Mat out = frame.clone();
    cv::warpPerspective(frame, out, cv::getPerspectiveTransform(from, to), frame.size(), cv::INTER_LINEAR,
                        cv::BORDER_TRANSPARENT);
    return out;
}

std::vector<double> replayed(const cv::Mat& owner, int frames, double scale) {
    cv::RNG rng(7);
    const cv::Mat first = jpegRoundTrip(noisy(owner, rng, scale));
    std::vector<double> changes;
    for (int i = 0; i < frames; ++i) changes.push_back(change(first, jpegRoundTrip(noisy(owner, rng, scale))));
    return changes;
}

// The owner filmed by the emulated camera; each frame is one of `frames` noisy pictures.
std::vector<double> emulated(const cv::Mat& owner, int frames) {
    namespace emu = corvane::v4l2emulator;
    cv::Mat large;
    cv::resize(owner, large, {960, 720}, 0, 0, cv::INTER_CUBIC);
    cv::Mat wide(720, 1280, CV_8UC3, owner.at<cv::Vec3b>(0, 0));
    large.copyTo(wide(cv::Rect(160, 0, 960, 720)));

    std::string pattern = (fs::temp_directory_path() / "corvane-noise-XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    emu::Device device;
    device.node = (folder / "video0").string();
    device.formats = {{V4L2_PIX_FMT_MJPEG, {{1280, 720, {30}}}}};
    cv::RNG rng(11);
    for (int i = 0; i < 16; ++i) device.images.push_back(noisy(wide, rng, 1));
    emu::install(device);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<cv::Mat> received;
    {
        corvane::CameraService service(
            std::make_unique<corvane::V4l2Backend>(corvane::V4l2Backend::Options{folder.string(), false}), 8,
            [&](const corvane::Frame& frame) {
                const cv::Mat bgr(frame.height, frame.width, CV_8UC3, const_cast<std::uint8_t*>(frame.pixels->data()),
                                  std::size_t(frame.stride));
                std::lock_guard lock(mutex);
                received.push_back(bgr.clone());
                arrived.notify_all();
            });
        std::promise<std::exception_ptr> started;
        service.start([&](std::exception_ptr error) { started.set_value(error); });
        if (started.get_future().get()) {
            std::fprintf(stderr, "the emulated camera did not start\n");
        } else {
            std::unique_lock lock(mutex);
            arrived.wait_for(lock, std::chrono::seconds(60), [&] { return int(received.size()) > frames; });
        }
        service.stop();
        service.drain();
    }
    emu::unplug();
    fs::remove_all(folder);

    std::lock_guard lock(mutex);
    std::vector<double> changes;
    for (std::size_t i = 1; i < received.size(); ++i) changes.push_back(change(received[0], received[i]));
    if (changes.empty()) changes.push_back(0);
    return changes;
}

}  // namespace

int main(int argc, char** argv) {
    // The emulated camera answers only when it is loaded ahead of the C library.
    if (!std::getenv("LD_PRELOAD")) {
        setenv("LD_PRELOAD", CORVANE_V4L2_EMULATOR, 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 64;
    const cv::Mat owner = corvane::testing::ReplayScene::owner(CORVANE_TEST_DATA "/johns/John_Salley/000179_02159509.jpg");
    if (owner.empty()) {
        std::fprintf(stderr, "no owner photo\n");
        return 1;
    }
    std::printf("Largest change of an 8 x 8 block's mean grey level against the first frame "
                "(the still threshold is %.1f):\n", DlibFaceAnalysis::kStillThreshold);
    report("replayed JPEG, sensor-like noise", replayed(owner, frames, 1));
    report("replayed JPEG, twice that noise", replayed(owner, frames, 2));
    report("replayed JPEG, three times that noise", replayed(owner, frames, 3));
    report("emulated V4L2 1280x720 MJPEG, sensor-like noise", emulated(owner, frames));

    const cv::Rect face((640 - 240) / 2, (480 - 240) / 2, 240, 240);
    for (int pixels : {1, 2}) {
        cv::Mat shifted;
        cv::warpAffine(owner, shifted, cv::Matx23d(1, 0, pixels, 0, 1, 0), owner.size(), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        char title[64];
        std::snprintf(title, sizeof title, "the owner %d pixel%s to the side, no noise", pixels, pixels > 1 ? "s" : "");
        report(title, {change(owner, shifted)});
    }
    for (double degrees : {1.0, 2.0, 5.0}) {
        char title[64];
        std::snprintf(title, sizeof title, "the owner's photo turned by %.0f degree%s, no noise", degrees,
                      degrees > 1 ? "s" : "");
        report(title, {change(owner, turned(owner, face, degrees))});
    }
    return 0;
}
