#pragma once

#include <functional>
#include <vector>

#include "app/AppModel.h"
#include "settings/Form.h"
#include "settings/SliderRow.h"

class QPushButton;

namespace corvane {

// "Blur after": a delay between 0.1 and 10 s on a logarithmic slider, in steps that grow with it.
class DelaySlider : public QWidget {
    Q_OBJECT
public:
    explicit DelaySlider(DoubleBinding value, QWidget* parent = nullptr);
    void refresh();
    QSlider* slider() const { return slider_; }
    QString valueText() const { return value_->text(); }

    static constexpr int positions = 1000;

private:
    DoubleBinding binding_;
    QSlider* slider_;
    QLabel* value_;
};

// The sub-page that tunes the shield: head turn allowances, delays, the lock and the onlooker reach.
class SensitivitySettings : public FormPage {
    Q_OBJECT
public:
    SensitivitySettings(AppModel& model, std::function<void()> back, QWidget* parent = nullptr);

    void refresh();
    void resetToDefaults();

    SliderRow *sideways, *up, *down, *lockAfter, *reach;
    DelaySlider *lookAwayDelay, *absentDelay;
    QPushButton* reset;

private:
    DoubleBinding field(double Preferences::*member);

    AppModel& model_;
};

}  // namespace corvane
