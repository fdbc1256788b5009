/*
 * Makes the small styled widgets that the debug views put together. The secondary and digit labels
 * start from the plain label and change its palette or font, while the wrapping and tinting
 * helpers alter a widget that already exists. Bubble is the one piece with its own painting.
 */
#include "diagnostics/ViewParts.h"

#include <QFrame>
#include <QPainter>

#include "ui/Symbols.h"

namespace corvane::debugparts {

QLabel* textLabel(const QString& text, ui::TextStyle style, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Turns off QLabel's detection of rich text, so a name containing HTML tags is shown
    // literally.
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui::font(style));
    label->setText(text);
    return label;
}

QLabel* secondaryLabel(const QString& text, ui::TextStyle style, QWidget* parent) {
    QLabel* label = textLabel(text, style, parent);
    tint(label, ui::secondary(label->palette()));
    return label;
}

QLabel* digitsLabel(const QString& text, ui::TextStyle style, QWidget* parent) {
    QLabel* label = textLabel(text, style, parent);
    label->setFont(ui::monospacedDigits(label->font()));
    return label;
}

QLabel* wrapped(QLabel* label) {
    label->setWordWrap(true);
    // Minimum makes the hinted height a lower bound, so a tight layout does not cut off wrapped
    // lines.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

void tint(QWidget* widget, const QColor& colour) {
    // Changes a copy of the widget's current palette, so the other colour roles stay as they were.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* symbolLabel(std::string_view symbol, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    const int side = QFontMetrics(ui::font(ui::TextStyle::body)).height();
    label->setPixmap(ui::symbolPixmap(symbol, {side, side}, colour, parent ? parent->devicePixelRatioF() : 1.0));
    return label;
}

Bubble::Bubble(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setFont(ui::font(ui::TextStyle::body));
    setContentsMargins(10, 10, 10, 10);
}

// The plate goes first so that the text lands on top. The inner block ends this painter before
// QLabel starts its own, since a widget can be painted by only one painter at a time.
void Bubble::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Window));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    QLabel::paintEvent(event);
}

}  // namespace corvane::debugparts
