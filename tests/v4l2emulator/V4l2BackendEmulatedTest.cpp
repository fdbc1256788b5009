// The V4L2 backend and the camera service end to end, on a camera emulated in memory.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <opencv2/imgproc.hpp>

#include "camera/CameraService.h"
#include "camera/V4l2Backend.h"
#include "v4l2emulator/V4l2Emulator.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace emu = v4l2emulator;
using namespace std::chrono_literals;

// A picture with detail at every scale: gradients, blocks and a circle.
cv::Mat picture() {
    cv::Mat image(720, 1280, CV_8UC3);
    // Integer scaling keeps both ramps inside a byte: the last column gives 1279 * 255 / 1280 =
    // 254 and the last row 719 * 255 / 720 = 254.
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<cv::Vec3b>(y, x) = {std::uint8_t(x * 255 / image.cols), std::uint8_t(y * 255 / image.rows), 90};
    cv::rectangle(image, {200, 150, 300, 200}, cv::Scalar(20, 200, 240), cv::FILLED);
    cv::circle(image, {900, 400}, 160, cv::Scalar(240, 60, 30), cv::FILLED);
    return image;
}

// The device node goes into the test's own folder, the one Capture hands to the backend to look
// in.
emu::Device camera(const fs::path& folder, std::vector<emu::PixelFormat> formats) {
    emu::Device device;
    device.node = (folder / "video0").string();
    device.formats = std::move(formats);
    device.images = {picture()};
    return device;
}

const emu::PixelFormat kMjpeg{V4L2_PIX_FMT_MJPEG, {{1280, 720, {30, 15, 10, 5}}, {640, 480, {30}}}};
const emu::PixelFormat kYuyv{V4L2_PIX_FMT_YUYV, {{640, 480, {30, 15}}, {1280, 720, {10, 5}}}};

// A camera service over the V4L2 backend in a folder of its own, and the frames it passes on.
class Capture {
public:
    explicit Capture(const fs::path& folder) {
        // The raw pointer has to be taken before the move, which leaves `backend` empty. The
        // service then owns the object.
        auto backend = std::make_unique<V4l2Backend>(V4l2Backend::Options{folder.string(), false});
        backend_ = backend.get();
        // The 8 is the frame rate the service thins to. The callback locks because frames are
        // appended here while the test thread reads them in waitForFrames().
        service_ = std::make_unique<CameraService>(std::move(backend), 8, [this](const Frame& frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            arrived_.notify_all();
        });
    }
    // Members are destroyed in reverse order, so frames_, arrived_ and mutex_ would go before
    // service_ while its callback may still use them. Resetting the service first prevents that.
    ~Capture() { service_.reset(); }

    // Turns the asynchronous start into a blocking call: the callback fills the promise and the
    // test thread waits for it without a time limit. A null exception pointer means success;
    // otherwise the error is rethrown just to read its message.
    std::string start() {
        std::promise<std::exception_ptr> result;
        service_->start([&](std::exception_ptr error) { result.set_value(error); });
        auto error = result.get_future().get();
        if (!error) return "started";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // Waits (bounded) until `count` frames have been passed on in all; a copy of them.
    std::vector<Frame> waitForFrames(std::size_t count) {
        std::unique_lock lock(mutex_);
        // On a timeout this returns however many frames there are, so callers check the size
        // themselves. A count of 0 is met at once and gives a snapshot.
        arrived_.wait_for(lock, 30s, [&] { return frames_.size() >= count; });
        return frames_;
    }

    CameraService& service() { return *service_; }
    V4l2Backend& backend() { return *backend_; }

private:
    // Not owned: valid only as long as service_ holds the backend.
    V4l2Backend* backend_;
    std::unique_ptr<CameraService> service_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Frame> frames_;
};

class V4l2EmulatedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "corvane-emulated-XXXXXX").string();
        folder = mkdtemp(pattern.data());
    }
    void TearDown() override {
        emu::unplug();
        fs::remove_all(folder);
    }
    fs::path folder;
};

// Wraps the frame's pixels without copying them, so the result must not outlive the frame; clone
// it to keep it.
cv::Mat bgr(const Frame& frame) {
    return cv::Mat(frame.height, frame.width, CV_8UC3, const_cast<std::uint8_t*>(frame.pixels->data()),
                   std::size_t(frame.stride));
}

// Averages the absolute difference over pixels and then over the three channels: channel means of
// 3, 6 and 0 give 3. Both pictures must have the same size and type.
double meanDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    const cv::Scalar mean = cv::mean(difference);
    return (mean[0] + mean[1] + mean[2]) / 3;
}

TEST_F(V4l2EmulatedTest, NegotiatesFormatSizeAndRateAndStreamsScaledFrames) {
    // YUYV is listed first, so simply taking the first format would fail the checks below.
    emu::install(camera(folder, {kYuyv, kMjpeg}));
    Capture capture(folder);
    ASSERT_EQ(capture.start(), "started");

    // 1280 × 720 comes as MJPEG only; of 30, 15, 10 and 5 frames a second, 15 comes closest to 8
    // once thinned.
    const emu::Status status = emu::status();
    EXPECT_EQ(status.fourcc, V4L2_PIX_FMT_MJPEG);
    EXPECT_EQ(status.width, 1280u);
    EXPECT_EQ(status.height, 720u);
    EXPECT_EQ(status.rate, 15u);
    EXPECT_TRUE(status.streaming);

    const auto frames = capture.waitForFrames(4);
    ASSERT_GE(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 640);
        EXPECT_EQ(frames[i].height, 360);
        if (i > 0) {
            // The gap must be at least 0.1125 s, nine tenths of the nominal 0.125 s. At 15 frames
            // a second one camera interval (0.067 s) is too short and two (0.133 s) are enough.
            // The 1e-6 absorbs rounding.
            EXPECT_GE(frames[i].timestamp - frames[i - 1].timestamp, 0.9 / 8 - 1e-6);
        }
    }
    capture.service().stop();
    // Waits for the queued stop to finish, so that the status read next is the final one.
    capture.service().drain();
    EXPECT_FALSE(emu::status().streaming);
}

