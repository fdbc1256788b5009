/*
 * Reduces the application model to a few facts and picks from them the one mode the panel shows.
 * The tests run in order of priority, so a shield hides the hover controls, and hovering hides a
 * warning.
 */
#include "notch/NotchMode.h"

namespace corvane {

NotchModeInputs NotchModeInputs::of(const AppModel& model) {
    return {model.enrolment().has_value(), model.calibrationStep().has_value(), model.shieldState().isShielded,
            model.bluetoothProblem().has_value(), model.cameraStatus()};
}

NotchMode notchMode(const NotchModeInputs& in, bool isFloating, bool isHovering) {
    using Kind = AppModel::CameraStatus::Kind;
    if (in.isEnrolling) return NotchMode::enrolling;
    if (in.isCalibrating) return NotchMode::calibrating;
    if (in.isShielded) return NotchMode::shielded;
    if (isFloating) return NotchMode::closed;
    if (isHovering) return NotchMode::hover;
    if (in.hasBluetoothProblem) return NotchMode::warning;
    switch (in.cameraStatus.kind) {
        case Kind::unavailable:
        case Kind::denied:
            return NotchMode::warning;
        case Kind::paused:
            // Of the pauses, only the one for an unseen face warns; any other leaves the panel
            // closed.
            return in.cameraStatus.pause == AppModel::PauseReason::noFaceSeen ? NotchMode::warning : NotchMode::closed;
        default:
            return NotchMode::closed;
    }
}

}  // namespace corvane
