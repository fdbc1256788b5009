#pragma once

#include <optional>
#include <string>

#include "app/AppModel.h"

// What the panel's controls, shielded view and calibration view say and show, apart from their
// widgets, so it can be checked without pixels.
namespace corvane {

enum class StatusTint { yellow, blue, green, secondary };

struct ControlsStatusInputs {
    bool isBluetoothOnly = false;
    bool hasBluetoothProblem = false;
    AppModel::CameraStatus cameraStatus;

    static ControlsStatusInputs of(const AppModel& model);
};

struct ControlsStatus {
    std::string symbol;
    StatusTint tint = StatusTint::secondary;
    bool operator==(const ControlsStatus&) const = default;
};

ControlsStatus controlsStatus(const ControlsStatusInputs& inputs);
// The status line under the name: the model's status text, or "Off".
std::string controlsStatusText(const std::optional<std::string>& statusText);

struct ShieldedInputs {
    bool isRestLocked = false;
    std::optional<ShieldReason> reason;
    AppModel::CameraStatus cameraStatus;
    int enrolledPrintCount = 0;
    Preferences::DetectionMode detectionMode = Preferences::DetectionMode::camera;
    std::optional<std::string> pairedDeviceName;
    // Said in place of the device moving away when Bluetooth failed to hear it.
    std::optional<std::string> deviceAwayProblem;

    static ShieldedInputs of(const AppModel& model);
};

struct ShieldedContent {
    std::string symbol;
    std::string title;
    std::string subtitle;
    std::string buttonTitle;
    std::string buttonSymbol;
    bool operator==(const ShieldedContent&) const = default;
};

ShieldedContent shieldedContent(const ShieldedInputs& inputs);

// The calibration view by step (none: no calibration runs).
struct CalibrationContent {
    enum class Indicator { none, number, spinner, checkmark, faceID };
    Indicator indicator = Indicator::none;
    int number = 0;
    std::string title;
    std::string subtitle;
    // Cancel (bound to Esc), or Not Now and Set Up (bound to Return), or no button.
    enum class Buttons { cancel, offer, none };
    Buttons buttons = Buttons::cancel;
    bool operator==(const CalibrationContent&) const = default;
};

CalibrationContent calibrationContent(const std::optional<AppModel::CalibrationStep>& step);

}  // namespace corvane
