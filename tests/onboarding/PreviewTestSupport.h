#pragma once

#include <array>
#include <chrono>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/ports/Camera.h"

namespace corvane::testing {

// A camera whose frames the test hands to the preview tap itself, on whatever thread it calls from.
class TapCamera final : public Camera {
  public:
    void start(StartCompletion completion) override { completion(nullptr); }
    void stop() override {}
    void setFrameRate(double) override {}
    const Stream<std::string>& failures() const override { return failures_; }
    const Stream<std::string>& arrivals() const override { return arrivals_; }
    PreviewToken addPreviewObserver(PreviewObserver observer) override {
        observers_[next_] = std::move(observer);
        return next_++;
    }
    void removePreviewObserver(PreviewToken token) override { observers_.erase(token); }
    void setDeliveryObserver(DeliveryObserver) override {}

    void deliver(const Frame& frame) {
        for (auto& [token, observer] : observers_) observer(frame);
    }
    std::size_t observerCount() const { return observers_.size(); }

  private:
    Stream<std::string> failures_;
    Stream<std::string> arrivals_;
    std::map<PreviewToken, PreviewObserver> observers_;
    PreviewToken next_ = 1;
};

// A frame of one BGR colour on the left half and another on the right.
inline Frame halvesFrame(int width, int height, std::array<std::uint8_t, 3> left, std::array<std::uint8_t, 3> right) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto& c = x < width / 2 ? left : right;
            std::copy(c.begin(), c.end(), pixels->begin() + (std::size_t(y) * width + x) * 3);
        }
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 3;
    frame.pixels = std::move(pixels);
    return frame;
}

// Runs the event loop until `done` holds; gives up after 20 s so a broken camera fails the test
// instead of hanging it.
inline bool processUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace corvane::testing
