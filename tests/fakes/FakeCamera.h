#pragma once

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/ports/Camera.h"

namespace corvane {

// A camera the test drives: starts finish when the test says, frames go straight to the frame
// handler on the calling thread, failures are yielded on demand.
class FakeCamera final : public Camera {
  public:
    FakeCamera(double frameRate, FrameHandler handler) : initialFrameRate(frameRate), handler_(std::move(handler)) {}

    void start(StartCompletion completion) override {
        ++startCalls;
        pending_.push_back(std::move(completion));
    }
    void stop() override {
        ++stopCalls;
        running = false;
    }
    void setFrameRate(double rate) override { frameRates.push_back(rate); }
    const Stream<std::string>& failures() const override { return failures_; }
    const Stream<std::string>& arrivals() const override { return arrivals_; }
    PreviewToken addPreviewObserver(PreviewObserver observer) override {
        previews_[next_] = std::move(observer);
        return next_++;
    }
    void removePreviewObserver(PreviewToken token) override { previews_.erase(token); }
    void setDeliveryObserver(DeliveryObserver observer) override { delivered_ = std::move(observer); }

    // Finishes the oldest open start: successfully, or with `error` as its failure text.
    bool finishStart(std::optional<std::string> error = std::nullopt) {
        if (pending_.empty()) return false;
        auto completion = std::move(pending_.front());
        pending_.pop_front();
        if (error) {
            completion(std::make_exception_ptr(std::runtime_error(*error)));
        } else {
            running = true;
            completion(nullptr);
        }
        return true;
    }
    std::size_t pendingStarts() const { return pending_.size(); }

    // One captured frame at presentation time `time`, handed to the frame handler.
    void deliver(double time, int width = 640, int height = 480) {
        Frame frame;
        frame.width = width;
        frame.height = height;
        frame.stride = width * 3;
        frame.timestamp = time;
        if (delivered_) delivered_();
        for (auto& [token, observer] : previews_) observer(frame);
        if (handler_) handler_(frame);
    }

    // A picture the camera hands over while the analysis is still busy with an earlier one: it is
    // dropped before the frame handler.
    void deliverWhileBusy() {
        if (delivered_) delivered_();
    }

    void fail(const std::string& text) { failures_.yield(text); }
    void arrive(const std::string& id) { arrivals_.yield(id); }

    double initialFrameRate;
    int startCalls = 0;
    int stopCalls = 0;
    bool running = false;
    std::vector<double> frameRates;

  private:
    FrameHandler handler_;
    DeliveryObserver delivered_;
    Stream<std::string> failures_;
    Stream<std::string> arrivals_;
    std::deque<StartCompletion> pending_;
    std::map<PreviewToken, PreviewObserver> previews_;
    PreviewToken next_ = 1;
};

// Makes the one FakeCamera and keeps a pointer to it for the test.
struct FakeCameraFactory {
    FakeCamera* camera = nullptr;
    int made = 0;

    CameraFactory factory() {
        return [this](double frameRate, Camera::FrameHandler handler) {
            ++made;
            auto made = std::make_unique<FakeCamera>(frameRate, std::move(handler));
            camera = made.get();
            return made;
        };
    }
};

}  // namespace corvane
