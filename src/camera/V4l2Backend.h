#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera/CameraBackend.h"

namespace corvane {

// Cameras through Video4Linux2. Frames the camera sends as MJPEG or YUYV are copied as they come
// and decoded only when the service takes them; other formats libv4l2 converts to BGR. Capture
// runs on its own thread, which always takes the newest filled buffer; libudev reports unplugging
// and new device nodes, also while capture is stopped. A camera is named by its device node.
class V4l2Backend : public CameraBackend {
public:
    struct Options {
        std::string deviceDirectory = "/dev";
        bool watchUnplugging = true;
    };

    V4l2Backend();
    explicit V4l2Backend(Options options);
    ~V4l2Backend() override;

    void observe(Events events) override;
    std::optional<std::string> findCamera() override;
    bool isConnected(const std::string& deviceID) override;
    void openInput(const std::string& deviceID) override;
    bool addInput() override;
    void preferHighDefinition() override;
    bool addOutput(FrameSink& sink) override;
    void removeInputsAndOutputs() override;
    bool isRunning() override;
    void startRunning() override;
    void stopRunning() override;
    CameraFormat activeFormat() override;
    void setOutputSize(int width, int height) override;
    bool isInUseByAnotherApplication() override { return false; }
    FrameDurations activeFrameDurations() override;
    bool setFrameDuration(double seconds) override;

    // Frames decoded or converted so far.
    long convertedFrames() const { return *converted_; }

private:
    struct Buffer {
        void* start = nullptr;
        std::size_t length = 0;
    };

    bool supportsSize(std::uint32_t pixelFormat, int width, int height);
    std::vector<FrameRateRange> queryFrameRates();
    bool beginStreaming();
    void endStreaming();
    void capture();
    void watchUnplugging();
    void reportRuntimeError(const char* what, int error);

    const Options options_;
    Events events_;

    // Session queue only.
    int fd_ = -1;
    std::string device_;
    bool inputAdded_ = false;
    FrameSink* sink_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int bytesPerLine_ = 0;
    std::uint32_t pixelFormat_ = 0;  // what the camera is asked to send
    std::vector<FrameRateRange> frameRates_;
    bool canSetFrameRate_ = false;
    std::vector<Buffer> buffers_;
    std::thread captureThread_;
    int captureStop_ = -1;  // eventfd that wakes the capture thread to end

    std::mutex mutex_;
    std::optional<std::pair<int, int>> outputSize_;
    double lastTimestamp_ = 0;  // kept across sessions: presentation times never go back

    const std::shared_ptr<std::atomic<long>> converted_ = std::make_shared<std::atomic<long>>(0);
    // Oversized frames are said once, not at every frame.
    const std::shared_ptr<std::atomic<bool>> saidTooLarge_ = std::make_shared<std::atomic<bool>>(false);

    std::thread udevThread_;
    int udevStop_ = -1;
};

}  // namespace corvane
