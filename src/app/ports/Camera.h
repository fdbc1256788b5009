#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "support/Frame.h"
#include "support/Stream.h"

namespace corvane {

// The camera as the application model uses it. Frames reach the frame handler on the camera's own
// video queue; the rest is called on the main thread.
class Camera {
  public:
    using FrameHandler = std::function<void(const Frame& frame)>;
    using PreviewObserver = std::function<void(const Frame& frame)>;
    using PreviewToken = std::uint64_t;
    // Called on the thread that hands the picture over; must return at once.
    using DeliveryObserver = std::function<void()>;
    // Called on any thread when a start has finished; null when it succeeded.
    using StartCompletion = std::function<void(std::exception_ptr error)>;

    virtual ~Camera() = default;

    virtual void start(StartCompletion completion) = 0;
    virtual void stop() = 0;
    // The detection rate: at most this many frames a second reach the frame handler.
    virtual void setFrameRate(double rate) = 0;
    // Failure texts for the user (a disconnected or failing camera), in order.
    virtual const Stream<std::string>& failures() const = 0;
    // A camera appeared while none was in use (plugged in again, a replay readable again), named by
    // its id.
    virtual const Stream<std::string>& arrivals() const = 0;

    // Every captured frame for a live preview, on the video queue.
    virtual PreviewToken addPreviewObserver(PreviewObserver observer) = 0;
    virtual void removePreviewObserver(PreviewToken token) = 0;

    // Told of every picture the camera hands over, whether or not it is analysed: a camera whose
    // analysis falls behind still sends pictures. Set once, before the first start.
    virtual void setDeliveryObserver(DeliveryObserver observer) = 0;
};

// Builds the one camera at start-up; nothing touches the hardware until start().
using CameraFactory = std::function<std::unique_ptr<Camera>(double frameRate, Camera::FrameHandler frameHandler)>;

// Puts a capture service with the same calls (the real CameraService) behind the port.
template <class Service>
class CameraAdapter final : public Camera {
  public:
    explicit CameraAdapter(std::unique_ptr<Service> service) : service_(std::move(service)) {}

    void start(StartCompletion completion) override { service_->start(std::move(completion)); }
    void stop() override { service_->stop(); }
    void setFrameRate(double rate) override { service_->setFrameRate(rate); }
    const Stream<std::string>& failures() const override { return service_->failures(); }
    const Stream<std::string>& arrivals() const override { return service_->arrivals(); }
    PreviewToken addPreviewObserver(PreviewObserver observer) override {
        return service_->addPreviewObserver(std::move(observer));
    }
    void removePreviewObserver(PreviewToken token) override { service_->removePreviewObserver(token); }
    void setDeliveryObserver(DeliveryObserver observer) override { service_->setDeliveryObserver(std::move(observer)); }

    Service& service() { return *service_; }

  private:
    std::unique_ptr<Service> service_;
};

}  // namespace corvane
