/*
 * Checks how the capture service configures a camera, thins its frames, holds the frame rate and
 * reports failures, with a fake backend in place of hardware. The fixture gives the backend to the
 * service but keeps a pointer to it, so a test can alter the device, deliver timestamped frames
 * and read what was set. Throttling goes by those timestamps, so no test has to sleep. Handled
 * frames are checked straight after `deliver`, while the effects of stops, unplugging and errors
 * need a `drain` or a wait for the message first.
 */
#include "camera/CameraService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "CapturedLog.h"
#include "fakes/FakeCameraBackend.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Handled {
    double time;
    int width;
    int height;
    bool operator==(const Handled&) const = default;
};

class CameraServiceTest : public ::testing::Test {
protected:
    CameraServiceTest() {
        auto backend = std::make_unique<FakeCameraBackend>();
        // The pointer is taken before the backend moves into the service, which owns it from then
        // on, so `fake` must not be used once the service is gone.
        fake = backend.get();
        service = std::make_unique<CameraService>(std::move(backend), 8.0, [this](const Frame& frame) {
            std::lock_guard lock(mutex);
            // The exchange clears the flag as it reads it, so exactly one frame fails, and it
            // throws before the push, so that frame does not show up in `handled`.
            if (std::exchange(analysisThrows, false)) throw std::runtime_error("the analysis failed");
            handled.push_back({frame.timestamp, frame.width, frame.height});
        });
    }

    // Starts the camera and returns what the start failed with, if anything.
    std::exception_ptr start() {
        std::promise<std::exception_ptr> result;
        service->start([&](std::exception_ptr error) { result.set_value(error); });
        auto future = result.get_future();
        // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    std::vector<double> handledTimes() {
        std::lock_guard lock(mutex);
        std::vector<double> times;
        for (const auto& frame : handled) times.push_back(frame.time);
        return times;
    }

    FakeCameraBackend* fake = nullptr;
    std::unique_ptr<CameraService> service;
    std::mutex mutex;
    std::vector<Handled> handled;
    bool analysisThrows = false;  // the next frame's analysis throws
};

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(CameraServiceTest, StartConfiguresTheCameraAndPassesScaledFrames) {
    ASSERT_EQ(start(), nullptr);
    EXPECT_TRUE(fake->running);
    EXPECT_EQ(fake->input, "fake-camera");
    EXPECT_EQ(fake->outputSize, std::make_pair(640, 360));
    EXPECT_THAT(fake->frameDurationsSet, ElementsAre(75.0 / 600));

    ASSERT_TRUE(fake->deliver(10.0));
    EXPECT_THAT(handled, ElementsAre(Handled{10.0, 640, 360}));
}

TEST_F(CameraServiceTest, StartFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(FakeCameraBackend&)> setUp;
        // Empty where the failure is the backend's own, as when the camera cannot be opened; that
        // case is checked by its text alone.
        std::optional<CameraService::StartError> error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no camera", [](auto& f) { f.cameras.clear(); }, CameraService::StartError::noCamera, "No camera found."},
        {"input not created", [](auto& f) { f.openError = "The camera is busy."; }, std::nullopt, "The camera is busy."},
        {"input not added", [](auto& f) { f.addInputFails = true; }, CameraService::StartError::cannotAddInput,
         "The camera could not be set up."},
        {"output not added", [](auto& f) { f.addOutputFails = true; }, CameraService::StartError::cannotAddOutput,
         "The camera could not be set up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_unique<FakeCameraBackend>();
        FakeCameraBackend& fake = *backend;
        c.setUp(fake);
        CameraService camera(std::move(backend), 8, [](const Frame&) {});
        std::promise<std::exception_ptr> result;
        camera.start([&](std::exception_ptr error) { result.set_value(error); });
        auto error = result.get_future().get();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(describe(error), c.text);
        if (c.error) {
            try {
                std::rethrow_exception(error);
            } catch (const CameraService::StartFailure& failure) {
                EXPECT_EQ(failure.error(), *c.error);
            }
        }
        camera.drain();
        EXPECT_FALSE(fake.running);
        // A failed start is told through the callback alone, so nothing may be queued on
        // `failures` as well.
        EXPECT_EQ(camera.failures().buffered(), 0u);
    }
}

