/*
 * Maps a bound number onto an integer slider that counts steps from the minimum. Moving the knob
 * turns the index into a value, writes it to the binding if it differs, and calls refresh(), which
 * reads the binding again and sets knob and text from it.
 */
#include "settings/SliderRow.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QSignalBlocker>

#include "settings/Form.h"
#include "ui/Theme.h"

namespace corvane {

QLabel* addLabelledContent(QWidget* row, const QString& title, QWidget* control, QLabel* valueText) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 3, 0, 3);
    auto* label = plainLabel(title, row);
    // Set before the label is measured, as the size hint depends on the font.
    label->setFont(ui::font(ui::TextStyle::body));
    // One label column, so the sliders of a form line up.
    label->setFixedWidth(std::max(130, label->sizeHint().width()));
    layout->addWidget(label);
    control->setParent(row);
    control->setMinimumWidth(150);
    layout->addWidget(control, 2);
    valueText->setParent(row);
    valueText->setFont(ui::monospacedDigits(ui::font(ui::TextStyle::body)));
    valueText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    valueText->setFixedWidth(130);
    layout->addWidget(valueText);
    return label;
}

SliderRow::SliderRow(const QString& title, DoubleBinding value, double minimum, double maximum, double step,
                     std::function<QString(double)> format, QWidget* parent)
    : QWidget(parent), binding_(std::move(value)), minimum_(minimum), step_(step), format_(std::move(format)) {
    slider_ = new QSlider(Qt::Horizontal);
    slider_->setAccessibleName(title);
    // Rounded, not truncated: a span of 0.7 in steps of 0.1 divides to 6.999999999999999 and must
    // still give 7. The step must not be zero.
    slider_->setRange(0, int(std::lround((maximum - minimum) / step)));
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    value_ = plainLabel({});
    addLabelledContent(this, title, slider_, value_);
    connect(slider_, &QSlider::valueChanged, this, [this](int index) {
        // Whole steps from the minimum, rounded so 0.1 steps give the stored decimal values.
        const double v = std::round((minimum_ + index * step_) * 1e6) / 1e6;
        if (v != binding_.get()) binding_.set(v);
        refresh();
    });
    refresh();
}

void SliderRow::refresh() {
    const double v = binding_.get();
    // Unblocked, setValue() could run the handler and write back the snapped value: with minimum 0
    // and step 0.1, merely showing 0.34 could store 0.3.
    const QSignalBlocker block(slider_);
    const double index = std::isfinite(v) ? std::round((v - minimum_) / step_) : 0;
    // Clamped as a double, since converting one outside the int range is undefined; NaN and
    // infinity have already become index 0.
    slider_->setValue(int(std::clamp(index, 0.0, double(slider_->maximum()))));
    value_->setText(format_(v));
}

}  // namespace corvane