TEST_F(V4l2EmulatedTest, MjpegAndYuyvFramesArriveAsTheSamePicture) {
    cv::Mat expected;
    cv::resize(picture(), expected, {640, 360}, 0, 0, cv::INTER_AREA);
    std::vector<cv::Mat> received;
    for (const auto& format : {emu::PixelFormat{V4L2_PIX_FMT_MJPEG, {{1280, 720, {30}}}},
                               emu::PixelFormat{V4L2_PIX_FMT_YUYV, {{1280, 720, {10}}}}}) {
        emu::install(camera(folder, {format}));
        Capture capture(folder);
        ASSERT_EQ(capture.start(), "started");
        EXPECT_EQ(emu::status().fourcc, format.fourcc);
        const auto frames = capture.waitForFrames(1);
        ASSERT_FALSE(frames.empty());
        // The frames go out of scope with this pass of the loop, hence the clone.
        received.push_back(bgr(frames[0]).clone());
        ASSERT_EQ(received.back().size(), expected.size());
        EXPECT_LT(meanDifference(received.back(), expected), 4.0);
    }
    // Each being within 4 of the expected picture would still let the two differ by nearly 8, so
    // they are also compared directly.
    EXPECT_LT(meanDifference(received[0], received[1]), 4.0);
}

TEST_F(V4l2EmulatedTest, FramesTheThrottleDropsAreNeverDecoded) {
    emu::install(camera(folder, {emu::PixelFormat{V4L2_PIX_FMT_MJPEG, {{1280, 720, {30}}}}}));
    Capture capture(folder);
    ASSERT_EQ(capture.start(), "started");
    capture.waitForFrames(8);
    // Stopping and draining first keeps the counters from moving between the reads below.
    capture.service().stop();
    capture.service().drain();

    // Every frame passed on was decoded once, and no other: the camera delivered about four
    // times as many.
    const auto passed = capture.waitForFrames(0).size();
    ASSERT_GE(passed, 8u);
    EXPECT_EQ(capture.backend().convertedFrames(), long(passed));
    // At 30 frames a second every fourth frame (0.133 s) is the first to clear the 0.1125 s gap.
    // The bound asks for only three per gap: 8 passed frames have 7 gaps, so at least 21 taken.
    EXPECT_GE(emu::status().framesTaken, long(3 * passed - 3));
}

TEST_F(V4l2EmulatedTest, UnpluggingWhileStreamingIsReportedAndLeavesNoCamera) {
    emu::install(camera(folder, {kMjpeg}));
    Capture capture(folder);
    ASSERT_EQ(capture.start(), "started");
    // A first frame proves the stream is running before the camera is pulled.
    ASSERT_FALSE(capture.waitForFrames(1).empty());

    emu::unplug();
    EXPECT_EQ(capture.service().failures().next(30s), "The camera was disconnected.");
    EXPECT_EQ(capture.start(), "No camera found.");
    EXPECT_EQ(emu::status().openHandles, 0);
}

TEST_F(V4l2EmulatedTest, ABusyCameraCannotBeSetUp) {
    auto device = camera(folder, {kMjpeg});
    device.busy = true;
    emu::install(device);
    Capture capture(folder);
    EXPECT_EQ(capture.start(), "The camera could not be set up.");
    EXPECT_FALSE(emu::status().streaming);

    // Free again: the next start succeeds.
    emu::setBusy(false);
    // The same Capture is used again, so a failed start must leave the service able to start.
    EXPECT_EQ(capture.start(), "started");
    EXPECT_FALSE(capture.waitForFrames(1).empty());
}

TEST_F(V4l2EmulatedTest, ARateTheCameraRefusesWhileStreamingIsSetAroundARestart) {
    emu::install(camera(folder, {kMjpeg}));
    Capture capture(folder);
    ASSERT_EQ(capture.start(), "started");
    // May already exceed 2, so the last check counts on from this number.
    const auto before = capture.waitForFrames(2).size();
    ASSERT_EQ(emu::status().rate, 15u);

    // With the session queue idle, the backend is called as the service calls it.
    capture.service().drain();
    EXPECT_TRUE(capture.backend().setFrameDuration(1.0 / 30));
    const emu::Status status = emu::status();
    EXPECT_EQ(status.refusedRateChanges, 1);
    EXPECT_EQ(status.rate, 30u);
    // One start from the service and one from the restart around the rate change.
    EXPECT_EQ(status.streamStarts, 2);
    EXPECT_TRUE(status.streaming);
    EXPECT_GE(capture.waitForFrames(before + 2).size(), before + 2);
}

}  // namespace
}  // namespace corvane