TEST_F(CameraServiceTest, ThrottlePassesFramesAtLeastNineTenthsOfTheDetectionIntervalApart) {
    ASSERT_EQ(start(), nullptr);
    // 0.9 ÷ 8 = 0.1125 s: the first frame always passes, one exactly at the threshold passes too.
    for (double t : {5.0, 5.1, 5.1125, 5.2249, 5.225, 5.3}) fake->deliver(t);
    EXPECT_THAT(handledTimes(), ElementsAre(5.0, 5.1125, 5.225));
}

TEST_F(CameraServiceTest, DetectionRateIsCappedAtTheCameraRate) {
    ASSERT_EQ(start(), nullptr);
    // Without the cap the least gap would be 0.9 / 10 = 0.09 s and all six frames would pass. At 8
    // it stays 0.1125 s, so 0.1 is dropped and 0.2 passes.
    service->setFrameRate(10);  // stays 8: frames 0.1 s apart are thinned to every other one
    for (int i = 0; i < 6; ++i) fake->deliver(i * 0.1);
    EXPECT_THAT(handledTimes(), ElementsAre(0.0, 0.2, 0.4));
}

TEST_F(CameraServiceTest, HalfTheDetectionRatePassesEveryOtherCameraFrame) {
    ASSERT_EQ(start(), nullptr);
    service->setFrameRate(4);
    // At 4 a second the least gap is 0.9 / 4 = 0.225 s, so 0.125 is dropped and 0.25 passes.
    for (int i = 0; i < 8; ++i) fake->deliver(i * 0.125);
    EXPECT_THAT(handledTimes(), ElementsAre(0.0, 0.25, 0.5, 0.75));
    // Back at 8 the gap is 0.1125 s again, counted from the last frame passed, 0.75, so 1.0 and
    // the two frames after it all pass.
    service->setFrameRate(8);
    for (int i = 8; i < 11; ++i) fake->deliver(i * 0.125);
    EXPECT_THAT(handledTimes(), ElementsAre(0.0, 0.25, 0.5, 0.75, 1.0, 1.125, 1.25));
}

TEST_F(CameraServiceTest, FrameWithoutPixelsIsDroppedAndDoesNotCount) {
    ASSERT_EQ(start(), nullptr);
    fake->deliver(1.0, false);
    // Only 0.01 s later: had the empty frame counted as the last one passed, this one would fall
    // inside the 0.1125 s gap and be dropped.
    fake->deliver(1.01);
    EXPECT_THAT(handledTimes(), ElementsAre(1.01));
}

