#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/Calibration.h"
#include "engine/FaceEnrolment.h"
#include "engine/FaceSnapshot.h"
#include "support/Frame.h"

namespace corvane {

// The face detector as the application model uses it. detect() runs on the camera's video queue,
// loadStoredPrints() on a background thread (again after a load the keyring refused), the rest on
// the main thread; the shared values are copied in and out under the detector's lock.
class FaceDetection {
  public:
    virtual ~FaceDetection() = default;

    // One frame at its presentation time; none when detection failed.
    virtual std::optional<FaceSnapshot> detect(const Frame& frame) = 0;

    // Number of enrolled embeddings (0: face recognition is not set up).
    virtual std::size_t enrolledCount() = 0;
    // A copy of the running enrolment's progress.
    virtual std::optional<FaceEnrolment> enrolment() = 0;
    // The neutral pose the next frames are measured against.
    virtual void setNeutral(const Calibration& neutral) = 0;
    // Faces that newly appear shorter than `height` (a fraction of the frame height) may be left
    // out: the shield takes no notice of them.
    virtual void setSmallestFace(double height) = 0;

    virtual void loadStoredPrints() = 0;
    virtual void startEnrolment() = 0;
    virtual void cancelEnrolment() = 0;
    virtual void forgetEnrolment() = 0;

    // What became of the keyring write of a completed enrolment, of a forget's delete, or of
    // loading the stored prints (notLoaded: the keyring could not be read, for `reason`; loaded:
    // nothing stored is left to read).
    struct StoreReport {
        enum class Kind { saved, notSaved, forgotten, notForgotten, loaded, notLoaded };
        Kind kind = Kind::saved;
        // An earlier owner's prints may still be in the keyring.
        bool earlierPrintsLeft = false;
        std::string reason;
    };
    // `report` is called on the detector's store queue after every write and delete, and by
    // loadStoredPrints() after every load.
    virtual void setStoreReports(std::function<void(StoreReport)> report) = 0;
    // Deletes the stored prints again if the last write or delete left some behind and nothing
    // was stored since.
    virtual void retryForget() = 0;
};

// Puts a detector with public `lock`, `enrolledEmbeddings`, `enrolment`, `neutral` and `smallestFace`
// fields (the real FaceDetector) behind the port.
template <class Detector>
class FaceDetectionAdapter final : public FaceDetection {
  public:
    explicit FaceDetectionAdapter(std::shared_ptr<Detector> detector) : detector_(std::move(detector)) {}

    std::optional<FaceSnapshot> detect(const Frame& frame) override {
        return detector_->detect(frame, frame.timestamp);
    }
    std::size_t enrolledCount() override {
        std::lock_guard guard(detector_->lock);
        return detector_->enrolledEmbeddings.size();
    }
    std::optional<FaceEnrolment> enrolment() override {
        std::lock_guard guard(detector_->lock);
        return detector_->enrolment;
    }
    void setNeutral(const Calibration& neutral) override {
        std::lock_guard guard(detector_->lock);
        detector_->neutral = neutral;
    }
    void setSmallestFace(double height) override {
        std::lock_guard guard(detector_->lock);
        detector_->smallestFace = height;
    }
    void loadStoredPrints() override { detector_->loadStoredPrints(); }
    void startEnrolment() override { detector_->startEnrolment(); }
    void cancelEnrolment() override { detector_->cancelEnrolment(); }
    void forgetEnrolment() override { detector_->forgetEnrolment(); }
    void setStoreReports(std::function<void(StoreReport)> report) override {
        detector_->setStoreReports([report = std::move(report)](const typename Detector::StoreReport& r) {
            report({static_cast<StoreReport::Kind>(r.kind), r.earlierPrintsLeft, r.reason});
        });
    }
    void retryForget() override { detector_->retryForget(); }

    Detector& detector() { return *detector_; }

  private:
    std::shared_ptr<Detector> detector_;
};

}  // namespace corvane
