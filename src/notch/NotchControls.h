#pragma once

#include <functional>

#include <QLabel>
#include <QWidget>

#include "app/ports/Scheduler.h"

namespace corvane {

class AppModel;
class NotchButton;
class NotchSwitch;
class SymbolView;

// The status, the on/off switch and the Calibrate, Settings and Quit buttons, shown while the
// pointer hovers at the top of the screen. While shown, Alt is polled every 0.1 s: held, the Settings
// button opens the debug window instead.
class NotchControls : public QWidget {
    Q_OBJECT
public:
    static constexpr double altPollInterval = 0.1;

    NotchControls(AppModel& model, Scheduler& scheduler, std::function<bool()> isAltHeld, QWidget* parent = nullptr);
    ~NotchControls() override;

    bool isOptionHeld() const { return isOptionHeld_; }
    SymbolView* statusSymbol() const { return symbol_; }
    QLabel* statusLabel() const { return status_; }
    NotchSwitch* enabledSwitch() const { return switch_; }
    NotchButton* calibrateButton() const { return calibrate_; }
    NotchButton* settingsButton() const { return settings_; }
    NotchButton* quitButton() const { return quit_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void poll();
    void settingsClicked();

    AppModel& model_;
    Scheduler& scheduler_;
    std::function<bool()> isAltHeld_;
    bool isOptionHeld_ = false;
    Scheduler::Handle pollTask_;
    SymbolView* symbol_;
    QLabel* status_;
    NotchSwitch* switch_;
    NotchButton* calibrate_;
    NotchButton* settings_;
    NotchButton* quit_;
};

// Why the screens are shielded, and the button that shows them ("Show Screen", or "Unlock…" while
// rest-locked).
class NotchShieldedView : public QWidget {
    Q_OBJECT
public:
    explicit NotchShieldedView(AppModel& model, QWidget* parent = nullptr);

    SymbolView* symbol() const { return symbol_; }
    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }
    NotchButton* button() const { return button_; }

private:
    void refresh();

    AppModel& model_;
    SymbolView* symbol_;
    QLabel* title_;
    QLabel* subtitle_;
    NotchButton* button_;
};

}  // namespace corvane