// Whatever fails with one frame (its conversion, or its analysis) drops that frame only: it is said
// once and the next frame is taken as if nothing had happened.
TEST_F(CameraServiceTest, AFrameThatFailsIsDroppedSaidOnceAndTheNextIsDelivered) {
    ASSERT_EQ(start(), nullptr);
    CapturedLog log;
    const auto unreadable = [](double t) {
        return CapturedFrame{t, []() -> Frame { throw std::runtime_error("the picture cannot be read"); }};
    };
    ASSERT_TRUE(fake->deliver(unreadable(1.0)));
    ASSERT_TRUE(fake->deliver(1.2));
    ASSERT_TRUE(fake->deliver(unreadable(1.4)));
    ASSERT_TRUE(fake->deliver(unreadable(1.6)));
    ASSERT_TRUE(fake->deliver(1.8));
    {
        std::lock_guard lock(mutex);
        analysisThrows = true;
    }
    ASSERT_TRUE(fake->deliver(2.0));
    ASSERT_TRUE(fake->deliver(2.2));
    ASSERT_TRUE(fake->deliver(2.4));
    EXPECT_THAT(handledTimes(), ElementsAre(1.2, 1.8, 2.2, 2.4));

    const auto lines = log.take();
    // Three conversions failed, with a good frame between the first and the second, yet their text
    // appears once. The analysis failure has a different text and gets its own line.
    EXPECT_EQ(countContaining(lines, "Dropping a camera frame that could not be used: the picture cannot be read"), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(countContaining(lines, "Dropping a camera frame that could not be used: the analysis failed"), 1)
        << ::testing::PrintToString(lines);
}

// The camera is working as long as it hands frames over, however few of them are analysed.
TEST_F(CameraServiceTest, EveryFrameHandedOverIsToldWhetherOrNotItIsAnalysed) {
    ASSERT_EQ(start(), nullptr);
    std::atomic<int> told = 0;
    service->setDeliveryObserver([&] { ++told; });
    for (double t : {0.0, 0.05, 0.1, 0.15}) fake->deliver(t);
    fake->deliver(0.2, false);
    // 0.05 and 0.1 are less than 0.1125 s after the first frame, 0.15 is past it. The frame at 0.2
    // has no pixels, but the observer is still told, which makes five.
    EXPECT_THAT(handledTimes(), ElementsAre(0.0, 0.15));
    EXPECT_EQ(told, 5);
}

TEST(CameraServiceSizes, OutputIsSixHundredFortyWideWithAnEvenHeight) {
    struct Case {
        int width, height, expected;
    };
    // The height is scaled by 640 / width and taken down to an even number: 722 gives 361, hence
    // 360; 721 gives 360.5, also 360; 726 gives 363, hence 362.
    for (const Case& c : std::vector<Case>{{1280, 720, 360}, {1280, 960, 480}, {1920, 1080, 360}, {1280, 722, 360},
                                           {1280, 721, 360}, {1280, 726, 362}, {800, 600, 480}}) {
        EXPECT_EQ(CameraService::scaledHeight(c.width, c.height, 640), c.expected) << c.width << "x" << c.height;
    }
}

TEST_F(CameraServiceTest, SmallCamerasDeliverTheirOwnSize) {
    double t = 0;
    for (auto [width, height] : {std::pair{640, 480}, std::pair{320, 240}}) {
        fake->format.width = width;
        fake->format.height = height;
        // Marked as stopped so that the second round configures the camera anew; a start while
        // running would only re-apply size and rate.
        fake->running = false;
        fake->cameras = {"small-" + std::to_string(width)};
        ASSERT_EQ(start(), nullptr);
        EXPECT_EQ(fake->outputSize, std::nullopt);
        handled.clear();
        fake->deliver(++t);
        EXPECT_THAT(handled, ElementsAre(Handled{t, width, height}));
    }
}

// The throttle passes every n-th camera frame, so the rate that remains is the camera's divided by
// a whole number. Aiming at 8, a camera at 10 has frames 0.1 s apart, under the 0.1125 s gap, so
// every second one passes and 5 remain; 15 leaves 7.5, and so does 30 with every fourth. Hence 15
// beats 10 though it is further from 8, and wins the tie with 30 as the lower rate.
TEST(CameraServiceRates, ChoosesTheRateWhoseThrottledRateIsClosest) {
    struct Case {
        const char* name;
        std::vector<FrameRateRange> ranges;
        std::optional<double> rate;
    };
    const std::vector<Case> cases = {
        {"continuous range", {{1, 30}}, 8},
        {"discrete rates", {{30, 30}, {15, 15}, {10, 10}, {5, 5}}, 15},
        {"exact rate offered", {{30, 30}, {15, 15}, {8, 8}}, 8},
        {"ranges above the rate", {{10, 30}, {15, 30}}, 15},
        {"same minimum", {{10, 30}, {10, 60}}, 10},
        {"equal throttled rates take the lowest", {{30, 30}, {15, 15}}, 15},
        {"nothing reaches the rate", {{5, 5}, {1, 7.5}}, std::nullopt},
        {"no ranges", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CameraService::chooseFrameRate(c.ranges, 8), c.rate) << c.name;

    EXPECT_DOUBLE_EQ(CameraService::frameDuration(8), 75.0 / 600);
    EXPECT_DOUBLE_EQ(CameraService::frameDuration(15), 40.0 / 600);
    EXPECT_DOUBLE_EQ(CameraService::throttledRate(10, 8), 5);
    EXPECT_DOUBLE_EQ(CameraService::throttledRate(15, 8), 7.5);
    EXPECT_DOUBLE_EQ(CameraService::throttledRate(8, 4), 4);
}

TEST_F(CameraServiceTest, FrameDurationIsLeftAloneWhenItCannotOrNeedNotChange) {
    struct Case {
        const char* name;
        std::function<void(FakeCameraBackend&)> setUp;
    };
    // None of these fails the start. The first already has 1/8 s = 0.125 s as its duration, and
    // the last has ranges that end at 7, below the 8 asked for.
    const std::vector<Case> cases = {
        {"already applied", [](auto& f) { f.durations = {0.125, 0.125}; }},
        {"in use elsewhere", [](auto& f) { f.inUseByAnotherApplication = true; }},
        {"cannot lock", [](auto& f) { f.configurationFails = true; }},
        {"no range reaches the rate", [](auto& f) { f.format.frameRateRanges = {{5, 5}, {1, 7}}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_unique<FakeCameraBackend>();
        FakeCameraBackend& fake = *backend;
        c.setUp(fake);
        CameraService camera(std::move(backend), 8, [](const Frame&) {});
        std::promise<std::exception_ptr> result;
        camera.start([&](std::exception_ptr error) { result.set_value(error); });
        EXPECT_EQ(result.get_future().get(), nullptr);
        EXPECT_TRUE(fake.running);
        EXPECT_TRUE(fake.frameDurationsSet.empty());
    }
}

TEST_F(CameraServiceTest, WatchReappliesTheRateAtMostEveryFiveSeconds) {
    fake->ignoresFrameDuration = true;  // keeps running at 30 frames a second
    ASSERT_EQ(start(), nullptr);
    ASSERT_EQ(fake->frameDurationsSet.size(), 1u);

    // Drains before counting, so a re-application set off by this frame is included, and subtracts
    // the one duration set by the start.
    auto reapplied = [&](double t) {
        fake->deliver(t);
        service->drain();
        return fake->frameDurationsSet.size() - 1;
    };
    EXPECT_EQ(reapplied(0.0), 0u);  // no previous frame yet
    EXPECT_EQ(reapplied(0.04), 1u);
    EXPECT_EQ(reapplied(0.08), 1u);
    EXPECT_EQ(reapplied(5.0), 1u);   // not fast: 4.92 s after the previous frame
    EXPECT_EQ(reapplied(5.03), 1u);  // fast, but only 4.99 s after the last re-application
    EXPECT_EQ(reapplied(5.07), 2u);
    EXPECT_EQ(reapplied(5.2), 2u);   // 0.13 s apart is not faster than asked
}

TEST_F(CameraServiceTest, WatchStaysInactiveWhenNoRateWasApplied) {
    fake->format.frameRateRanges = {{1, 5}};
    ASSERT_EQ(start(), nullptr);
    // Read after the start, so the comparison covers only the frames that follow. Those are 0.01 s
    // apart, fast enough to set off the watch had a rate been applied.
    int formatReads = fake->activeFormatCalls;
    for (double t : {0.0, 0.01, 0.02, 0.03}) fake->deliver(t);
    service->drain();
    EXPECT_EQ(fake->activeFormatCalls, formatReads);
}

TEST_F(CameraServiceTest, RestartReusesTheConfiguration) {
    ASSERT_EQ(start(), nullptr);
    const int removes = fake->removeCount;
    service->stop();
    service->drain();
    EXPECT_FALSE(fake->running);
    ASSERT_EQ(start(), nullptr);
    EXPECT_TRUE(fake->running);
    EXPECT_EQ(fake->openCount, 1);
    EXPECT_EQ(fake->removeCount, removes);

    // A start while running only re-applies size and rate.
    fake->outputSize.reset();
    // The size was cleared on the fake just before, so finding it set again proves that this start
    // wrote it, while `openCount` shows that the camera was not reopened.
    ASSERT_EQ(start(), nullptr);
    EXPECT_EQ(fake->openCount, 1);
    EXPECT_EQ(fake->outputSize, std::make_pair(640, 360));
}

TEST_F(CameraServiceTest, FailureTextFollowsTheTeardown) {
    ASSERT_EQ(start(), nullptr);
    // Holds the backend's state at the moment a text arrives. Checking only after the drain would
    // pass even if the text had come before the teardown.
    struct Seen {
        std::string text;
        bool running;
        bool hasInput;
    };
    std::vector<Seen> seen;
    service->failures().consume([](std::function<void()> call) { call(); },
                                [&](std::string text) {
                                    std::lock_guard lock(fake->mutex);
                                    seen.push_back({text, fake->running, fake->input.has_value()});
                                });
    fake->raiseRuntimeError("The device reported an error.");
    // Raised without a text, so the general one is used. It is reported as well, even though the
    // first error already tears the camera down.
    fake->raiseRuntimeError();
    service->drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "The device reported an error.");
    EXPECT_EQ(seen[1].text, "The camera stopped unexpectedly.");
    for (const auto& s : seen) {
        EXPECT_FALSE(s.running);
        EXPECT_FALSE(s.hasInput);
    }

    // Torn down: the next start configures from scratch.
    ASSERT_EQ(start(), nullptr);
    EXPECT_EQ(fake->openCount, 2);
}

TEST_F(CameraServiceTest, UnpluggingTheHeldCameraFailsEvenWhileStopped) {
    ASSERT_EQ(start(), nullptr);
    // Stopping does not let go of the camera, so unplugging it still counts as a failure, while
    // unplugging another one does not.
    service->stop();
    fake->unplug("another-camera");
    service->drain();
    EXPECT_EQ(service->failures().buffered(), 0u);

    fake->unplug("fake-camera");
    EXPECT_EQ(service->failures().next(10s), "The camera was disconnected.");
    EXPECT_FALSE(fake->input.has_value());

    // Nothing is held any more: a further unplug is ignored, and the next start finds no camera.
    fake->unplug("fake-camera");
    service->drain();
    EXPECT_EQ(service->failures().buffered(), 0u);
    EXPECT_EQ(describe(start()), "No camera found.");
}

TEST_F(CameraServiceTest, ACameraAppearingIsReportedOnlyWhileNoneIsHeld) {
    ASSERT_EQ(start(), nullptr);
    fake->plugIn("second-camera");  // one is held and working: nothing to report
    service->drain();
    EXPECT_EQ(service->arrivals().buffered(), 0u);

    fake->unplug("fake-camera");
    EXPECT_EQ(service->failures().next(10s), "The camera was disconnected.");
    // With both cameras gone the start must fail, which leaves the service holding none, the state
    // in which an arrival is reported.
    fake->unplug("second-camera");
    service->drain();
    EXPECT_EQ(describe(start()), "No camera found.");
    fake->plugIn("fake-camera");
    EXPECT_EQ(service->arrivals().next(10s), "fake-camera");
    EXPECT_EQ(start(), nullptr);
}

TEST_F(CameraServiceTest, PreviewSeesEveryCapturedFrame) {
    ASSERT_EQ(start(), nullptr);
    std::vector<double> previewed;
    // The preview is not thinned: 0.05 and 0.1 reach it though the throttle keeps them from the
    // analysis. Once the observer is removed, the frame at 1.0 is analysed but no longer
    // previewed.
    auto token = service->addPreviewObserver([&](const Frame& frame) { previewed.push_back(frame.timestamp); });
    for (double t : {0.0, 0.05, 0.1, 0.15}) fake->deliver(t);
    service->removePreviewObserver(token);
    fake->deliver(1.0);
    EXPECT_THAT(previewed, ElementsAre(0.0, 0.05, 0.1, 0.15));
    EXPECT_THAT(handledTimes(), ElementsAre(0.0, 0.15, 1.0));
}

TEST(CameraServiceArguments, RejectsRatesThatCannotBeRun) {
    // Zero is refused at construction and in a later change alike, since the least gap is 0.9
    // divided by the rate.
    EXPECT_THROW(CameraService(std::make_unique<FakeCameraBackend>(), 0, [](const Frame&) {}), std::invalid_argument);
    CameraService camera(std::make_unique<FakeCameraBackend>(), 8, [](const Frame&) {});
    EXPECT_THROW(camera.setFrameRate(0), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
