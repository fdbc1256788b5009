#include <QCoreApplication>
#include <QPointer>

#include "app/AppModel.h"
#include "app/StoredValues.h"

namespace corvane {

namespace {
constexpr ShieldState shieldedAbsent{true, ShieldReason::absent, false};

std::string text(const char* source) { return QCoreApplication::translate("AppModel", source).toStdString(); }
}  // namespace

bool AppModel::isCovered() const {
    // Shown on request, the shield still counts as up while the engine has a reason for it.
    return shieldState_.isShielded || (engine_ && !engine_->active.empty());
}

void AppModel::noteCovered() {
    if (isCovered() == isCoveredNoted_) return;
    isCoveredNoted_ = !isCoveredNoted_;
    emit isCoveredChanged();
}

bool AppModel::coversRelaunch() const {
    // A start restores the stored switch and starts the camera on its next turns: a relaunch made
    // before then (into a release still on trial) hands over a camera that is about to watch.
    const bool switchedOn = isEnabled_ || store_.boolean(storedKey::isEnabled).value_or(false);
    if (!switchedOn || !calibration_ || preferences_.detectionMode == Preferences::DetectionMode::bluetooth) return false;
    switch (cameraStatus_.kind) {
        case CameraStatus::Kind::watching: return engine_.has_value();
        case CameraStatus::Kind::starting:
        case CameraStatus::Kind::off: return true;
        default: return false;
    }
}

void AppModel::startCovered() {
    // Only what the stored switch will start watches for the owner's return; a shield the program
    // showed before the model was built comes down otherwise.
    if (!store_.boolean(storedKey::isEnabled).value_or(false) || !calibration_ ||
        preferences_.detectionMode == Preferences::DetectionMode::bluetooth) {
        overlay_.hide();
        return;
    }
    // The engine, once built, starts with the absence shown: only the owner's face ends it.
    resumingFromRest_ = true;
    applyShield(shieldedAbsent);
}

void AppModel::cameraStarted(std::uint64_t generation, std::optional<std::string> error) {
    // Switched off, paused or otherwise stopped while starting: that stop and its status stand.
    const bool stoppedMeanwhile = !isEnabled_ || !pauseReasons_.empty() || generation != stopGeneration_;
    if (stoppedMeanwhile) {
        camera_->stop();
        return;
    }
    if (error) {
        // Screens covered at start stay covered, locked until the owner unlocks.
        if (isCovered()) setRestLocked(true);
        stopCamera(CameraStatus::unavailable(*error));
        return;
    }
    setCameraStatus(CameraStatus::watching());
    watchingSince_ = scheduler_.uptime();
    watchForSilence();
    refreshReactions();
    if (detectionFailures_ != 0) {
        detectionFailures_ = 0;
        emit detectionFailuresChanged();
    }
    startStats();
    startDetection();
}

void AppModel::cameraFailed(const std::string& failure) {
    if (!isEnabled_ || preferences_.detectionMode == Preferences::DetectionMode::bluetooth) return;
    switch (cameraStatus_.kind) {
        case CameraStatus::Kind::watching:
            // Covered screens stay covered whatever the camera does: rest, and the owner unlocks.
            if (!isRestLocked_ && isCovered()) {
                restCovered();
                return;
            }
            [[fallthrough]];
        case CameraStatus::Kind::starting:
        case CameraStatus::Kind::resting:
            if (isCovered()) setRestLocked(true);
            stopCamera(CameraStatus::unavailable(failure));
            return;
        default:
            return;  // the camera is not in use: nothing to stop
    }
}

bool AppModel::isOwnerInView() const {
    return engine_ && engine_->lastTimestamp && engine_->ownerLastSeen == engine_->lastTimestamp;
}

void AppModel::applyShield(const ShieldState& state, UncoverCause cause) {
    ShieldState shown = state;
    if (isRestLocked_ && !state.isShielded) {
        if (engine_ && engine_->isOwnerRecognised) {
            setRestLocked(false);
            cause = UncoverCause::engine;
        } else {
            shown = shieldedAbsent;
        }
    } else if (cause == UncoverCause::engine && engine_ && shieldState_.isShielded && !shown.isShielded &&
               !isOwnerInView()) {
        // An engine that starts afresh (after stalled frames, a rebuild) or drops a reason while
        // nobody is in view has seen nobody come back: what covers stays until the owner's face does.
        shown = shieldState_;
    }
    if (shieldState_.isShielded && !shown.isShielded) uncoverCause_ = cause;
    setShieldState(shown);
    if (shown.isShielded) {
        overlay_.show();
    } else {
        overlay_.hide();
    }
    noteCovered();
    releaseHeldRelaunch();
}

Updates& AppModel::updater() {
    if (!updater_) {
        QPointer<AppModel> self(this);
        // A relaunch leaves the screens bare from the old program's end until the new one covers:
        // none while they are covered or rest-locked.
        updater_ = services_.makeUpdates([self] { return self && (self->isRestLocked_ || self->isCovered()); });
    }
    return *updater_;
}

void AppModel::setRestLocked(bool value) {
    if (value == isRestLocked_) return;
    isRestLocked_ = value;
    overlay_.setLocked(value);
    emit isRestLockedChanged();
    if (!value) {
        // Queued or open requests to uncover have nothing left to do; a quit or switch-off stays.
        services_.owner.withdraw(text("show your screen"));
        releaseHeldRelaunch();
    }
}

void AppModel::releaseHeldRelaunch() {
    if (!updater_ || isRestLocked_ || isCovered()) return;
    // Relaunches once the operation that uncovered the screens is done.
    if (auto relaunch = updater_->takePostponedRelaunch()) scheduler_.post(std::move(relaunch));
}

void AppModel::pause(PauseReason reason) {
    pauseReasons_.insert(reason);
    if (isEnabled_) {
        // Any program of the session can power the displays down or ask for sleep: covered screens
        // stay covered, locked until the owner is back. A screen lock brings the session's locker.
        if (reason != PauseReason::screenLocked && isCovered()) setRestLocked(true);
        stopCamera(CameraStatus::paused(reason));
    }
    updateBluetooth();
}

}  // namespace corvane
