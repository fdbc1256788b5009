#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/CameraBackend.h"
#include "support/Frame.h"
#include "support/SerialQueue.h"
#include "support/Stream.h"

namespace corvane {

// Owns the camera for the whole run: configures one capture session on the backend, keeps the
// camera at a low fixed frame rate, has frames scaled to 640 pixels wide by the output, passes on
// only as many frames as the detection rate asks for, and reports failures as texts on `failures`.
//
// Configuration runs on the queue "Corvane.camera.session"; frames, the throttle and the frame
// handler on "Corvane.camera.video". Each field belongs to one of them.
class CameraService {
public:
    // Called on the video queue with each frame passed on; `frame.timestamp` is its presentation time.
    using FrameHandler = std::function<void(const Frame& frame)>;
    using PreviewObserver = std::function<void(const Frame& frame)>;
    using PreviewToken = std::uint64_t;
    using DeliveryObserver = std::function<void()>;
    // Called on the session queue when a start has finished; null when it succeeded.
    using StartCompletion = std::function<void(std::exception_ptr error)>;

    enum class StartError { noCamera, cannotAddInput, cannotAddOutput };
    static std::string errorDescription(StartError error);

    // What `start` fails with when the session cannot be set up.
    class StartFailure : public std::runtime_error {
    public:
        explicit StartFailure(StartError error) : std::runtime_error(errorDescription(error)), error_(error) {}
        StartError error() const { return error_; }

    private:
        StartError error_;
    };

    CameraService(std::unique_ptr<CameraBackend> backend, double frameRate, FrameHandler frameHandler);
    ~CameraService();
    CameraService(const CameraService&) = delete;
    CameraService& operator=(const CameraService&) = delete;

    // Configures the session when needed, starts it, and applies the output size and frame rate;
    // then calls `completion` with null, or with a StartFailure or the device's own error.
    void start(StartCompletion completion);
    // Stops the session; its configuration stays for the next start.
    void stop();
    // Passes on at most this many frames a second (never more than the camera's frame rate).
    void setFrameRate(double rate);

    // Failure texts for the user, in order; never finished.
    const Stream<std::string>& failures() const { return failures_; }
    // Ids of cameras that appeared while none was configured (before the first start, or after a
    // failure); never finished.
    const Stream<std::string>& arrivals() const { return arrivals_; }

    // Every captured frame, passed on or not, also goes to the preview observers (on the video
    // queue; they must return quickly).
    PreviewToken addPreviewObserver(PreviewObserver observer);
    void removePreviewObserver(PreviewToken token);

    // Told, on the backend's capture thread, of every frame the camera hands over, before the
    // throttle and whether or not the frame handler keeps up.
    void setDeliveryObserver(DeliveryObserver observer);

    double frameRate() const { return frameRate_; }
    int frameWidth() const { return frameWidth_; }

    // Waits until the work queued on both camera queues so far, and what it queued, has run.
    void drain();

    // The output height for a camera format wider than the output: the width's scale, rounded,
    // made even.
    static int scaledHeight(int width, int height, int frameWidth);
    // The camera frame rate to ask for: among the supported ranges that reach `frameRate`, the one
    // whose rate gives a throttled rate closest to `frameRate` (the lowest of equals), or none.
    static std::optional<double> chooseFrameRate(const std::vector<FrameRateRange>& ranges, double frameRate);
    // Seconds per frame at `rate`, in whole 600ths of a second.
    static double frameDuration(double rate);
    // Frames per second the throttle passes at `detectionRate` from a camera running at `cameraRate`.
    static double throttledRate(double cameraRate, double detectionRate);

private:
    class Output;

    void configureIfNeeded();
    void applyOutputSize();
    void applyFrameRate();
    void delivered();
    void captureOutputSafely(const CapturedFrame& frame);
    void captureOutput(const CapturedFrame& frame);
    void keepFrameRate(double time);
    void fail(std::string message);
    void deviceDisconnected(const std::string& id);
    void deviceAppeared(const std::string& id);
    void teardown();

    const double frameRate_;
    const int frameWidth_ = 640;
    const FrameHandler frameHandler_;
    Stream<std::string> failures_;
    Stream<std::string> arrivals_;

    std::atomic<bool> closing_ = false;
    std::unique_ptr<CameraBackend> backend_;
    std::unique_ptr<Output> output_;

    // Session queue only.
    std::optional<std::string> device_;
    bool hasOutput_ = false;

    // Video queue only.
    std::optional<double> lastFrameTime_;
    double detectionRate_;
    std::optional<double> cameraFrameDuration_;
    std::optional<double> previousCameraFrameTime_;
    std::optional<double> frameRateCheckedAt_;
    std::set<std::string> saidProblems_;

    std::mutex deliveryMutex_;
    DeliveryObserver deliveryObserver_;

    std::mutex previewMutex_;
    std::map<PreviewToken, PreviewObserver> previewObservers_;
    PreviewToken nextPreviewToken_ = 1;

    // Declared last: destroyed first, so no queued task outlives the fields it uses.
    SerialQueue sessionQueue_{"Corvane.camera.session"};
    SerialQueue videoQueue_{"Corvane.camera.video"};
};

}  // namespace corvane
