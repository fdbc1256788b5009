/*
 * Paints the panel's small widgets by hand. The three buttons leave clicks and the pressed and
 * checked states to QAbstractButton, and each paint reads the current state afresh. A text
 * button's sizeHint and paintEvent both work from the widget's font, so the measured title is the
 * one drawn. The buttons take no keyboard focus, so clicking one leaves the focus where it was.
 */
#include "notch/NotchWidgets.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

namespace {

// Both values are used in NotchButton's sizeHint and again in its paintEvent; sharing them keeps
// the reserved and the drawn width equal.
constexpr int kIconSide = 14;
constexpr int kIconSpacing = 5;

QFont buttonFont() {
    QFont font = ui::font(ui::TextStyle::callout);
    font.setWeight(QFont::Medium);
    return font;
}

}  // namespace

SymbolView::SymbolView(int side, int frameWidth, QWidget* parent)
    : QWidget(parent), side_(side), frameWidth_(frameWidth) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// A new symbol needs only a repaint, because the size hint depends on the side and the frame width
// alone.
void SymbolView::setSymbol(const std::string& name, const QColor& colour) {
    if (name == name_ && colour == colour_) return;
    name_ = name;
    colour_ = colour;
    update();
}

// A frame narrower than the symbol, such as the default 0, has no effect. Side 14 in a frame of 20
// gives 20 by 14, with the symbol drawn at x = 3.
QSize SymbolView::sizeHint() const { return {std::max(side_, frameWidth_), side_}; }

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap pixmap = ui::symbolPixmap(name_, QSize(side_, side_), colour_, devicePixelRatioF());
    painter.drawPixmap(QPointF((width() - side_) / 2.0, (height() - side_) / 2.0), pixmap);
}

NotchButton::NotchButton(const QString& title, const std::string& systemImage, bool fillsWidth, QWidget* parent)
    : QAbstractButton(parent) {
    setContent(title, systemImage);
    setFont(buttonFont());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(fillsWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NotchButton::setContent(const QString& title, const std::string& systemImage) {
    if (title == text() && systemImage == systemImage_) return;
    setText(title);
    systemImage_ = systemImage;
    updateGeometry();
    // setText does nothing for an unchanged title, so this repaint covers a change of symbol
    // alone.
    update();
}

QSize NotchButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int content = kIconSide + kIconSpacing + metrics.horizontalAdvance(text());
    // A title 60 wide gives 14 + 5 + 60 = 79, and 103 with 12 of padding on each side.
    return {content + 2 * 12, std::max(metrics.height(), kIconSide) + 2 * 7};
}

void NotchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect());
    QColor fill(255, 255, 255, int(0.14 * 255));
    if (isDown()) fill.setAlpha(int(0.24 * 255));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);

    // Set after the capsule is filled, so a disabled button dims its symbol and title but not its
    // background.
    if (!isEnabled()) painter.setOpacity(0.35);
    const QColor colour = palette().color(QPalette::WindowText);
    painter.setFont(font());
    const QFontMetrics metrics = painter.fontMetrics();
    // A squeezed button gives up its side padding before its title.
    const int room = width() - 2 * 4 - kIconSide - kIconSpacing;
    // For a title 60 wide, a width of 103 leaves room for 76 and the padding is 12. At 90 the
    // title still fits with 5.5 on each side; at 80 there is room for 53, so the title is elided
    // and the padding stops at 4.
    const int textWidth = std::min(metrics.horizontalAdvance(text()), room);
    const int contentWidth = kIconSide + kIconSpacing + textWidth;
    const double x = (width() - contentWidth) / 2.0;
    const double middle = height() / 2.0;
    painter.drawPixmap(QPointF(x, middle - kIconSide / 2.0),
                       ui::symbolPixmap(systemImage_, QSize(kIconSide, kIconSide), colour, devicePixelRatioF()));
    painter.setPen(colour);
    // The extra 1 is slack against rounding and must match the width given to elidedText.
    const QRectF textRect(x + kIconSide + kIconSpacing, 0, textWidth + 1, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, metrics.elidedText(text(), Qt::ElideRight, textWidth + 1));
}

NotchSwitch::NotchSwitch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    // The label is not set as the button's text, so it takes no part in painting or size.
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NotchSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? ui::colors::green : QColor(255, 255, 255, 60));
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double knob = track.height() - 4;
    // At the hinted 38 by 22 the track is 36 by 20 and the knob 16, which puts the knob at x = 3
    // when off and x = 19 when on, 2 from the track's end either way.
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// isDefault selects colours only; it binds no key, so whoever creates the button has to handle
// Return.
PanelPushButton::PanelPushButton(const QString& title, bool isDefault, QWidget* parent)
    : QAbstractButton(parent), isDefault_(isDefault) {
    setText(title);
    setFont(ui::font(ui::TextStyle::body));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PanelPushButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // A title 50 wide in a font 17 high gives 78 by 27.
    return {metrics.horizontalAdvance(text()) + 2 * 14, metrics.height() + 2 * 5};
}

void PanelPushButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = isDefault_ ? ui::colors::blue : QColor(255, 255, 255, 46);
    if (isDown()) fill = fill.lighter(120);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
    painter.setPen(isDefault_ ? QColor(Qt::white) : palette().color(QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace corvane
