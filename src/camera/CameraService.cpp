#include "camera/CameraService.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <utility>

#include "camera/CameraLog.h"

namespace corvane {

namespace {

std::string tr(const char* text) { return QCoreApplication::translate("CameraService", text).toStdString(); }

// Frame times and durations are doubles; a nanosecond of slack keeps exact boundaries exact.
constexpr double kTimeSlack = 1e-9;

bool sameDuration(double a, double b) { return std::abs(a - b) <= kTimeSlack; }

}  // namespace

// The capture output's end on the video queue: keeps only the newest undelivered frame, so while
// the handler is busy newer frames replace older ones instead of queuing up.
class CameraService::Output : public FrameSink {
public:
    explicit Output(CameraService& service) : service_(service) {}

    void offer(CapturedFrame frame) override {
        service_.delivered();
        std::lock_guard lock(mutex_);
        pending_ = std::move(frame);
        if (scheduled_) return;
        scheduled_ = true;
        service_.videoQueue_.async([this] { deliver(); });
    }

    bool waitUntilIdle(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [&] { return !scheduled_; });
    }

private:
    void deliver() {
        std::optional<CapturedFrame> frame;
        {
            std::lock_guard lock(mutex_);
            frame = std::exchange(pending_, std::nullopt);
        }
        if (frame) service_.captureOutputSafely(*frame);
        std::lock_guard lock(mutex_);
        if (pending_) {
            service_.videoQueue_.async([this] { deliver(); });  // one frame per task: other video work interleaves
        } else {
            scheduled_ = false;
            idle_.notify_all();
        }
    }

    CameraService& service_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::optional<CapturedFrame> pending_;
    bool scheduled_ = false;
};

std::string CameraService::errorDescription(StartError error) {
    switch (error) {
        case StartError::noCamera:
            return tr("No camera found.");
        case StartError::cannotAddInput:
        case StartError::cannotAddOutput:
            return tr("The camera could not be set up.");
    }
    return {};
}

CameraService::CameraService(std::unique_ptr<CameraBackend> backend, double frameRate, FrameHandler frameHandler)
    : frameRate_(frameRate),
      frameHandler_(std::move(frameHandler)),
      backend_(std::move(backend)),
      output_(std::make_unique<Output>(*this)),
      detectionRate_(frameRate) {
    if (!(frameRate > 0) || !std::isfinite(frameRate)) throw std::invalid_argument("the camera frame rate must be positive");
    if (!backend_) throw std::invalid_argument("a camera service needs a backend");
    // The callbacks may come from any thread; they only queue work on the session queue. The
    // backend is destroyed before the service's fields, so they never outlive `this`.
    backend_->observe({
        .runtimeError =
            [this](std::optional<std::string> message) {
                fail(message && !message->empty() ? std::move(*message) : tr("The camera stopped unexpectedly."));
            },
        .disconnected = [this](const std::string& id) { deviceDisconnected(id); },
        .appeared = [this](const std::string& id) { deviceAppeared(id); },
    });
}

CameraService::~CameraService() {
    closing_ = true;
    sessionQueue_.sync([this] {
        teardown();
        backend_.reset();  // joins the backend's threads: no frame or event arrives after this
    });
    drain();
}

void CameraService::start(StartCompletion completion) {
    sessionQueue_.async([this, completion = std::move(completion)] {
        try {
            configureIfNeeded();
        } catch (...) {
            if (completion) completion(std::current_exception());
            return;
        }
        // Size and rate go in before the session starts, so the very first frame already has them.
        applyOutputSize();
        applyFrameRate();
        if (!backend_->isRunning()) backend_->startRunning();
        if (completion) completion(nullptr);
    });
}

void CameraService::stop() {
    sessionQueue_.async([this] {
        if (backend_ && backend_->isRunning()) backend_->stopRunning();
    });
}

void CameraService::setFrameRate(double rate) {
    if (!(rate > 0)) throw std::invalid_argument("the detection rate must be positive");
    videoQueue_.async([this, rate] { detectionRate_ = std::min(frameRate_, rate); });
}

void CameraService::setDeliveryObserver(DeliveryObserver observer) {
    std::lock_guard lock(deliveryMutex_);
    deliveryObserver_ = std::move(observer);
}

void CameraService::delivered() {
    std::lock_guard lock(deliveryMutex_);
    if (deliveryObserver_) deliveryObserver_();
}

CameraService::PreviewToken CameraService::addPreviewObserver(PreviewObserver observer) {
    std::lock_guard lock(previewMutex_);
    PreviewToken token = nextPreviewToken_++;
    previewObservers_.emplace(token, std::move(observer));
    return token;
}

void CameraService::removePreviewObserver(PreviewToken token) {
    std::lock_guard lock(previewMutex_);
    previewObservers_.erase(token);
}

void CameraService::drain() {
    // Work hops between the queues at most a few times (watch → frame rate → duration).
    for (int round = 0; round < 3; ++round) {
        sessionQueue_.sync([] {});
        videoQueue_.sync([] {});
    }
}

int CameraService::scaledHeight(int width, int height, int frameWidth) {
    long rounded = std::lround(static_cast<double>(height) * frameWidth / width);
    return static_cast<int>(rounded / 2 * 2);
}

double CameraService::throttledRate(double cameraRate, double detectionRate) {
    double framesApart = std::max(1.0, std::ceil(0.9 / detectionRate * cameraRate - kTimeSlack));
    return cameraRate / framesApart;
}

