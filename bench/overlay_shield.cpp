// How fast the shield comes up, and how long a display's capture and its four blur levels take,
// on a private 2560×1440 X server. Run on one core: `taskset -c 0 corvane-overlay-shield`.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "fakes/FakeHotKey.h"
#include "overlay/OverlayController.h"
#include "overlay/ScreenBackdrop.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11OverlayPlatform.h"
#include "overlay/X11TestSupport.h"

namespace {

using namespace corvane;

// Reveal alone: no capture running beside it, and no fade-out to wait for between rounds.
class RevealOnlyPlatform : public X11OverlayPlatform {
public:
    bool hasCapturePermission() override { return false; }
    bool reduceMotion() override { return true; }
};

// Every panel ordered in and exposed, its marks (drawn last) painted since.
bool allRevealed(const OverlayController& controller) {
    for (const auto& [number, panel] : controller.panels()) {
        auto* widget = static_cast<ShieldPanel*>(panel.get());
        if (!widget->isOrderedIn() || !widget->windowHandle() || !widget->windowHandle()->isExposed()) return false;
        for (const ShieldPanel::Mark& mark : widget->marks()) {
            if (!mark.drawn) return false;
        }
    }
    return !controller.panels().empty();
}

bool noneOrderedIn(const OverlayController& controller) {
    for (const auto& [number, panel] : controller.panels()) {
        if (panel->isOrderedIn()) return false;
    }
    return true;
}

void BM_ShowToRevealed(benchmark::State& state) {
    RevealOnlyPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();  // the panels are made and mapped once per run; this measures the shows after that
    testing::waitUntil([&] { return allRevealed(controller); });
    controller.hide();
    testing::waitUntil([&] { return noneOrderedIn(controller); });
    for (auto _ : state) {
        controller.show();
        // Revealed: shown by the server and painted.
        while (!allRevealed(controller)) QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        state.PauseTiming();
        controller.hide();
        testing::waitUntil([&] { return noneOrderedIn(controller); });
        state.ResumeTiming();
    }
}

void BM_CaptureAndLevels(benchmark::State& state) {
    testing::ForeignWindow window(0, 0, 2560, 1440, 0x3060a0);
    window.drawStripes(2560, 1440, 7, 0x3060a0, 0xf0e0d0);
    for (auto _ : state) {
        CaptureResult result = ScreenBackdrop::capture(state.range(0) / 10.0);
        if (result.size() != 1) state.SkipWithError("no capture");
        benchmark::DoNotOptimize(result);
    }
}

// What readying a capture costs the main thread before the panels may map: the window list, our
// own windows found among them, and the root's bare pixels kept. Twenty windows of other programs.
void BM_PrepareCapture(benchmark::State& state) {
    std::vector<std::unique_ptr<testing::ForeignWindow>> windows;
    for (int i = 0; i < 20; ++i) {
        windows.push_back(std::make_unique<testing::ForeignWindow>(60 * i, 40 * i, 800, 600, 0x203040 + i));
    }
    for (auto _ : state) {
        std::shared_ptr<void> prepared = ScreenBackdrop::prepareCapture();
        if (!prepared) state.SkipWithError("no capture to ready");
        state.PauseTiming();
        prepared.reset();  // lets the windows go back on screen, as the capture does
        state.ResumeTiming();
    }
}

void BM_LevelsOnly(benchmark::State& state) {
    QImage capture(640, 360, QImage::Format_RGB32);
    for (int y = 0; y < capture.height(); ++y)
        for (int x = 0; x < capture.width(); ++x) capture.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    for (auto _ : state) benchmark::DoNotOptimize(ScreenBackdrop::blurLevels(capture, state.range(0) / 10.0));
}

BENCHMARK(BM_ShowToRevealed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_CaptureAndLevels)->Arg(10)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrepareCapture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelsOnly)->Arg(10)->Arg(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    corvane::testing::XvfbServer server(2560, 1440);
    if (!server.running()) {
        std::fprintf(stderr, "corvane-overlay-shield: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    cv::setNumThreads(1);  // the levels on one core, as measured
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
