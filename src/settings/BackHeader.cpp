/*
 * Stacks two rows at the top of a sub-page: a flat button with a left chevron and the parent
 * page's name, and below it the page title in a demi-bold font. A click runs the callback given to
 * the constructor, so the header itself decides nothing about where the user goes.
 */
#include "settings/BackHeader.h"

#include <QVBoxLayout>

#include "settings/Form.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

BackHeader::BackHeader(const QString& title, const QString& parent, std::function<void()> back, QWidget* parentWidget)
    : QWidget(parentWidget) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    button_ = new QPushButton(parent, this);
    button_->setFlat(true);
    button_->setCursor(Qt::PointingHandCursor);
    button_->setIcon(ui::symbolPixmap("chevron.left", QSize(12, 12), ui::colors::blue, devicePixelRatioF()));
    button_->setIconSize(QSize(12, 12));
    button_->setFont(ui::font(ui::TextStyle::body));
    // A transparent border keeps the place of the one that shows the keyboard focus.
    button_->setStyleSheet(QStringLiteral("QPushButton{border:1px solid transparent;border-radius:4px;padding:0 2px;"
                                          "text-align:left;color:%1;}"
                                          "QPushButton:focus{border-color:palette(highlight);}")
                               .arg(ui::colors::blue.name()));
    button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The callback is moved into the lambda and lives as long as the connection. Calling an empty
    // std::function throws, so it is tested before the call.
    connect(button_, &QPushButton::clicked, this, [back = std::move(back)] {
        if (back) back();
    });
    layout->addWidget(button_);

    auto* heading = plainLabel(title, this);
    QFont font = ui::font(ui::TextStyle::title2);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    layout->addWidget(heading);
}

}  // namespace corvane