std::optional<double> CameraService::chooseFrameRate(const std::vector<FrameRateRange>& ranges, double frameRate) {
    // Cameras often offer only discrete rates (30, 15, 10, 5). The lowest rate that reaches
    // `frameRate` is not the best one: at 10 the throttle passes only every other frame (5 a
    // second), while 15 gives 7.5. So among the rates each range allows, take the one whose
    // throttled rate comes closest to `frameRate`.
    std::optional<double> best;
    double bestDistance = 0;
    for (const auto& range : ranges) {
        if (range.maxFrameRate < frameRate) continue;
        double rate = std::max(frameRate, range.minFrameRate);
        double distance = std::abs(throttledRate(rate, frameRate) - frameRate);
        bool closer = !best || distance < bestDistance - kTimeSlack;
        bool tieButLower = best && std::abs(distance - bestDistance) <= kTimeSlack && rate < *best;
        if (closer || tieButLower) {
            best = rate;
            bestDistance = distance;
        }
    }
    return best;
}

double CameraService::frameDuration(double rate) { return std::max(1.0, std::round(600.0 / rate)) / 600.0; }

void CameraService::configureIfNeeded() {
    if (device_ && backend_->isConnected(*device_)) return;
    teardown();
    auto id = backend_->findCamera();
    if (!id) throw StartFailure(StartError::noCamera);
    backend_->openInput(*id);
    if (!backend_->addInput()) throw StartFailure(StartError::cannotAddInput);
    backend_->preferHighDefinition();
    if (!backend_->addOutput(*output_)) throw StartFailure(StartError::cannotAddOutput);
    device_ = std::move(id);
    hasOutput_ = true;
}

void CameraService::applyOutputSize() {
    if (!backend_ || !device_ || !hasOutput_) return;
    CameraFormat format = backend_->activeFormat();
    if (format.width <= frameWidth_ || format.height <= 0) return;  // small cameras deliver their own size
    backend_->setOutputSize(frameWidth_, scaledHeight(format.width, format.height, frameWidth_));
}

void CameraService::applyFrameRate() {
    if (!backend_ || !device_) return;
    auto rate = chooseFrameRate(backend_->activeFormat().frameRateRanges, frameRate_);
    if (!rate) return;
    double duration = frameDuration(*rate);
    videoQueue_.async([this, duration] { cameraFrameDuration_ = duration; });
    if (backend_->isInUseByAnotherApplication()) return;
    FrameDurations active = backend_->activeFrameDurations();
    if (sameDuration(active.min, duration) && sameDuration(active.max, duration)) return;
    if (!backend_->setFrameDuration(duration)) qCDebug(lcCamera, "The camera kept its frame rate");
}

void CameraService::captureOutputSafely(const CapturedFrame& captured) {
    // A frame that cannot be read, converted or analysed is dropped; the next one is taken as usual.
    std::string problem;
    try {
        captureOutput(captured);
        return;
    } catch (const std::exception& error) {
        problem = error.what();
    } catch (...) {
        problem = "unknown error";
    }
    // Said once for each kind of fault, however many frames it spoils.
    if (saidProblems_.size() < 16 && saidProblems_.insert(problem).second) {
        qCWarning(lcCamera, "Dropping a camera frame that could not be used: %s", problem.c_str());
    }
}

void CameraService::captureOutput(const CapturedFrame& captured) {
    if (closing_) return;
    const double t = captured.timestamp;
    keepFrameRate(t);
    const bool passes = !lastFrameTime_ || t - *lastFrameTime_ >= 0.9 / detectionRate_ - kTimeSlack;
    std::vector<PreviewObserver> observers;
    {
        std::lock_guard lock(previewMutex_);
        for (const auto& [token, observer] : previewObservers_) observers.push_back(observer);
    }
    // A frame nobody takes is never converted.
    if (!passes && observers.empty()) return;
    Frame frame = captured.convert();
    frame.timestamp = t;
    if (!frame.isValid()) return;
    for (const auto& observer : observers) observer(frame);
    if (!passes) return;
    lastFrameTime_ = t;
    frameHandler_(frame);
}

void CameraService::keepFrameRate(double time) {
    // The camera may run faster than asked (another application, a driver reset); re-apply the
    // rate, but at most once every 5 seconds.
    if (cameraFrameDuration_ && previousCameraFrameTime_ &&
        time - *previousCameraFrameTime_ < 0.75 * *cameraFrameDuration_) {
        if (!frameRateCheckedAt_ || time - *frameRateCheckedAt_ >= 5.0 - kTimeSlack) {
            frameRateCheckedAt_ = time;
            sessionQueue_.async([this] { applyFrameRate(); });
        }
    }
    previousCameraFrameTime_ = time;
}

void CameraService::fail(std::string message) {
    sessionQueue_.async([this, message = std::move(message)] {
        teardown();
        failures_.yield(message);
    });
}

void CameraService::deviceDisconnected(const std::string& id) {
    sessionQueue_.async([this, id] {
        if (device_ && *device_ == id) fail(tr("The camera was disconnected."));
    });
}

void CameraService::deviceAppeared(const std::string& id) {
    sessionQueue_.async([this, id] {
        if (!device_) arrivals_.yield(id);
    });
}

void CameraService::teardown() {
    if (!backend_) return;
    if (backend_->isRunning()) backend_->stopRunning();
    backend_->removeInputsAndOutputs();
    device_.reset();
    hasOutput_ = false;
}

}  // namespace corvane
