/*
 * Builds the menu as plain data from a MenuState, without touching any window or the application
 * model. Items that make no sense now are left out, while those that are merely blocked stay in
 * place but disabled. During a rest lock calibration, settings and the update check are disabled;
 * switching, Show Screen and Quit remain available.
 */
#include "app/MenuContent.h"

#include <QCoreApplication>

namespace corvane {

namespace {

std::string text(const char* source) {
    return QCoreApplication::translate("MenuContent", source).toStdString();
}

// The title is the untranslated source text; text() looks it up here, so callers pass plain
// literals.
MenuItem button(const char* title, MenuAction action, bool enabled = true, std::string shortcut = {}) {
    return {MenuItem::Kind::button, text(title), action, enabled, std::move(shortcut)};
}

MenuItem separator() { return {MenuItem::Kind::separator, {}, MenuAction::none, false, {}}; }

}  // namespace

bool canOpenSettings(const MenuState& state) { return state.hasSettingsWindow && !state.isRestLocked; }

bool canOpenDebugWindow(const MenuState& state) { return state.hasDebugWindow && !state.isRestLocked; }

std::vector<MenuItem> menuContent(const MenuState& state) {
    std::vector<MenuItem> items;
    items.push_back(button(state.isEnabled ? "Switch Corvane Off" : "Switch Corvane On", MenuAction::toggle));
    // The status line arrives as finished text and is not looked up for translation again.
    if (state.statusText) items.push_back({MenuItem::Kind::text, *state.statusText, MenuAction::none, false, {}});
    if (state.cameraDenied) items.push_back(button("Open Camera Settings…", MenuAction::openCameraSettings));
    items.push_back(separator());
    if (!state.screenCaptureAllowed) {
        items.push_back(button("Allow Screen Recording for Real Blur…", MenuAction::allowScreenRecording));
    }
    if (state.isShielded) items.push_back(button("Show Screen", MenuAction::showScreen));
    items.push_back(button("Calibrate…", MenuAction::calibrate, state.canCalibrate && !state.isRestLocked));
    // Choosing it with Alt held opens the debug window, so either window enables it.
    items.push_back(
        button("Settings…", MenuAction::settings, canOpenSettings(state) || canOpenDebugWindow(state), "Ctrl+,"));
    items.push_back(button("Check for Updates…", MenuAction::checkForUpdates, state.hasUpdater && !state.isRestLocked));
    items.push_back(separator());
    items.push_back(button("Quit Corvane", MenuAction::quit, true, "Ctrl+Q"));
    return items;
}

}  // namespace corvane
