/*
 * Turns the application model's state into the symbols, tints and translated sentences of the
 * panel. The of() functions copy what is needed out of the model into plain structs, and
 * controlsStatus() and shieldedContent() decide from those alone, so they can be called with
 * made-up values. The other two functions take a single optional value directly. Texts are
 * translated at the moment of the call, so a caller has to ask again to get them in a newly chosen
 * language.
 */
#include "notch/NotchTexts.h"

#include <QCoreApplication>

namespace corvane {

namespace {

// The context and the comment both take part in Qt's lookup, so changing either can detach a text
// from its existing translation.
std::string text(const char* context, const char* source, const char* comment = nullptr) {
    return QCoreApplication::translate(context, source, comment).toStdString();
}

}  // namespace

ControlsStatusInputs ControlsStatusInputs::of(const AppModel& model) {
    // The values are matched by position, so their order has to follow the struct's.
    return {model.isBluetoothOnly(), model.bluetoothProblem().has_value(), model.cameraStatus()};
}

ControlsStatus controlsStatus(const ControlsStatusInputs& in) {
    using Kind = AppModel::CameraStatus::Kind;
    const Kind kind = in.cameraStatus.kind;
    // Using Bluetooth alone, a camera that is off is the normal state, so the symbol speaks for
    // Bluetooth instead. With any other camera state the switch below decides, and the Bluetooth
    // problem is not considered.
    if (in.isBluetoothOnly && kind == Kind::off) {
        if (in.hasBluetoothProblem) return {"exclamationmark.triangle", StatusTint::yellow};
        return {"antenna.radiowaves.left.and.right", StatusTint::blue};
    }
    switch (kind) {
        case Kind::unavailable:
        case Kind::paused:
        case Kind::denied:
            return {"eye.trianglebadge.exclamationmark", StatusTint::yellow};
        case Kind::starting:
        case Kind::watching:
            return {"eye", StatusTint::green};
        // Off and resting share the neutral symbol after the switch.
        case Kind::off:
        case Kind::resting:
            break;
    }
    return {"eye.slash", StatusTint::secondary};
}

std::string controlsStatusText(const std::optional<std::string>& statusText) {
    // A text from the model is passed on unchanged; only the fallback is translated here.
    if (statusText) return *statusText;
    return text("NotchControls", "Off", "The panel's status while the shield is off");
}

ShieldedInputs ShieldedInputs::of(const AppModel& model) {
    const auto& device = model.preferences().pairedDevice;
    return {model.isRestLocked(),
            model.shieldState().reason,
            model.cameraStatus(),
            model.enrolledPrintCount(),
            model.preferences().detectionMode,
            device ? std::optional<std::string>(device->name) : std::nullopt,
            model.deviceAwayProblem()};
}

// Chooses symbol, title, subtitle and button in four separate steps, because the rest lock does
// not outrank the reason everywhere. Rest-locked with the device away, the panel shows the lock
// symbol and the Unlock… button, but its title still says that the device moved away.
ShieldedContent shieldedContent(const ShieldedInputs& in) {
    constexpr const char* context = "NotchShieldedView";
    ShieldedContent content;
    const bool deviceAway = in.reason == ShieldReason::deviceAway;

    if (in.isRestLocked) {
        content.symbol = "lock.fill";
    } else if (in.reason == ShieldReason::absent) {
        content.symbol = "figure.walk";
    } else if (in.reason == ShieldReason::onlooker) {
        content.symbol = "person.2.fill";
    } else if (deviceAway) {
        content.symbol = "antenna.radiowaves.left.and.right.slash";
    } else {
        content.symbol = "eye.slash";
    }

    // The lock takes over the title except when the device is away; that reason goes on to the
    // device branches below.
    if (in.isRestLocked && !deviceAway) {
        content.title = text(context, "Corvane locked");
    } else if (in.reason == ShieldReason::absent) {
        content.title = text(context, "You left");
    } else if (in.reason == ShieldReason::onlooker) {
        content.title = text(context, "Someone is looking");
    } else if (deviceAway && in.deviceAwayProblem) {
        // A known problem replaces the sentence about moving away, and its text is used as it
        // comes.
        content.title = *in.deviceAwayProblem;
    } else if (deviceAway) {
        // The name is inserted after translation, so a translator can place %1 wherever the
        // sentence needs it.
        const std::string name = in.pairedDeviceName ? *in.pairedDeviceName : text(context, "Your device");
        //: %1 is the name of the paired phone or watch.
        content.title = QCoreApplication::translate(context, "%1 moved away").arg(QString::fromStdString(name)).toStdString();
    } else {
        // Any reason not handled above ends here, with the matching eye symbol unless the rest
        // lock has set its own.
        content.title = text(context, "You looked away");
    }

    if (!in.isRestLocked) {
        content.subtitle = text(context, "Press Esc to show your screen");
    } else if (in.cameraStatus.kind == AppModel::CameraStatus::Kind::resting) {
        content.subtitle = text(context, "Touch a key to wake, or press Esc to unlock");
    } else if (in.enrolledPrintCount > 0 && in.detectionMode != Preferences::DetectionMode::bluetooth) {
        // Being looked for needs both an enrolled print and a mode other than Bluetooth: with 2
        // prints in Bluetooth mode, the text falls through to the fingerprint and password line.
        // The resting camera is tested earlier, as a key has to wake it first.
        content.subtitle = text(context, "Looking for you… or press Esc to unlock");
    } else {
        content.subtitle = text(context, "Press Esc to unlock with your fingerprint or your password");
    }

    if (in.isRestLocked) {
        content.buttonTitle = text(context, "Unlock…");
        content.buttonSymbol = "touchid";
    } else {
        content.buttonTitle = text(context, "Show Screen");
        content.buttonSymbol = "eye";
    }
    return content;
}

// Starts from the text for looking at the screen and lets each step replace what differs. A
// countdown with 3 seconds left keeps that text and adds the number 3.
CalibrationContent calibrationContent(const std::optional<AppModel::CalibrationStep>& step) {
    using Kind = AppModel::CalibrationStep::Kind;
    constexpr const char* context = "CalibrationView";
    CalibrationContent content;
    content.title = text(context, "Look at the screen");
    content.subtitle = text(context, "Sit as you normally do and look at the middle of the screen.");
    // Without a step, the indicator and the buttons keep the struct's defaults.
    if (!step) return content;
    switch (step->kind) {
        case Kind::countdown:
            content.indicator = CalibrationContent::Indicator::number;
            content.number = step->secondsLeft;
            break;
        case Kind::measuring:
            content.indicator = CalibrationContent::Indicator::spinner;
            content.title = text(context, "Hold still", "Ten characters at most: asks to keep still while measuring");
            content.subtitle = text(context, "Measuring how you sit when you look at the screen.");
            break;
        case Kind::retrying:
            content.indicator = CalibrationContent::Indicator::spinner;
            content.title = text(context, "Can’t see your face clearly");
            content.subtitle = text(
                context, "Make sure you are the only person in view, facing the screen, with some light on your face.");
            break;
        case Kind::done:
            content.indicator = CalibrationContent::Indicator::checkmark;
            content.title = text(context, "Calibrated");
            content.subtitle = text(context, "Corvane now knows when you look away.");
            // Only this step and the face offer set the buttons; the others keep the default.
            content.buttons = CalibrationContent::Buttons::none;
            break;
        case Kind::offeringRurareduzUr:
            content.indicator = CalibrationContent::Indicator::faceID;
            content.title = text(context, "Also recognise your face?");
            content.subtitle = text(context,
                                    "So someone else in your chair is not taken for you. Your face prints stay in the "
                                    "keyring on this computer, and you can remove them in Settings.");
            content.buttons = CalibrationContent::Buttons::offer;
            break;
    }
    return content;
}

}  // namespace corvane
