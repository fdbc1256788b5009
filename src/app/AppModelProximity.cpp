/*
 * Turns Bluetooth proximity into locking and waking, and puts Bluetooth trouble into words for the
 * user. When the paired device is reported away, a watching camera is put to rest, the rest lock
 * is set and the screens are covered; a near report only wakes a resting camera. awayUnheard_
 * joins the two halves: proximityChanged notes there whether the Bluetooth service was failing
 * when the screens locked, and deviceAwayProblem reads it later to choose its message. Pairing and
 * unpairing go through updatePreferences.
 */
#include <QCoreApplication>
#include <QPointer>

#include "app/AppModel.h"

namespace corvane {

namespace {

std::string text(const char* source) { return QCoreApplication::translate("AppModel", source).toStdString(); }

}  // namespace

std::optional<std::string> AppModel::bluetoothProblem() const {
    // Nothing is said while switched off or in camera-only mode. After that a missing device comes
    // before the adapter's state, so "Bluetooth is off" is not shown until something is paired.
    if (!isEnabled_ || preferences_.detectionMode == Preferences::DetectionMode::camera) return std::nullopt;
    if (!preferences_.pairedDevice) return text("Add your phone or watch in Settings");
    switch (proximity_.availability()) {
        case BluetoothAvailability::off:
            return text("Bluetooth is off");
        case BluetoothAvailability::denied:
            return text("Bluetooth access denied");
        case BluetoothAvailability::unsupported:
            // Only a Bluetooth service that answers can say there is no adapter.
            switch (proximity_.service()) {
                case BluetoothService::noSystemBus:
                    return text("Bluetooth is unavailable: there is no system bus");
                case BluetoothService::notRunning:
                    return text("Bluetooth is unavailable: the Bluetooth service is not running");
                case BluetoothService::notAnswering:
                    return text("Bluetooth is unavailable: the Bluetooth service is not answering");
                case BluetoothService::answeredWithError:
                    // Its answer is no word on the adapter, so the error is said, by its name.
                    if (const auto error = proximity_.serviceError())
                        return QCoreApplication::translate(
                                   "AppModel", "Bluetooth is unavailable: the Bluetooth service answered with an error (%1)")
                            .arg(QString::fromStdString(*error))
                            .toStdString();
                    return text("Bluetooth is unavailable: the Bluetooth service answered with an error");
                case BluetoothService::running:
                    return text("This computer has no Bluetooth LE");
            }
            return text("This computer has no Bluetooth LE");
        // An availability not known yet is no problem to report, just like a working adapter.
        case BluetoothAvailability::unknown:
        case BluetoothAvailability::on:
            return std::nullopt;
    }
    return std::nullopt;
}

// Gives a text only while the shield is up for deviceAway and the service was failing when that
// lock was taken; a device that really moved away leaves awayUnheard_ empty and gets none.
std::optional<std::string> AppModel::deviceAwayProblem() const {
    if (!shieldState_.isShielded || shieldState_.reason != ShieldReason::deviceAway || !awayUnheard_)
        return std::nullopt;
    // Bluetooth's state now, not when the lock was taken; once it answers, the lock it left behind
    // is still said as its own, never as the device moving away.
    if (auto problem = bluetoothProblem()) return problem;
    if (awayUnheard_ == BluetoothService::answeredWithError)
        return text("Locked: the Bluetooth service answered with an error");
    return text("Locked: the Bluetooth service did not answer");
}

void AppModel::proximityChanged(ProximityState state) {
    // An unknown state changes nothing: it neither locks nor wakes. Reports that come during a
    // pause are dropped here, not kept for later.
    if (!isEnabled_ || preferences_.detectionMode == Preferences::DetectionMode::camera || !pauseReasons_.empty() ||
        state == ProximityState::unknown) {
        return;
    }
    if (state == ProximityState::near) {
        if (cameraStatus_.kind == CameraStatus::Kind::resting) wake(true);
        return;
    }
    // A calibration or enrolment under way is not interrupted; the away report is dropped.
    if (calibrationStep_ || enrolment_) return;
    // Covered all the same: a silent device may have gone. But the reason shown is Bluetooth's.
    awayUnheard_.reset();
    // Both conditions are needed: a failing service is noted only when the adapter also counts as
    // unsupported. With Bluetooth merely off, awayUnheard_ stays empty.
    if (const auto service = proximity_.service();
        proximity_.availability() == BluetoothAvailability::unsupported &&
        (service == BluetoothService::notAnswering || service == BluetoothService::answeredWithError))
        awayUnheard_ = service;
    if (cameraStatus_.kind == CameraStatus::Kind::watching) rest();
    // Locked before covering, so an overlay that was not up yet already knows it is locked when
    // applyShield shows it.
    setRestLocked(true);
    applyShield({true, ShieldReason::deviceAway, false});
}

void AppModel::addDevice(const BluetoothDevice& device) {
    // Adding the paired radio again must change nothing: the record built below has a new random
    // id and no desk value, and would replace the existing one.
    if (preferences_.pairedDevice && preferences_.pairedDevice->radioID == device.id) return;
    PairedDevice paired{
        .id = Uuid::random(),
        .name = device.displayName(),
        .radioID = device.id,
        .signature = DeviceSignature{device.name, device.companyID, device.serviceUUIDs, device.beacon},
        .category = device.category(),
        .desk = std::nullopt,
    };
    // The lambda refers to a local and moves it out, so it must run once and before this function
    // returns.
    updatePreferences([&paired](Preferences& preferences) { preferences.pairedDevice = std::move(paired); });
}

void AppModel::removeDevice() {
    updatePreferences([](Preferences& preferences) { preferences.pairedDevice.reset(); });
}

void AppModel::showSettings(std::optional<SettingsPage> page) {
    // The settings stay closed while the screens are locked.
    if (isRestLocked_) return;
    // Without a page the last requested one stands, and asking for the same page again sets
    // nothing.
    if (page && page != requestedSettingsPage_) setRequestedSettingsPage(page);
    QPointer<AppModel> self(this);
    settingsWindow().show(*this, [self](bool isOpen) {
        if (!self) return;
        self->isSettingsOpen_ = isOpen;
        self->updateBluetooth();
    });
}

}  // namespace corvane
