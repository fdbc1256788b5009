#pragma once

#include <string_view>

#include <QColor>
#include <QLabel>
#include <QString>

#include "ui/Theme.h"

class QFrame;

// The small pieces both debug views are built of. Every text is plain text: names, labels, file
// names and errors come from outside.
namespace corvane::debugparts {

QLabel* textLabel(const QString& text, ui::TextStyle style, QWidget* parent);
QLabel* secondaryLabel(const QString& text, ui::TextStyle style, QWidget* parent);
// With digits of one width, for numbers that change.
QLabel* digitsLabel(const QString& text, ui::TextStyle style, QWidget* parent);
QLabel* wrapped(QLabel* label);
void tint(QWidget* widget, const QColor& colour);
QFrame* divider(QWidget* parent);
QLabel* symbolLabel(std::string_view symbol, const QColor& colour, QWidget* parent);

// A text on an opaque rounded plate, 10 points from its edges.
class Bubble : public QLabel {
  public:
    explicit Bubble(QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace corvane::debugparts
