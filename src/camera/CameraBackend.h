#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/Frame.h"

namespace corvane {

// Frame rates a camera format supports, in frames per second. A discrete rate is a range whose
// minimum equals its maximum.
struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    bool operator==(const FrameRateRange&) const = default;
};

// The camera's active format: its own frame size and the frame rates it supports.
struct CameraFormat {
    int width = 0;
    int height = 0;
    std::vector<FrameRateRange> frameRateRanges;
    bool operator==(const CameraFormat&) const = default;
};

// The active frame duration limits of a camera, in seconds per frame.
struct FrameDurations {
    double min = 0;
    double max = 0;
};

// A frame as the camera delivered it, with its monotonic presentation time in seconds. Making its
// BGR pixels at the output size (decoding MJPEG, converting YUYV, scaling) costs more than anything
// else before the analysis, so it is done only for the frames that are used.
struct CapturedFrame {
    double timestamp = 0;
    // The frame's pixels, stamped with `timestamp`; without pixels when the camera's data is damaged.
    std::function<Frame()> convert;

    // A frame whose pixels are already made.
    static CapturedFrame converted(Frame frame) {
        const double timestamp = frame.timestamp;
        return {timestamp, [frame = std::move(frame)] { return frame; }};
    }
};

// Where a backend's capture thread hands its frames.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Never blocks: a frame offered earlier and not yet taken is discarded, being late.
    virtual void offer(CapturedFrame frame) = 0;
    // Waits up to `timeout` until every offered frame has been handled; false on timeout. Lets a
    // source that is not live (a replay as fast as it is consumed) lose no frame.
    virtual bool waitUntilIdle(std::chrono::milliseconds timeout) = 0;
};

// One kind of camera (V4L2 devices, a replayed file) as the camera service drives it: one capture
// session with at most one input and one output. Everything except `observe` is called on the
// service's session queue; the events may come from any thread.
class CameraBackend {
public:
    struct Events {
        // The session failed while running; the text is for the user when there is one.
        std::function<void(std::optional<std::string> message)> runtimeError;
        // A camera went away (also while the session is stopped), named by its id.
        std::function<void(const std::string& deviceID)> disconnected;
        // A camera may have come (a device node appeared, a replayed file became readable), named
        // by its id.
        std::function<void(const std::string& deviceID)> appeared;
    };

    virtual ~CameraBackend() = default;

    // Installs the event callbacks; called once, before anything else. The backend calls them
    // until it is destroyed.
    virtual void observe(Events events) = 0;

    // The id of the first camera, or none.
    virtual std::optional<std::string> findCamera() = 0;
    // Whether the camera with this id is still there and usable.
    virtual bool isConnected(const std::string& deviceID) = 0;

    // Creates the input for the camera; throws the device's own error (a std::exception whose
    // what() is for the user) when it cannot be opened.
    virtual void openInput(const std::string& deviceID) = 0;
    // Adds the opened input to the session; false when the session cannot take it.
    virtual bool addInput() = 0;
    // Selects a 1280x720 format when the camera offers one; otherwise keeps its current format.
    virtual void preferHighDefinition() = 0;
    // Adds an output delivering BGR frames to `sink` at the camera's own size; false when the
    // session cannot take it (the input stays until the next removal).
    virtual bool addOutput(FrameSink& sink) = 0;
    // Stops capture and removes the input and the output.
    virtual void removeInputsAndOutputs() = 0;

    virtual bool isRunning() = 0;
    // Starts capture; a failure is reported through `Events::runtimeError`.
    virtual void startRunning() = 0;
    virtual void stopRunning() = 0;

    virtual CameraFormat activeFormat() = 0;
    // Scales the output's frames to this size (width, height) from now on.
    virtual void setOutputSize(int width, int height) = 0;

    virtual bool isInUseByAnotherApplication() = 0;
    virtual FrameDurations activeFrameDurations() = 0;
    // Sets both frame duration limits; false (and nothing changed) when the camera cannot be
    // configured now.
    virtual bool setFrameDuration(double seconds) = 0;
};

}  // namespace corvane
