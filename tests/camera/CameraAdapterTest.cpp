/*
 * Drives a capture service over a fake backend through the camera interface of its adapter: start,
 * one frame, a rate change and stop. Start and frame results come back through promises with
 * ten-second limits, so a callback that does not arrive fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/ports/Camera.h"
#include "camera/CameraService.h"
#include "fakes/FakeCameraBackend.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The application model reaches the real capture service through its camera port.
TEST(CameraAdapter, TheCaptureServiceServesTheModelsCameraPort) {
    auto backend = std::make_unique<FakeCameraBackend>();
    FakeCameraBackend& fake = *backend;
    std::promise<double> handled;
    auto service = std::make_unique<CameraService>(std::move(backend), 8.0,
                                                   [&](const Frame& frame) { handled.set_value(frame.timestamp); });
    CameraAdapter<CameraService> adapter(std::move(service));
    Camera& camera = adapter;

    std::promise<std::exception_ptr> started;
    camera.start([&](std::exception_ptr error) { started.set_value(error); });
    auto result = started.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), nullptr);
    ASSERT_TRUE(fake.deliver(3.0));
    auto time = handled.get_future();
    ASSERT_EQ(time.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(time.get(), 3.0);

    camera.setFrameRate(4);
    camera.stop();
    // The service is drained before `fake` is read, so the check sees the backend after the stop
    // has been carried out.
    adapter.service().drain();
    EXPECT_FALSE(fake.running);
    EXPECT_EQ(camera.failures().buffered(), 0u);
}

}  // namespace
}  // namespace corvane
