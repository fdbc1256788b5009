/*
 * Keeps the settings pages as sibling widgets in one fixed frame and slides between them. The main
 * page is built with the view, the other two on first request, and they then stay as its children.
 * open() switches page_, remembers the page being left and lets a spring feed its progress into
 * place(), which positions both widgets. A change without animation ends through the same
 * place(1).
 */
#include "settings/SettingsView.h"

#include <cmath>

#include "settings/AcknowledgementsSettings.h"
#include "settings/MainSettings.h"
#include "settings/SensitivitySettings.h"

namespace corvane {

SettingsView::SettingsView(AppModel& model, SettingsEnvironment environment, QWidget* parent)
    : QWidget(parent), model_(model), environment_(std::move(environment)) {
    setFixedSize(width, height);
    main_ = new MainSettings(model_, environment_, [this](Page page) { open(page); }, this);
    main_->setGeometry(rect());
}

SensitivitySettings* SettingsView::sensitivityPage() {
    if (!sensitivity_) {
        sensitivity_ = new SensitivitySettings(model_, [this] { back(); }, this);
        sensitivity_->setGeometry(rect());
        // Without the explicit hide, a page made before the view is shown would appear together
        // with it.
        sensitivity_->hide();
    }
    return sensitivity_;
}

AcknowledgementsSettings* SettingsView::acknowledgementsPage() {
    if (!acknowledgements_) {
        acknowledgements_ = new AcknowledgementsSettings([this] { back(); }, this);
        acknowledgements_->setGeometry(rect());
        acknowledgements_->hide();
    }
    return acknowledgements_;
}

QWidget* SettingsView::pageWidget(Page page) {
    switch (page) {
    case Page::main: return main_;
    case Page::sensitivity: return sensitivityPage();
    case Page::acknowledgements: return acknowledgementsPage();
    }
    return main_;
}

void SettingsView::appear() {
    model_.refreshReactions();
    if (page_ == Page::main) main_->appear();
}

void SettingsView::open(Page page, bool animated) {
    if (page == page_) return;
    if (animation_) {
        // stop() does not emit finished, so the interrupted slide is settled here: place(1) hides
        // its leaving page before leaving_ is overwritten below.
        animation_->stop();
        place(1);
        delete animation_;
    }
    QWidget* from = pageWidget(page_);
    QWidget* to = pageWidget(page);
    // The main page leaves towards the leading edge and comes back from it; sub-pages use the trailing one.
    direction_ = page == Page::main ? -1 : 1;
    page_ = page;
    if (page == Page::main) main_->appear();
    leaving_ = from;
    to->raise();
    to->show();
    if (!animated) {
        place(1);
        return;
    }
    place(0);
    auto* animation = new ui::SpringAnimation(pageSpring, this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { place(v.toDouble()); });
    connect(animation, &QVariantAnimation::finished, this, [this] {
        place(1);
        // Deleted later because this runs inside the animation's own signal; clearing the pointer
        // makes isSliding() false at once.
        animation_->deleteLater();
        animation_ = nullptr;
    });
    animation_ = animation;
    animation->start();
}

void SettingsView::place(double progress) {
    QWidget* arriving = pageWidget(page_);
    // A sub-page at progress 0.25 gets 1 * 500 * 0.75 = 375, and the page it replaces 375 - 500 =
    // -125. Going back to the main page flips the signs: -375 and 125.
    const int offset = int(std::lround(direction_ * width * (1 - progress)));
    arriving->setGeometry(offset, 0, width, height);
    if (leaving_ && leaving_ != arriving) {
        leaving_->setGeometry(offset - direction_ * width, 0, width, height);
        if (progress >= 1) {
            leaving_->hide();
            leaving_ = nullptr;
        }
    }
}

void SettingsView::resizeEvent(QResizeEvent*) { pageWidget(page_)->setGeometry(rect()); }

}  // namespace corvane
