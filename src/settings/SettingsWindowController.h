#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "app/ports/Windows.h"
#include "settings/SettingsEnvironment.h"

namespace corvane {

class SettingsView;

// Owns the one settings window: made on the first show, centred, not resizable, kept for the whole
// run; it reports through the first show's callback when it opens and closes.
class SettingsWindowController final : public SettingsWindow {
public:
    explicit SettingsWindowController(SettingsEnvironment environment);
    ~SettingsWindowController() override;

    void show(AppModel& model, std::function<void(bool)> isOpen) override;

    QWidget* window() const { return window_; }
    SettingsView* view() const { return view_; }

private:
    void takeRequestedPage(AppModel& model);

    SettingsEnvironment environment_;
    QPointer<QWidget> window_;
    SettingsView* view_ = nullptr;
};

}  // namespace corvane
