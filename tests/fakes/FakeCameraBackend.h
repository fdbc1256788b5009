#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "camera/CameraBackend.h"

namespace corvane {

// A scripted camera: the test sets what the session finds and how it fails, delivers frames with
// chosen timestamps, and raises runtime errors and unplugging. Every call is thread-safe.
class FakeCameraBackend : public CameraBackend {
public:
    // What the test sets up.
    std::vector<std::string> cameras{"fake-camera"};
    CameraFormat format{1280, 720, {{1, 30}}};
    std::optional<std::string> openError;  // the device's own error text
    bool addInputFails = false;
    bool addOutputFails = false;
    bool inUseByAnotherApplication = false;
    bool configurationFails = false;    // setFrameDuration cannot lock the camera
    bool ignoresFrameDuration = false;  // the camera accepts a duration but keeps running as before
    FrameDurations durations{1.0 / 30, 1.0 / 30};

    // What the service did.
    int openCount = 0;
    int removeCount = 0;
    int activeFormatCalls = 0;
    bool running = false;
    std::optional<std::string> input;
    std::optional<std::pair<int, int>> outputSize;
    std::vector<double> frameDurationsSet;

    std::mutex mutex;

    void observe(Events events) override {
        std::lock_guard lock(mutex);
        events_ = std::move(events);
    }
    std::optional<std::string> findCamera() override {
        std::lock_guard lock(mutex);
        if (cameras.empty()) return std::nullopt;
        return cameras.front();
    }
    bool isConnected(const std::string& id) override {
        std::lock_guard lock(mutex);
        return std::find(cameras.begin(), cameras.end(), id) != cameras.end();
    }
    void openInput(const std::string& id) override {
        std::lock_guard lock(mutex);
        if (openError) throw std::runtime_error(*openError);
        ++openCount;
        input = id;
    }
    bool addInput() override {
        std::lock_guard lock(mutex);
        return !addInputFails;
    }
    void preferHighDefinition() override {}
    bool addOutput(FrameSink& sink) override {
        std::lock_guard lock(mutex);
        if (addOutputFails) return false;
        sink_ = &sink;
        outputSize.reset();
        return true;
    }
    void removeInputsAndOutputs() override {
        std::lock_guard lock(mutex);
        ++removeCount;
        input.reset();
        sink_ = nullptr;
        outputSize.reset();
    }
    bool isRunning() override {
        std::lock_guard lock(mutex);
        return running;
    }
    void startRunning() override {
        std::lock_guard lock(mutex);
        running = true;
    }
    void stopRunning() override {
        std::lock_guard lock(mutex);
        running = false;
    }
    CameraFormat activeFormat() override {
        std::lock_guard lock(mutex);
        ++activeFormatCalls;
        return format;
    }
    void setOutputSize(int width, int height) override {
        std::lock_guard lock(mutex);
        outputSize = {width, height};
    }
    bool isInUseByAnotherApplication() override {
        std::lock_guard lock(mutex);
        return inUseByAnotherApplication;
    }
    FrameDurations activeFrameDurations() override {
        std::lock_guard lock(mutex);
        return durations;
    }
    bool setFrameDuration(double seconds) override {
        std::lock_guard lock(mutex);
        if (configurationFails) return false;
        frameDurationsSet.push_back(seconds);
        if (!ignoresFrameDuration) durations = {seconds, seconds};
        return true;
    }

    // Captures a frame at `timestamp` (at the output size) and waits until the service handled it.
    // A frame without pixels stands for a buffer without an image.
    bool deliver(double timestamp, bool withPixels = true) {
        FrameSink* sink = offer(timestamp, withPixels);
        return sink && sink->waitUntilIdle(std::chrono::seconds(10));
    }

    // Hands over a frame made by the test (one whose conversion fails, say) and waits until the
    // service handled it.
    bool deliver(CapturedFrame frame) {
        FrameSink* sink = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!sink_ || !running) return false;
            sink = sink_;
        }
        sink->offer(std::move(frame));
        return sink->waitUntilIdle(std::chrono::seconds(10));
    }

    // Captures a frame and hands it over without waiting for the service; the sink it went to, or
    // null when the session takes none.
    FrameSink* offer(double timestamp, bool withPixels = true) {
        FrameSink* sink = nullptr;
        Frame frame;
        {
            std::lock_guard lock(mutex);
            if (!sink_ || !running) return nullptr;
            sink = sink_;
            frame.width = outputSize ? outputSize->first : format.width;
            frame.height = outputSize ? outputSize->second : format.height;
            frame.stride = frame.width * 3;
            if (withPixels) {
                frame.pixels = std::make_shared<const std::vector<std::uint8_t>>(
                    static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(frame.height));
            }
            frame.timestamp = timestamp;
        }
        sink->offer(CapturedFrame::converted(std::move(frame)));
        return sink;
    }

    void raiseRuntimeError(std::optional<std::string> message = std::nullopt) {
        Events events;
        {
            std::lock_guard lock(mutex);
            events = events_;
        }
        events.runtimeError(std::move(message));
    }

    void unplug(const std::string& id) {
        Events events;
        {
            std::lock_guard lock(mutex);
            std::erase(cameras, id);
            events = events_;
        }
        events.disconnected(id);
    }

    // A camera is plugged in (again).
    void plugIn(const std::string& id) {
        Events events;
        {
            std::lock_guard lock(mutex);
            cameras.push_back(id);
            events = events_;
        }
        if (events.appeared) events.appeared(id);
    }

private:
    Events events_;
    FrameSink* sink_ = nullptr;
};

}  // namespace corvane
