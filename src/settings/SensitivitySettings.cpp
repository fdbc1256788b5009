/*
 * Builds the page of sliders that tune when the screen blurs and locks. Each slider holds a getter
 * and a setter made by field(), so moving one hands the model a copy of its preferences with a
 * single value changed. The model's preferencesChanged signal leads to refresh(), which rereads
 * the rows, so the page keeps no values of its own. DelaySlider translates between whole knob
 * positions and stored seconds, and has to keep a mere redraw from turning into a write.
 */
#include "settings/SensitivitySettings.h"

#include <cmath>

#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "settings/BackHeader.h"
#include "settings/SettingsTexts.h"
#include "ui/Theme.h"

namespace corvane {

DelaySlider::DelaySlider(DoubleBinding value, QWidget* parent) : QWidget(parent), binding_(std::move(value)) {
    slider_ = new QSlider(Qt::Horizontal);
    slider_->setAccessibleName(tr("Blur after"));
    slider_->setRange(0, positions);
    value_ = plainLabel({});
    addLabelledContent(this, tr("Blur after"), slider_, value_);
    connect(slider_, &QSlider::valueChanged, this, [this](int position) {
        // The cast comes before the division, as two integers would give 0 for each position below
        // the last. Position 500 becomes 0.5, which means 1.0 s.
        const double delay = settings::delayFromPosition(double(position) / positions);
        // Neighbouring positions often mean the same delay: 720 to 755 all give 3.0 s. Only a
        // different delay is written, so a drag does not set the preferences at every position it
        // passes.
        if (delay != binding_.get()) binding_.set(delay);
        value_->setText(settings::delayText(binding_.get()));
    });
    refresh();
}

void DelaySlider::refresh() {
    const double delay = binding_.get();
    // Without the blocker, showing a delay could change it. A stored 3.2 s puts the knob at 753,
    // which means 3.0 s, and the valueChanged handler would write that back.
    const QSignalBlocker block(slider_);
    // The knob stays where the user put it as long as it still means the stored delay.
    if (settings::delayFromPosition(double(slider_->value()) / positions) != delay)
        slider_->setValue(int(std::lround(settings::delayPosition(delay) * positions)));
    // The blocked signal cannot update this label, so it is set here, from the stored delay and
    // not from the knob.
    value_->setText(settings::delayText(delay));
}

// Both lambdas capture the page, so a binding must not be used after the page is gone.
DoubleBinding SensitivitySettings::field(double Preferences::*member) {
    return {[this, member] { return model_.preferences().*member; },
            [this, member](double value) {
                // The copy is taken when the value is set, not when the binding is made, so
                // changes made to other fields in the meantime survive.
                Preferences preferences = model_.preferences();
                preferences.*member = value;
                model_.setPreferences(preferences);
            }};
}

SensitivitySettings::SensitivitySettings(AppModel& model, std::function<void()> back, QWidget* parent)
    : FormPage(parent), model_(model) {
    auto headed = [](const QString& text) {
        auto* label = plainLabel(text);
        label->setFont(ui::font(ui::TextStyle::headline));
        return label;
    };

    FormSection* looking = addSection();
    // The first section also carries the way back, so its header is a widget where the other
    // sections use a plain text.
    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(4, 0, 0, 0);
    headerLayout->setSpacing(14);
    headerLayout->addWidget(new BackHeader(tr("Sensitivity"), tr("Settings"), std::move(back)));
    headerLayout->addWidget(headed(tr("Looking away")));
    looking->setHeader(header);
    sideways = new SliderRow(tr("Sideways"), field(&Preferences::headTurnAllowance), 10, 90, 1, settings::degreesText);
    up = new SliderRow(tr("Up"), field(&Preferences::lookUpAllowance), 10, 90, 1, settings::degreesText);
    down = new SliderRow(tr("Down"), field(&Preferences::lookDownAllowance), 10, 90, 1, settings::degreesText);
    lookAwayDelay = new DelaySlider(field(&Preferences::lookAwayDelay));
    // The list type is spelled out because the rows are of two classes, from which no common
    // element type can be deduced.
    for (QWidget* row : std::initializer_list<QWidget*>{sideways, up, down, lookAwayDelay}) looking->addRow(row);
    looking->setFooterText(tr("How far you can turn your head from where you normally look before the screen "
                              "blurs. Up is allowed further, for whiteboards and people standing."));

    FormSection* leaving = addSection();
    leaving->setHeaderText(tr("Leaving"));
    absentDelay = new DelaySlider(field(&Preferences::absentDelay));
    lockAfter = new SliderRow(tr("Lock after"), field(&Preferences::lockAfterAbsent), 15, 120, 15, settings::lockDelayText);
    leaving->addRow(absentDelay);
    leaving->addRow(lockAfter);
    leaving->setFooterText(tr("After you have been away this long, the camera switches off to save energy and the "
                              "screen stays covered. Unlocking needs your face, fingerprint or your password."));

    FormSection* onlookers = addSection();
    onlookers->setHeaderText(tr("Onlookers"));
    reach = new SliderRow(tr("Notice people up to"), field(&Preferences::onlookerReach), 1.5, 4.0, 0.5,
                          settings::reachText);
    onlookers->addRow(reach);
    onlookers->setFooterText(tr("People further away than this are ignored, so someone across the room does not blur "
                                "your screen. If someone reading over your shoulder from further back is missed, "
                                "increase it."));

    FormSection* resetSection = addSection();
    reset = new QPushButton(tr("Reset to Defaults"));
    connect(reset, &QPushButton::clicked, this, &SensitivitySettings::resetToDefaults);
    resetSection->addRow(reset);
    finish();

    connect(&model_, &AppModel::preferencesChanged, this, &SensitivitySettings::refresh);
    refresh();
}

void SensitivitySettings::refresh() {
    for (SliderRow* row : {sideways, up, down, lockAfter, reach}) row->refresh();
    lookAwayDelay->refresh();
    absentDelay->refresh();
    // The reach only matters while onlookers are detected. Disabling the row leaves its stored
    // value alone.
    reach->setEnabled(model_.preferences().onlookersEnabled);
}

void SensitivitySettings::resetToDefaults() {
    // A default-constructed Preferences supplies the values. Only the fields listed below are
    // reset, so onlookersEnabled keeps its setting. The sliders are not touched here; they follow
    // through preferencesChanged.
    const Preferences defaults;
    // One field at a time, each its own change.
    for (double Preferences::*member :
         {&Preferences::headTurnAllowance, &Preferences::lookUpAllowance, &Preferences::lookDownAllowance,
          &Preferences::lookAwayDelay, &Preferences::absentDelay, &Preferences::lockAfterAbsent,
          &Preferences::onlookerReach})
        field(member).set(defaults.*member);
}

}  // namespace corvane
