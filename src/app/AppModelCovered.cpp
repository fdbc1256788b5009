#include "app/AppModel.h"

namespace corvane {

namespace {
constexpr ShieldState shieldedAbsent{true, ShieldReason::absent, false};
}  // namespace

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
