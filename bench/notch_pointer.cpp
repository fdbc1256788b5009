// What following the pointer costs the top panel: `mouseMoved()` far from the panel (the fast path
// every movement on the desktop takes) and over it, and one read of the pointer from a private X
// server. While the pointer keeps moving it is read every 16 ms and each read calls `mouseMoved()`
// once, so the share of one core is 62.5 × (read + mouseMoved) CPU time per second. Run on one core:
// `taskset -c 0 corvane-notch-pointer`.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "app/AppModelHarness.h"
#include "notch/FakeNotchPlatform.h"
#include "notch/NotchController.h"
#include "overlay/XvfbServer.h"
#include "platform/x11/X11PointerSource.h"

namespace {

using namespace corvane;

struct Panel : ModelHarness {
    void TestBody() override {}
    Panel() {
        make();
        scheduler.runPending();
        notch = std::make_unique<NotchController>(*model, true,
                                                  NotchServices{platform, scheduler, hotKeys, [] { return false; }});
    }
    FakeNotchPlatform platform;
    std::unique_ptr<NotchController> notch;
};

void BM_MouseMovedFarFromThePanel(benchmark::State& state) {
    Panel panel;
    double x = 0;
    for (auto _ : state) {
        panel.platform.pointer = {x, 100};  // well below and beside the panel on a 1280 × 720 screen
        x = x > 300 ? 0 : x + 1;
        panel.notch->mouseMoved();
    }
}

void BM_MouseMovedOverTheControls(benchmark::State& state) {
    Panel panel;
    panel.platform.move({640, 716});  // the hover strip: the controls open
    QCoreApplication::processEvents();
    const Rect controls = panel.notch->ui().shapeRect(NotchMode::hover);
    double x = controls.minX() + 10;
    for (auto _ : state) {
        panel.platform.pointer = {x, controls.midY()};
        x = x > controls.maxX() - 10 ? controls.minX() + 10 : x + 1;
        panel.notch->mouseMoved();
    }
}

void BM_ReadThePointer(benchmark::State& state) {
    static corvane::testing::XvfbServer server(1280, 720);
    if (!server.running()) {
        state.SkipWithError("no private X server");
        return;
    }
    X11PointerSource pointer(server.display());
    for (auto _ : state) benchmark::DoNotOptimize(pointer.read());
}

BENCHMARK(BM_MouseMovedFarFromThePanel);
BENCHMARK(BM_MouseMovedOverTheControls);
BENCHMARK(BM_ReadThePointer);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
