// Cost of one shield-engine step per camera frame, at 8 frames per second of snapshot time.

#include <benchmark/benchmark.h>

#include <vector>

#include "engine/ShieldEngine.h"

using namespace corvane;

namespace {

const Calibration kNeutral{4, -6, Point{0.5, 0.5}, 0.375};

DetectedFace face(double x, double height, double yaw, double distance) {
    DetectedFace f;
    f.box = Rect{x - height / 3, 0.5 - height / 2, height * 2 / 3, height};
    f.yaw = yaw;
    f.confidence = 0.9;
    f.sfaceMatch = distance;
    f.quality = 0.8;
    f.matchTurn = 3;
    return f;
}

void processFrames(benchmark::State& bench, std::vector<DetectedFace> faces) {
    ShieldEngine engine(ShieldSettings{}, kNeutral);
    FaceSnapshot snapshot{0, std::move(faces), true};
    // Past the skipped first frame and the onlooker's build-up: the steady state of a busy scene.
    for (int i = 0; i < 16; ++i) {
        snapshot.timestamp += 0.125;
        engine.process(snapshot, true);
    }
    for (auto _ : bench) {
        snapshot.timestamp += 0.125;
        benchmark::DoNotOptimize(engine.process(snapshot, true));
    }
    bench.SetItemsProcessed(bench.iterations());
}

// The owner alone, recognised and tracked.
void BM_ProcessOneFace(benchmark::State& bench) { processFrames(bench, {face(0.5, 0.375, 6, 0.3)}); }

// The owner, an onlooker, a stranger further back and a small face in the background.
void BM_ProcessFourFaces(benchmark::State& bench) {
    processFrames(
        bench, {face(0.5, 0.375, 6, 0.3), face(0.8, 0.3, 10, 0.8), face(0.2, 0.2, -30, 0.75), face(0.9, 0.1, 5, 0.58)});
}

}  // namespace

BENCHMARK(BM_ProcessOneFace);
BENCHMARK(BM_ProcessFourFaces);
