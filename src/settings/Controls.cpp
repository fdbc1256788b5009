/*
 * Provides two form controls that leave their state to Qt: the switch to a button's checked flag,
 * the segmented picker to an exclusive button group. In the picker, a mouse click and an arrow key
 * both end in a click on one of the group's buttons, which is reported as chosen(), while
 * setIndex() changes the choice silently. Both paint their own focus ring.
 */
#include "settings/Controls.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>

#include "ui/Theme.h"

namespace corvane {

ToggleSwitch::ToggleSwitch(const QString& accessibleName, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setAccessibleName(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Space turns it, as any button; Tab reaches it whatever the style's button policy.
    setFocusPolicy(Qt::StrongFocus);
}

QSize ToggleSwitch::sizeHint() const { return {38, 22}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The margin of 1 leaves room for the outer half of the focus ring, whose pen is 2 wide and
    // centred on the track's edge.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = isChecked() ? ui::colors::green : palette().color(QPalette::Mid);
    if (!isEnabled()) fill.setAlphaF(0.45);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // At the hinted size of 38 by 22 the track is 36 by 20 and the knob 16 wide. Its left edge
    // sits at 1 + 2 = 3 when off and at 37 - 2 - 16 = 19 when on.
    const double d = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    }
}

SegmentedControl::SegmentedControl(const QString& accessibleName, const QStringList& segments, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(accessibleName);
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(0);
    for (int i = 0; i < segments.size(); ++i) {
        auto* button = new QPushButton(segments[i], this);
        button->setCheckable(true);
        button->setFont(ui::font(ui::TextStyle::callout));
        // Only the outer corners are rounded, so that neighbouring segments meet in straight
        // edges.
        const char* corners = i == 0 ? "border-top-left-radius:5px;border-bottom-left-radius:5px;"
                              : i == segments.size() - 1 ? "border-top-right-radius:5px;border-bottom-right-radius:5px;"
                                                         : "";
        button->setStyleSheet(QStringLiteral("QPushButton{padding:3px 10px;border:1px solid palette(mid);"
                                             "background:palette(button);%1}"
                                             "QPushButton:checked{background:palette(highlight);"
                                             "color:palette(highlighted-text);}")
                                  .arg(QLatin1String(corners)));
        // The picker is one stop of the Tab round; the arrow keys choose within it.
        button->setFocusPolicy(Qt::NoFocus);
        group_.addButton(button, i);
        layout->addWidget(button);
    }
    group_.setExclusive(true);
    // idClicked comes from a click, real or made with click(), and not from setChecked().
    connect(&group_, &QButtonGroup::idClicked, this, &SegmentedControl::chosen);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    layout->setContentsMargins(2, 2, 2, 2);  // room for the focus ring
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    int step = 0;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: step = -1; break;
    case Qt::Key_Right:
    case Qt::Key_Down: step = 1; break;
    default: QWidget::keyPressEvent(event); return;
    }
    // Accepted before the range check, so an arrow pressed at either end stops here instead of
    // going on to the parent, which may scroll.
    event->accept();
    const int count = static_cast<int>(group_.buttons().size());
    // index() is -1 while nothing is chosen, and then either direction picks the first segment.
    // The choice does not wrap: with three segments, Right at 2 gives 3 and is ignored.
    const int next = index() < 0 ? 0 : index() + step;
    if (next < 0 || next >= count) return;
    // click() rather than setChecked(), so the keyboard reports the choice just as the mouse does.
    if (auto* button = group_.button(next)) button->click();
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

void SegmentedControl::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The ring is drawn only while the control has focus, so gaining and losing it both ask for a
    // repaint.
    update();
}

void SegmentedControl::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

int SegmentedControl::index() const { return group_.checkedId(); }

// An index without a button is ignored and the present choice stays.
void SegmentedControl::setIndex(int index) {
    QSignalBlocker block(&group_);
    if (auto* button = group_.button(index)) button->setChecked(true);
}

}  // namespace corvane
