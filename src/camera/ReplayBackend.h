#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "camera/CameraBackend.h"

namespace corvane {

// A camera that replays a video file or an image sequence (a folder of images, taken in name
// order, or a numbered pattern such as "frames/%03d.png") at the frame rate the service asks for.
// A video is sampled on its own timeline, so it plays at its real speed whatever the rate; an
// image sequence gives one image per frame. No picture larger than 4096×4096 is decoded: an
// image's header is checked first, a video's size when it opens. Playback continues where it stopped; a teardown
// starts it again from the beginning. A source that goes away is no longer connected; when it can
// be read again, that is reported as a camera that appeared.
class ReplayBackend : public CameraBackend {
public:
    enum class Pace {
        realTime,    // frames come at the frame rate, stamped with the monotonic clock
        asConsumed,  // each frame comes once the previous one is handled, stamped 1 ÷ rate apart
    };
    struct Options {
        std::string path;
        bool loop = false;
        Pace pace = Pace::realTime;
    };

    explicit ReplayBackend(Options options);
    ~ReplayBackend() override;

    void observe(Events events) override;
    std::optional<std::string> findCamera() override;
    bool isConnected(const std::string& deviceID) override;
    void openInput(const std::string& deviceID) override;
    bool addInput() override;
    void preferHighDefinition() override {}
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

    // True once a replay that does not loop has delivered its last frame.
    bool hasEnded();

private:
    class Source;
    void play();
    bool isReadable() const;
    void watchSource();

    Events events_;
    std::thread watchThread_;
    int watchStop_ = -1;

    const Options options_;
    const std::string id_;
    std::unique_ptr<Source> source_;
    FrameSink* sink_ = nullptr;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    bool ended_ = false;
    double frameDuration_ = 1.0 / 30;
    std::optional<std::pair<int, int>> outputSize_;
    std::optional<double> lastTimestamp_;  // survives stop, start and teardown

    // Playback thread only (or while it is stopped).
    double clipTime_ = 0;
    long frameNumber_ = 0;
};

}  // namespace corvane
