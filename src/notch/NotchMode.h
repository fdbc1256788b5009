#pragma once

#include "app/AppModel.h"

namespace corvane {

// What the panel shows, from the thin cap to the calibration view. The first two are collapsed.
enum class NotchMode { closed, warning, hover, shielded, calibrating, enrolling };

inline bool isExpanded(NotchMode mode) { return mode >= NotchMode::hover; }

// The application model's part of the decision.
struct NotchModeInputs {
    bool isEnrolling = false;
    bool isCalibrating = false;
    bool isShielded = false;
    bool hasBluetoothProblem = false;
    AppModel::CameraStatus cameraStatus;

    static NotchModeInputs of(const AppModel& model);
};

// The first rule that holds decides: enrolment, calibration and the shield show even when floating;
// the hover controls and the warning need the notch.
NotchMode notchMode(const NotchModeInputs& inputs, bool isFloating, bool isHovering);

}  // namespace corvane
