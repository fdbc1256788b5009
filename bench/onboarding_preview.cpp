// What the live camera preview costs the main thread: one 640×480 frame taken from the tap,
// mirrored and painted, in the enrolment circle (240×240, filled) and in a debug-window sized view
// (640×480, fitted); then the main thread's processor time while a replayed camera runs at 8 frames
// a second (the camera's own rate) and at 30. Offscreen; run on one core for steady figures:
// `taskset -c 0 corvane-onboarding-preview`.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <opencv2/imgcodecs.hpp>

#include "camera/CameraService.h"
#include "camera/ReplayBackend.h"
#include "onboarding/CameraPreview.h"
#include "onboarding/PreviewTestSupport.h"

namespace {

using namespace corvane;

// Counts only the calling thread's processor time, so sleeping and work on other threads stay out.
// Two readings can be subtracted only if both come from the same thread.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

Frame noiseFrame() {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(640 * 480 * 3);
    std::uint32_t seed = 12345;
    // The fixed seed makes every call return the same picture. The top byte is taken because the
    // low bits of such a generator, wrapping at 32 bits, repeat after short periods.
    for (auto& p : *pixels) p = std::uint8_t((seed = seed * 1664525 + 1013904223) >> 24);
    return Frame{640, 480, 640 * 3, pixels, 0};
}

void perFrame(const char* name, VideoGravity gravity, QSize size) {
    testing::TapCamera camera;
    PreviewView view(camera, gravity);
    view.resize(size);
    QImage target(size, QImage::Format_RGB32);
    const Frame frame = noiseFrame();
    constexpr int rounds = 400;
    for (int i = 0; i < 100; ++i) {  // warm up
        camera.deliver(frame);
        QCoreApplication::processEvents();
        view.render(&target);
    }
    double take = 0, paint = 0;
    for (int i = 0; i < rounds; ++i) {
        double t0 = threadSeconds();
        camera.deliver(frame);
        QCoreApplication::processEvents();  // the queued hand-over: mirror into the picture
        // One reading ends the first part and starts the second, so the two add up to the whole
        // frame with no gap: 0.2 s of take over 400 rounds prints as 0.500 ms.
        double t1 = threadSeconds();
        view.render(&target);
        double t2 = threadSeconds();
        take += t1 - t0;
        paint += t2 - t1;
    }
    std::printf("%-30s take+mirror %6.3f ms   paint %6.3f ms   per frame %6.3f ms\n", name, take / rounds * 1e3,
                paint / rounds * 1e3, (take + paint) / rounds * 1e3);
}

void live(double rate, const std::filesystem::path& frames) {
    CameraAdapter<CameraService> camera(std::make_unique<CameraService>(
        std::make_unique<ReplayBackend>(ReplayBackend::Options{frames.string(), true, ReplayBackend::Pace::realTime}),
        rate, [](const Frame&) {}));
    // Declared after the camera and so destroyed before it, taking its child, the preview, along
    // while the camera it was given still exists.
    QWidget window;
    window.resize(240, 240);
    auto* preview = new CameraPreview(camera, VideoGravity::resizeAspectFill, &window);
    preview->resize(240, 240);
    window.show();
    // Counts picture changes. The wait below needs at least one, which keeps start-up and the
    // first picture out of the measured span.
    int shown = 0;
    QObject::connect(preview->view(), &PreviewView::pictureChanged, [&] { ++shown; });
    bool started = false;
    camera.start([&](std::exception_ptr) { started = true; });
    while (!started || shown == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    constexpr double seconds = 10;
    const int before = shown;
    const double cpu0 = threadSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = threadSeconds() - cpu0;
    // The real span is used because the timer may fire late and the loop ends only after that.
    const double elapsed = wall.elapsed() / 1000.0;
    // With 80 pictures and 0.2 s of processor time in 10 s this prints 8.0 frames/s, 2.00 % and
    // 2.500 ms. The last figure spreads everything the thread did over the pictures; the maximum
    // with 1 avoids dividing by zero when none came.
    std::printf("live at %4.1f frames/s (240x240 fill): %5.1f frames shown/s, main thread %5.2f %% of a core "
                "(%.3f ms per frame)\n",
                rate, (shown - before) / elapsed, cpu / elapsed * 100, cpu / std::max(1, shown - before) * 1e3);
    camera.stop();
    camera.service().drain();
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform when constructed. The 0 leaves a
    // value already in the environment in force.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    perFrame("enrolment circle 240x240 fill", VideoGravity::resizeAspectFill, {240, 240});
    perFrame("debug view 640x480 fit", VideoGravity::resizeAspect, {640, 480});

    const auto dir = std::filesystem::temp_directory_path() / ("corvane-preview-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const Frame frame = noiseFrame();
    // PNG is lossless, so the noise survives exactly. The Mat only borrows the frame's pixels, and
    // the cast is there because its constructor takes a non-const pointer; imwrite just reads
    // them.
    cv::imwrite((dir / "frame.png").string(), cv::Mat(480, 640, CV_8UC3, const_cast<std::uint8_t*>(frame.pixels->data())));
    live(8, dir);
    live(30, dir);
    std::filesystem::remove_all(dir);
    return 0;
}
