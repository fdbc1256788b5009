// The cost of the camera service per frame: the hand-off from a capture thread through the video
// queue and the throttle to the frame handler, and a replayed 1280x720 clip decoded and scaled to
// 640x360 on its way there.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "camera/CameraService.h"
#include "camera/ReplayBackend.h"
#include "fakes/FakeCameraBackend.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

void startAndWait(CameraService& camera) {
    std::promise<std::exception_ptr> started;
    camera.start([&](std::exception_ptr error) { started.set_value(error); });
    if (started.get_future().get()) throw std::runtime_error("camera did not start");
}

// Every frame passes (8 a second against a detection rate of 8): hand-off, throttle and handler.
void BM_FrameHandOff(benchmark::State& state) {
    auto backend = std::make_unique<FakeCameraBackend>();
    FakeCameraBackend* fake = backend.get();
    std::size_t handled = 0;
    CameraService camera(std::move(backend), 8, [&](const Frame&) { ++handled; });
    startAndWait(camera);
    double t = 0;
    for (auto _ : state) {
        fake->deliver(t);
        t += 0.125;
    }
    state.counters["handled"] = static_cast<double>(handled);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameHandOff)->UseRealTime();

// A 1280x720 Motion-JPEG clip of 64 frames, replayed as fast as it is consumed.
void BM_ReplayClip720p(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    fs::path clip = dir / "clip.avi";
    {
        cv::VideoWriter writer(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 8, cv::Size(1280, 720));
        // Smooth shading with a moving block: closer to a camera picture than noise, which no
        // encoder compresses.
        cv::Mat image(720, 1280, CV_8UC3);
        for (int i = 0; i < 64; ++i) {
            for (int y = 0; y < image.rows; ++y) {
                image.row(y).setTo(cv::Scalar((y + i) % 256, (y / 3) % 256, (2 * y + 5 * i) % 256));
            }
            cv::rectangle(image, cv::Rect(100 + 10 * i, 200, 240, 320), cv::Scalar(40, 90, 200), cv::FILLED);
            writer.write(image);
        }
    }
    std::size_t frames = 0;
    for (auto _ : state) {
        auto backend = std::make_unique<ReplayBackend>(ReplayBackend::Options{clip.string(), false, ReplayBackend::Pace::asConsumed});
        ReplayBackend* replay = backend.get();
        CameraService camera(std::move(backend), 8, [&](const Frame& frame) { frames += frame.width == 640 ? 1 : 0; });
        startAndWait(camera);
        while (!replay->hasEnded()) std::this_thread::yield();
        camera.drain();
    }
    fs::remove_all(dir);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_ReplayClip720p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
