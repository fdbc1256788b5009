#include "settings/Controls.h"

#include <QHBoxLayout>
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
}

QSize ToggleSwitch::sizeHint() const { return {38, 22}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = isChecked() ? ui::colors::green : palette().color(QPalette::Mid);
    if (!isEnabled()) fill.setAlphaF(0.45);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

SegmentedControl::SegmentedControl(const QString& accessibleName, const QStringList& segments, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(accessibleName);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < segments.size(); ++i) {
        auto* button = new QPushButton(segments[i], this);
        button->setCheckable(true);
        button->setFont(ui::font(ui::TextStyle::callout));
        const char* corners = i == 0 ? "border-top-left-radius:5px;border-bottom-left-radius:5px;"
                              : i == segments.size() - 1 ? "border-top-right-radius:5px;border-bottom-right-radius:5px;"
                                                         : "";
        button->setStyleSheet(QStringLiteral("QPushButton{padding:3px 10px;border:1px solid palette(mid);"
                                             "background:palette(button);%1}"
                                             "QPushButton:checked{background:palette(highlight);"
                                             "color:palette(highlighted-text);}")
                                  .arg(QLatin1String(corners)));
        group_.addButton(button, i);
        layout->addWidget(button);
    }
    group_.setExclusive(true);
    connect(&group_, &QButtonGroup::idClicked, this, &SegmentedControl::chosen);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int SegmentedControl::index() const { return group_.checkedId(); }

void SegmentedControl::setIndex(int index) {
    QSignalBlocker block(&group_);
    if (auto* button = group_.button(index)) button->setChecked(true);
}

}  // namespace corvane
