/*
 * Lays out a settings row and, in NavigationRow, makes the whole row act as a button. The subtitle
 * label exists in each row, and hiding it is what stands for having no subtitle. The tile is
 * painted from a symbol and the row's stored colour, so a new symbol can be set later without
 * passing the colour again. In NavigationRow, mouse and keyboard input both end in the open_
 * callback, with pressed_ linking a press to its release.
 */
#include "settings/SettingRow.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "settings/Form.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

QPixmap SettingRow::tile(const std::string& symbol, const QColor& colour, qreal dpr) {
    // The pixmap is allocated in device pixels, 56 × 56 at a ratio of 2. Once the ratio is set,
    // the painting below works in the logical 28 × 28.
    QPixmap pixmap(QSize(28, 28) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined contents, and the corners outside the rounded rectangle are never
    // painted.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, 28);
    gradient.setColorAt(0, colour.lighter(115));
    gradient.setColorAt(1, colour.darker(105));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(0, 0, 28, 28), 7, 7);
    const QPixmap glyph = ui::symbolPixmap(symbol, QSize(16, 16), Qt::white, dpr);
    // (28 - 16) / 2 = 6 centres the glyph in the tile.
    p.drawPixmap(QPointF(6, 6), glyph);
    return pixmap;
}

SettingRow::SettingRow(const std::string& symbol, const QColor& colour, const QString& title,
                       std::optional<QString> subtitle, QWidget* control, QWidget* parent)
    : QWidget(parent), colour_(colour) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(12);

    tile_ = new QLabel(this);
    tile_->setFixedSize(28, 28);
    // Needs tile_ and colour_ to be set already.
    setSymbol(symbol);
    row->addWidget(tile_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = plainLabel(title, this);
    title_->setFont(ui::font(ui::TextStyle::body));
    subtitle_ = secondaryLabel({}, this);
    subtitle_->setFont(ui::font(ui::TextStyle::callout));
    subtitle_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    // The texts take all the spare width, which pushes the control to the trailing edge.
    row->addLayout(texts, 1);
    setSubtitle(subtitle);

    row->addSpacing(12);
    control_ = control;
    if (control_) {
        // From here on the row owns the control and deletes it along with itself.
        control_->setParent(this);
        row->addWidget(control_, 0, Qt::AlignVCenter);
    }
}

void SettingRow::setTitle(const QString& title) { title_->setText(title); }

// An empty string is still a subtitle and keeps its line; only nullopt hides the label.
void SettingRow::setSubtitle(const std::optional<QString>& subtitle) {
    subtitle_->setText(subtitle.value_or(QString()));
    subtitle_->setVisible(subtitle.has_value());
}

void SettingRow::setSymbol(const std::string& symbol) { tile_->setPixmap(tile(symbol, colour_, devicePixelRatioF())); }

QString SettingRow::title() const { return title_->text(); }

std::optional<QString> SettingRow::subtitle() const {
    // isHidden() reflects the label's own setting. isVisible() would also be false while the
    // window is not on screen, and the subtitle would seem to be missing.
    if (subtitle_->isHidden()) return std::nullopt;
    return subtitle_->text();
}

namespace {

QLabel* chevron(QWidget* parent) {
    auto* label = new QLabel(parent);
    QColor tertiary = parent->palette().color(QPalette::WindowText);
    tertiary.setAlphaF(0.3);
    label->setPixmap(ui::symbolPixmap("chevron.right", QSize(12, 12), tertiary, parent->devicePixelRatioF()));
    return label;
}

}  // namespace

NavigationRow::NavigationRow(const std::string& symbol, const QColor& colour, const QString& title,
                             std::optional<QString> subtitle, std::function<void()> open, QWidget* parent)
    : SettingRow(symbol, colour, title, std::move(subtitle), nullptr, parent), open_(std::move(open)) {
    // The base class gets no control, so the chevron goes in at the end of its layout, after the
    // spacing, where a control would be.
    layout()->addWidget(chevron(this));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);
}

void NavigationRow::mousePressEvent(QMouseEvent* event) {
    // Assigned for each button, so pressing another one during a left press cancels the click.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void NavigationRow::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing outside the row cancels, as with an ordinary button.
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click && open_) open_();
}

void NavigationRow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Holding the key down opens the page once; the repeats go to the base class.
        if (event->isAutoRepeat()) break;
        event->accept();
        if (open_) open_();
        return;
    default: break;
    }
    SettingRow::keyPressEvent(event);
}

void NavigationRow::paintEvent(QPaintEvent* event) {
    SettingRow::paintEvent(event);
    if (!hasFocus()) return;
    // The whole row is the button, so the whole row shows the focus.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on its path, so an inset of 1 keeps the outline from being cut
    // off at the row's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

}  // namespace corvane
