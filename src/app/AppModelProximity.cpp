#include <QPointer>

#include "app/AppModel.h"

namespace corvane {

void AppModel::addDevice(const BluetoothDevice& device) {
    if (preferences_.pairedDevice && preferences_.pairedDevice->radioID == device.id) return;
    PairedDevice paired{
        .id = Uuid::random(),
        .name = device.displayName(),
        .radioID = device.id,
        .signature = DeviceSignature{device.name, device.companyID, device.serviceUUIDs, device.beacon},
        .category = device.category(),
        .desk = std::nullopt,
    };
    updatePreferences([&paired](Preferences& preferences) { preferences.pairedDevice = std::move(paired); });
}

void AppModel::removeDevice() {
    updatePreferences([](Preferences& preferences) { preferences.pairedDevice.reset(); });
}

void AppModel::showSettings(std::optional<SettingsPage> page) {
    // The settings stay closed while the screens are locked.
    if (isRestLocked_) return;
    if (page && page != requestedSettingsPage_) setRequestedSettingsPage(page);
    QPointer<AppModel> self(this);
    settingsWindow().show(*this, [self](bool isOpen) {
        if (!self) return;
        self->isSettingsOpen_ = isOpen;
        self->updateBluetooth();
    });
}

}  // namespace corvane
