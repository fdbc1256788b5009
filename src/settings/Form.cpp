/*
 * Builds a page out of nested columns: a scroll area holds one content widget, which holds the
 * sections, and each section stacks a header, a box of rows and a footer. Rows become children of
 * the box, which paints its background and the dividers by walking over those children. A row that
 * is hidden later thus loses its divider at the next paint, without any bookkeeping.
 */
#include "settings/Form.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include "ui/Theme.h"

namespace corvane {

namespace {

// The rounded box behind a section's rows, with a hairline between visible rows.
class RowBox : public QWidget {
public:
    explicit RowBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor edge = palette().color(QPalette::WindowText);
        edge.setAlphaF(0.1);
        p.setPen(QPen(edge, 1));
        p.setBrush(palette().color(QPalette::Base));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        QWidget* previous = nullptr;
        for (QObject* child : children()) {
            auto* row = qobject_cast<QWidget*>(child);
            // children() also lists the layout, which the cast turns into null. isVisibleTo() asks
            // whether the row itself is hidden, whatever the state of the window.
            if (!row || !row->isVisibleTo(this)) continue;
            if (previous) {
                // bottom() is a widget's last pixel row, hence the + 1. If one row ends at 45 and
                // the next starts at 58, the line goes to (45 + 58 + 1) / 2 = 52, the middle of
                // the gap; the added 0.5 centres it on a pixel row.
                const int y = (previous->geometry().bottom() + row->geometry().top() + 1) / 2;
                p.drawLine(QPointF(12, y + 0.5), QPointF(width() - 12, y + 0.5));
            }
            previous = row;
        }
    }
};

QColor formBackground(const QPalette& palette) { return palette.color(QPalette::Window); }

}  // namespace

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::secondary(palette));
    label->setPalette(palette);
    return label;
}

FormSection::FormSection(QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
    box_ = new RowBox(this);
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(12, 6, 12, 6);
    rows_->setSpacing(12);
    layout_->addWidget(box_);
    box_->hide();  // until it has a row
}

void FormSection::setHeader(QWidget* header) {
    header->setParent(this);
    // Index 0 puts the header above the box even when rows were added first.
    layout_->insertWidget(0, header);
}

void FormSection::setHeaderText(const QString& text) {
    auto* label = plainLabel(text, this);
    label->setFont(ui::font(ui::TextStyle::headline));
    label->setContentsMargins(4, 0, 0, 0);
    setHeader(label);
}

void FormSection::setFooterText(const QString& text) {
    // The label is made at the first call and added at the end, below the box; later calls only
    // change its text.
    if (!footer_) {
        footer_ = secondaryLabel(text, this);
        footer_->setFont(ui::font(ui::TextStyle::callout));
        footer_->setWordWrap(true);
        footer_->setContentsMargins(4, 0, 4, 0);
        layout_->addWidget(footer_);
    }
    footer_->setText(text);
}

QWidget* FormSection::addRow(QWidget* row) {
    row->setParent(box_);
    rows_->addWidget(row);
    box_->show();
    return row;
}

FormPage::FormPage(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content follows the width of the view, so wrapped labels break to fit and nothing needs
    // to scroll sideways.
    setWidgetResizable(true);
    content_ = new QWidget;
    content_->setAutoFillBackground(true);
    QPalette palette = content_->palette();
    palette.setColor(QPalette::Window, formBackground(palette));
    content_->setPalette(palette);
    layout_ = new QVBoxLayout(content_);
    layout_->setContentsMargins(20, 20, 20, 20);
    layout_->setSpacing(20);
    setWidget(content_);
}

FormSection* FormPage::addSection(FormSection* section) {
    // Whether made here or handed in, the section ends up as a child of the content widget, which
    // then owns it.
    if (!section) section = new FormSection(content_);
    section->setParent(content_);
    layout_->addWidget(section);
    return section;
}

// The stretch takes up spare height, so on a tall window the sections stay together at the top.
void FormPage::finish() { layout_->addStretch(1); }

}  // namespace corvane
