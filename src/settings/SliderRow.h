#pragma once

#include <functional>

#include <QLabel>
#include <QSlider>
#include <QWidget>

namespace corvane {

// A number the views read and write: a field of the preferences, as a rule.
struct DoubleBinding {
    std::function<double()> get;
    std::function<void(double)> set;
};

// A labelled slider with its value text in a fixed-width column, so the slider's length never
// depends on the text. Moving the slider writes the binding once per new value; refresh() shows
// the bound value, also one outside the range (the knob then rests at the nearer end).
class SliderRow : public QWidget {
    Q_OBJECT
public:
    SliderRow(const QString& title, DoubleBinding value, double minimum, double maximum, double step,
              std::function<QString(double)> format, QWidget* parent = nullptr);

    void refresh();
    QSlider* slider() const { return slider_; }
    QString valueText() const { return value_->text(); }

private:
    DoubleBinding binding_;
    double minimum_;
    double step_;
    std::function<QString(double)> format_;
    QSlider* slider_;
    QLabel* value_;
};

// Lays out a label, a control and a 130-wide trailing value text the way SliderRow does.
QLabel* addLabelledContent(QWidget* row, const QString& title, QWidget* control, QLabel* valueText);

}  // namespace corvane
