/*
 * Builds the settings window on the first show() and reuses it afterwards. A show() reports the
 * window open, applies a page requested through the model and brings the window to the front; a
 * page requested later arrives by the model's signal and takes the same path. Locking the session
 * goes through close(), so it is reported like a close by the user.
 */
#include "settings/SettingsWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "app/AppModel.h"
#include "settings/SettingsView.h"
#include "ui/Window.h"

namespace corvane {

namespace {

// Reports every close; closing only hides it, so the window and its page stay for the next show.
class SettingsWindowWidget : public QWidget {
public:
    std::function<void()> closed;

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (event->isAccepted() && closed) closed();
    }
};

}  // namespace

SettingsWindowController::SettingsWindowController(SettingsEnvironment environment)
    : environment_(std::move(environment)) {}

// The view is the window's child and goes with it, as do the model connections, whose context
// object is the window.
SettingsWindowController::~SettingsWindowController() { delete window_; }

void SettingsWindowController::show(AppModel& model, std::function<void(bool)> isOpen) {
    if (!window_) {
        auto* window = new SettingsWindowWidget;
        window->setWindowTitle(QStringLiteral("Corvane"));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new SettingsView(model, environment_, window);
        layout->addWidget(view_);
        window->setFixedSize(SettingsView::width, SettingsView::height);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), window->size());
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
        // Set once: closes are reported to the first show's callback, while isOpen(true) below
        // calls the one just passed in.
        window->closed = [isOpen] { isOpen(false); };
        window_ = window;

        // Nothing in the window may change the preferences of a locked session.
        QObject::connect(&model, &AppModel::isRestLockedChanged, window, [window, &model] {
            if (model.isRestLocked()) window->close();
        });
        QObject::connect(&model, &AppModel::requestedSettingsPageChanged, window,
                         [this, &model] { takeRequestedPage(model); });
    }
    isOpen(true);
    takeRequestedPage(model);
    // Read before showing, which would make it true; appear() is for a window coming on screen,
    // not for one merely raised.
    const bool wasVisible = window_->isVisible();
    ui::showLaidOut(window_);
    window_->raise();
    window_->activateWindow();
    if (!wasVisible) view_->appear();
}

void SettingsWindowController::takeRequestedPage(AppModel& model) {
    if (const auto page = model.requestedSettingsPage()) {
        // Cleared before opening, so a request is used once and a change signal caused by the
        // clearing finds nothing to open.
        model.setRequestedSettingsPage(std::nullopt);
        view_->open(*page, window_->isVisible());
    }
}

}  // namespace corvane
