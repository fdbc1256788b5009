#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/AppModel.h"
#include "settings/Form.h"
#include "settings/SettingsEnvironment.h"

class QPushButton;
class QSlider;

namespace corvane {

class BluetoothSection;
class SegmentedControl;
class SettingRow;
class ShortcutRecorder;
class ToggleSwitch;

// The first page of the settings window: updates, the shield and what detects, the camera, the
// phone or watch, the blur, the controls and the acknowledgements.
class MainSettings : public FormPage {
    Q_OBJECT
public:
    MainSettings(AppModel& model, SettingsEnvironment environment,
                 std::function<void(AppModel::SettingsPage)> open, QWidget* parent = nullptr);
    ~MainSettings() override;

    // Reads everything from the model again.
    void refresh();
    // The page comes on screen afresh: the login item is read again and its error is gone.
    void appear();
    void setLaunchAtLogin(bool on);

    // For tests and screenshots.
    struct Parts {
        FormSection *storage, *updates, *shield, *camera, *blur, *controls, *acknowledgements;
        BluetoothSection* bluetooth;
        SettingRow *unsavedRow, *savedAgainRow, *facePrintsRow, *updatesRow, *onRow, *calibrationRow, *energyRow, *screenRecordingRow, *shortcutRow,
            *loginRow;
        QPushButton *checkForUpdates, *calibrate, *forget, *setUp, *allowScreenRecording;
        QWidget* enrolledMark;
        ToggleSwitch *on, *onlookers, *showInNotch, *showInMenuBar, *openAtLogin;
        SegmentedControl *detection, *strength;
        QSlider* dimming;
        QLabel* dimmingText;
        ShortcutRecorder* shortcut;
    };
    const Parts& parts() const { return parts_; }

private:
    void build();
    void write(const std::function<void(Preferences&)>& change);
    void setLoginSwitch(bool on);

    AppModel& model_;
    SettingsEnvironment environment_;
    std::function<void(AppModel::SettingsPage)> open_;
    bool launchAtLogin_ = false;
    std::optional<std::string> launchAtLoginError_;
    Parts parts_{};
};

}  // namespace corvane
