#include <QPointer>

#include "app/AppModel.h"
#include "app/StoredValues.h"

namespace corvane {

namespace {

// Samples of one measuring window must span this long before a calibration is tried.
constexpr double measuringWindow = 1.5;
// The "done" step stays this long before detection starts or face recognition is offered.
constexpr double doneShownFor = 0.8;

}  // namespace

void AppModel::calibrate() {
    // Locked screens and a running enrolment own the camera and the notch until they end.
    if (calibrationStep_ || enrolment_ || isRestLocked_) return;
    if (cameraStatus_.kind == CameraStatus::Kind::watching) {
        startCalibration();
        return;
    }
    calibrationRequested_ = true;
    if (!isEnabled_) {
        setEnabled(true);
        return;
    }
    // Already on but the camera stopped (paused for no face, failed, refused): start it again, so the
    // request is not left waiting for a start that never comes.
    if (cameraStatus_.kind != CameraStatus::Kind::starting) postStartCamera();
}

void AppModel::startCalibration() {
    calibrationRequested_ = false;
    engine_.reset();
    // A shield that is up stays up until the calibration sees someone (see below).
    calibrationSnapshots_.clear();
    calibrationAbsentSince_.reset();
    calibrationTask_.cancel();
    countDown(3);
}

// Without an engine nothing else would cover the screens: a calibration that sees nobody for the
// absence delay covers them and goes on underneath; a face uncovers them again.
void AppModel::coverWhileNobodyIsInView(const FaceSnapshot& snapshot) {
    if (!snapshot.faces.empty()) {
        calibrationAbsentSince_.reset();
        applyShield(ShieldState::unshielded());
        return;
    }
    if (!calibrationAbsentSince_) calibrationAbsentSince_ = snapshot.timestamp;
    if (snapshot.timestamp - *calibrationAbsentSince_ >= preferences_.shieldSettings().absentDelay) {
        applyShield({true, ShieldReason::absent, false});
    }
}

void AppModel::countDown(int secondsLeft) {
    setCalibrationStep(CalibrationStep::countdown(secondsLeft));
    QPointer<AppModel> self(this);
    calibrationTask_ = scheduler_.after(1.0, [self, secondsLeft] {
        if (!self) return;
        if (secondsLeft > 1) {
            self->countDown(secondsLeft - 1);
        } else {
            self->setCalibrationStep(CalibrationStep::measuring());
        }
    });
}

void AppModel::calibrate(const FaceSnapshot& snapshot) {
    calibrationSnapshots_.push_back(snapshot);
    if (snapshot.timestamp - calibrationSnapshots_.front().timestamp < measuringWindow) return;
    auto measured = Calibration::fromSnapshots(calibrationSnapshots_);
    if (!measured) {
        // Too few usable faces: the next snapshot opens a new window.
        calibrationSnapshots_.clear();
        setCalibrationStep(CalibrationStep::retrying());
        return;
    }
    setCalibration(*measured);
    saveCalibration(store_, *measured);
    noteSaving();
    setCalibrationStep(CalibrationStep::done());
    calibrationTask_.cancel();
    QPointer<AppModel> self(this);
    calibrationTask_ = scheduler_.after(doneShownFor, [self] {
        if (self) self->calibrationDone();
    });
}

void AppModel::calibrationDone() {
    // Face recognition is offered once, and never to someone who already set it up (prints the
    // keyring would not give may well be theirs).
    if (enrolledPrintCount_ != 0 || facePrintsUnread() ||
        store_.boolean(storedKey::offeredRurareduzUr).value_or(false)) {
        endCalibration();
        startDetection();
        return;
    }
    store_.setBool(storedKey::offeredRurareduzUr, true);
    noteSaving();
    setCalibrationStep(CalibrationStep::offeringRurareduzUr());
}

void AppModel::startFaceEnrolment() {
    if (isRestLocked_) return;
    if (cameraStatus_.kind != CameraStatus::Kind::watching || calibrationStep_) return;
    applyShield(ShieldState::unshielded(), UncoverCause::request);
    detector_->startEnrolment();
    setEnrolment(FaceEnrolment{});
}

void AppModel::forgetFaceEnrolment() {
    if (isRestLocked_) return;
    // Written first: until the keyring has deleted them, the prints must not load at a next start.
    store_.setBool(storedKey::forgetFacePrints, true);
    noteSaving();
    detector_->forgetEnrolment();
    setEnrolledPrintCount(0);
}

}  // namespace corvane
