#pragma once

#include <functional>
#include <memory>

namespace corvane {

class AppModel;

// The settings window; the controller makes its window on the first show.
class SettingsWindow {
  public:
    virtual ~SettingsWindow() = default;
    // Reports true through `isOpen` at every show, and false when the window closes (to the
    // callback given at the first show).
    virtual void show(AppModel& model, std::function<void(bool)> isOpen) = 0;
};

// The welcome window shown on a first launch.
class WelcomeWindow {
  public:
    virtual ~WelcomeWindow() = default;
    // `closed` replaces the previous callback and runs each time the window closes.
    virtual void show(AppModel& model, std::function<void()> closed) = 0;
};

// The camera debug window.
class DebugWindow {
  public:
    virtual ~DebugWindow() = default;
    virtual void show(AppModel& model) = 0;
};

// Each controller is made on first use and kept for the whole run.
struct WindowFactories {
    std::function<std::unique_ptr<SettingsWindow>()> settings;
    std::function<std::unique_ptr<WelcomeWindow>()> welcome;
    std::function<std::unique_ptr<DebugWindow>()> debug;
};

}  // namespace corvane
