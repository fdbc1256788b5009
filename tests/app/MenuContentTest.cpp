/*
 * Checks which entries the tray menu shows, in which order, and which of them can be chosen, for a
 * given state. The tests fill a MenuState, pass it to menuContent, and look at the resulting list
 * as a whole or entry by entry. No window or running program is needed, since the menu is computed
 * from the state alone.
 */
#include "app/MenuContent.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Kind = MenuItem::Kind;

// Separators are shown as a dash, so one comparison covers the titles, their order and the
// dividers.
std::vector<std::string> titles(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.kind == Kind::separator ? "—" : item.title);
    return out;
}

// Returns a reference into the list, so the list has to live as long as the result is used. A
// missing entry throws and so fails the test.
const MenuItem& find(const std::vector<MenuItem>& items, MenuAction action) {
    for (const auto& item : items) {
        if (item.action == action) return item;
    }
    throw std::runtime_error("no such item");
}

// Sets what the windows and calibration need and leaves the rest at its defaults, so a test
// changes just what it is about.
MenuState allWindows() {
    MenuState state;
    state.hasSettingsWindow = state.hasDebugWindow = state.hasUpdater = true;
    state.canCalibrate = true;
    return state;
}

TEST(MenuContent, ShieldOffShowsNoStatusLine) {
    const auto items = menuContent(allWindows());
    EXPECT_EQ(titles(items), (std::vector<std::string>{"Switch Corvane On", "—", "Calibrate…", "Settings…",
                                                       "Check for Updates…", "—", "Quit Corvane"}));
    for (const auto& item : items) {
        // Separators are left out, as being enabled means nothing for them.
        if (item.kind == Kind::button) {
            EXPECT_TRUE(item.enabled) << item.title;
        }
    }
    EXPECT_EQ(find(items, MenuAction::settings).shortcut, "Ctrl+,");
    EXPECT_EQ(find(items, MenuAction::quit).shortcut, "Ctrl+Q");
}

TEST(MenuContent, EveryConditionalItemInOrder) {
    MenuState state = allWindows();
    state.isEnabled = true;
    // Compared with the menu above, the denied camera, the missing screen capture and the shield
    // each add an entry. A false canCalibrate removes nothing and just disables its entry.
    state.cameraDenied = true;
    state.statusText = "Camera access denied";
    state.screenCaptureAllowed = false;
    state.isShielded = true;
    state.canCalibrate = false;
    const auto items = menuContent(state);
    EXPECT_EQ(titles(items),
              (std::vector<std::string>{"Switch Corvane Off", "Camera access denied", "Open Camera Settings…", "—",
                                        "Allow Screen Recording for Real Blur…", "Show Screen", "Calibrate…",
                                        "Settings…", "Check for Updates…", "—", "Quit Corvane"}));
    EXPECT_EQ(items[1].kind, Kind::text);
    EXPECT_FALSE(items[1].enabled);
    EXPECT_FALSE(find(items, MenuAction::calibrate).enabled);
}

TEST(MenuContent, RestLockDisablesWhatWouldUncoverTheScreens) {
    MenuState state = allWindows();
    // The windows, the updater and calibration are all available here, so the rest lock alone
    // explains the disabled entries.
    state.isEnabled = state.isShielded = state.isRestLocked = true;
    state.statusText = "Asleep while you are away. The screen stays blurred.";
    const auto items = menuContent(state);
    EXPECT_FALSE(find(items, MenuAction::calibrate).enabled);
    EXPECT_FALSE(find(items, MenuAction::settings).enabled);
    EXPECT_FALSE(find(items, MenuAction::checkForUpdates).enabled);
    EXPECT_FALSE(canOpenDebugWindow(state));
    // The ways out stay: unlocking, switching off and quitting ask for authentication themselves.
    EXPECT_TRUE(find(items, MenuAction::showScreen).enabled);
    EXPECT_TRUE(find(items, MenuAction::toggle).enabled);
    EXPECT_TRUE(find(items, MenuAction::quit).enabled);
}

TEST(MenuContent, ItemsOfMissingWindowsStayDisabled) {
    MenuState state;
    state.canCalibrate = true;
    const auto items = menuContent(state);
    EXPECT_FALSE(find(items, MenuAction::settings).enabled);
    EXPECT_FALSE(find(items, MenuAction::checkForUpdates).enabled);
    EXPECT_FALSE(canOpenDebugWindow(state));
    EXPECT_TRUE(find(items, MenuAction::calibrate).enabled);
}

TEST(MenuContent, SettingsLeadsToTheDebugWindowAloneWithAlt) {
    MenuState state;
    state.hasDebugWindow = true;
    // The entry is enabled although canOpenSettings is false, so an enabled entry doesn't prove
    // that the settings window can open.
    EXPECT_TRUE(find(menuContent(state), MenuAction::settings).enabled);
    EXPECT_FALSE(canOpenSettings(state));
    EXPECT_TRUE(canOpenDebugWindow(state));
}

}  // namespace
}  // namespace corvane
