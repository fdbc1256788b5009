#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/ports/FaceDetection.h"

namespace corvane {

// A detector with scripted answers: every frame gives `snapshot` (stamped with the frame's time),
// or none when `failing`.
class FakeFaceDetection final : public FaceDetection {
  public:
    std::optional<FaceSnapshot> detect(const Frame& frame) override {
        std::unique_lock guard(lock);
        ++detections;
        if (held) {
            busy = true;
            changed.notify_all();
            changed.wait(guard, [this] { return !held; });
            busy = false;
        }
        if (failing) return std::nullopt;
        FaceSnapshot result = snapshot;
        result.timestamp = frame.timestamp;
        return result;
    }
    std::size_t enrolledCount() override {
        std::lock_guard guard(lock);
        return enrolled;
    }
    std::optional<FaceEnrolment> enrolment() override {
        std::lock_guard guard(lock);
        return progress;
    }
    void setNeutral(const Calibration& pose) override {
        std::lock_guard guard(lock);
        neutral = pose;
        ++neutralWrites;
    }
    void setSmallestFace(double height) override {
        std::lock_guard guard(lock);
        smallestFace = height;
    }
    void loadStoredPrints() override {
        std::optional<std::string> failure;
        {
            std::lock_guard guard(lock);
            ++loads;
            failure = loadFailure;
            // Like the real one: nothing stored is installed after a forget.
            if (!failure && enrolled == 0 && forgets == 0) enrolled = storedPrints;
        }
        reportStore(failure ? StoreReport{StoreReport::Kind::notLoaded, false, *failure}
                            : StoreReport{StoreReport::Kind::loaded});
    }
    void startEnrolment() override {
        std::lock_guard guard(lock);
        ++enrolmentStarts;
        progress = FaceEnrolment{};
    }
    void cancelEnrolment() override {
        std::lock_guard guard(lock);
        ++enrolmentCancels;
        progress.reset();
    }
    void forgetEnrolment() override {
        std::lock_guard guard(lock);
        ++forgets;
        enrolled = 0;
        progress.reset();
    }

    void setStoreReports(std::function<void(StoreReport)> report) override {
        std::lock_guard guard(lock);
        reports = std::move(report);
    }
    void retryForget() override {
        std::lock_guard guard(lock);
        ++forgetRetries;
    }
    // What the store queue would report; called by the test.
    // While held, an analysis waits on the camera's thread until released: a machine too busy to
    // keep up with the camera.
    void hold() {
        std::lock_guard guard(lock);
        held = true;
    }
    void release() {
        {
            std::lock_guard guard(lock);
            held = false;
        }
        changed.notify_all();
    }
    // Waits until an analysis is held (false if none is within the time).
    bool waitUntilBusy(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [this] { return busy; });
    }

    void reportStore(StoreReport report) {
        std::function<void(StoreReport)> copy;
        {
            std::lock_guard guard(lock);
            copy = reports;
        }
        if (copy) copy(report);
    }

    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool busy = false;
    std::function<void(StoreReport)> reports;
    int forgetRetries = 0;
    FaceSnapshot snapshot;
    bool failing = false;
    std::size_t enrolled = 0;
    std::size_t storedPrints = 0;  // installed by loadStoredPrints()
    std::optional<std::string> loadFailure;  // why loadStoredPrints() cannot read them
    std::optional<FaceEnrolment> progress;
    std::optional<Calibration> neutral;
    double smallestFace = 0;
    int detections = 0, neutralWrites = 0, loads = 0, enrolmentStarts = 0, enrolmentCancels = 0, forgets = 0;
};

}  // namespace corvane
