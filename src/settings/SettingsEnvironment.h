#pragma once

#include <functional>

#include "app/ports/LaunchAtLogin.h"
#include "settings/SettingsTexts.h"

namespace corvane {

// What the settings window reaches besides the application model: the login item, the screen
// capture permission and the proximity monitor's device lists.
struct SettingsEnvironment {
    LaunchAtLogin* launchAtLogin = nullptr;
    std::function<bool()> screenCaptureAllowed = [] { return true; };
    std::function<void()> requestScreenCapture = [] {};
    // What the Bluetooth views show of the proximity monitor, read on each redraw.
    std::function<settings::ProximityView()> proximity = [] { return settings::ProximityView{}; };
    // Runs `changed` on the main thread whenever something proximity() returns changed; the
    // connection ends with `context`.
    std::function<void(QObject* context, std::function<void()> changed)> observeProximity = [](QObject*, auto) {};
};

}  // namespace corvane
