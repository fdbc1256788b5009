#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// What the menu-bar menu reads from the application model when it is built.
struct MenuState {
    bool isEnabled = false;
    bool cameraDenied = false;  // cameraStatus is `denied`
    bool isShielded = false;
    bool isRestLocked = false;
    std::optional<std::string> statusText;
    bool canCalibrate = false;
    bool screenCaptureAllowed = true;
    // The windows and the updater the items open; until they exist their items stay disabled.
    bool hasSettingsWindow = false;
    bool hasDebugWindow = false;
    bool hasUpdater = false;
};

// What choosing an item does.
enum class MenuAction {
    none,  // separators and the status line
    toggle,
    openCameraSettings,
    allowScreenRecording,
    showScreen,
    calibrate,
    settings,  // with Alt held: the debug window
    checkForUpdates,
    quit,
};

struct MenuItem {
    enum class Kind { button, text, separator };
    Kind kind = Kind::button;
    std::string title;
    MenuAction action = MenuAction::none;
    bool enabled = true;
    std::string shortcut;  // portable key sequence text, e.g. "Ctrl+Q"

    bool operator==(const MenuItem&) const = default;
};

// The menu's items, top to bottom; items that are not shown are left out.
std::vector<MenuItem> menuContent(const MenuState& state);

// Whether the Settings item opens its window now (Alt held at the choice: the debug window instead).
// While rest-locked neither opens.
bool canOpenSettings(const MenuState& state);
bool canOpenDebugWindow(const MenuState& state);

}  // namespace corvane
