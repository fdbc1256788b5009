#pragma once

#include <QDialog>

#include "app/AppModel.h"
#include "settings/Form.h"
#include "settings/SettingRow.h"
#include "settings/SettingsEnvironment.h"

class QListWidget;
class QPushButton;
class QSlider;
class QToolButton;

namespace corvane {

// The paired phone or watch: its name, where it is or when it was last heard, and its menu.
class PairedDeviceRow : public SettingRow {
    Q_OBJECT
public:
    PairedDeviceRow(std::function<void()> replace, std::function<void()> remove, QWidget* parent = nullptr);
    void show(const PairedDevice& device, const settings::ProximityView& proximity);
    QToolButton* menuButton() const { return menu_; }

private:
    QToolButton* menu_;
};

// The section of the main page through which a phone or watch is paired, followed and removed.
class BluetoothSection : public FormSection {
    Q_OBJECT
public:
    BluetoothSection(AppModel& model, SettingsEnvironment environment, QWidget* parent = nullptr);

    void refresh();
    // Made afresh with the main page: no sheet or confirmation pending.
    void appear();
    void add();
    void confirmRemove();

    SettingRow* addDeviceRow() const { return addRow_; }
    PairedDeviceRow* deviceRow() const { return deviceRow_; }
    SettingRow* distanceRow() const { return distanceRow_; }
    QSlider* distanceSlider() const { return distance_; }
    QDialog* sheet() const { return sheet_; }
    QDialog* removal() const { return removal_; }

private:
    AppModel& model_;
    SettingsEnvironment environment_;
    SettingRow* addRow_;
    PairedDeviceRow* deviceRow_;
    SettingRow* distanceRow_;
    QSlider* distance_;
    QDialog* sheet_ = nullptr;
    QDialog* removal_ = nullptr;
};

// The sheet that offers the devices heard next to the computer (or all named ones nearby) and makes
// the chosen one the paired device.
class AddDeviceSheet : public QDialog {
    Q_OBJECT
public:
    AddDeviceSheet(AppModel& model, SettingsEnvironment environment, QWidget* parent = nullptr);

    void refresh();
    bool showAll() const { return showAll_; }
    void setShowAll(bool showAll);
    // The candidates shown, in order.
    const std::vector<BluetoothDevice>& candidates() const { return candidates_; }
    QString explanation() const;
    QString emptyText() const;
    // Presses the row's Add button.
    void add(const BluetoothDevice& device);

private:
    AppModel& model_;
    SettingsEnvironment environment_;
    bool showAll_ = false;
    std::optional<std::string> replacing_;
    std::vector<BluetoothDevice> candidates_;
    std::optional<std::string> shownPairedRadio_;
    QLabel* explanation_;
    QWidget* listening_;
    QLabel* listeningText_;
    QListWidget* list_;
    QPushButton* toggle_;
};

}  // namespace corvane
