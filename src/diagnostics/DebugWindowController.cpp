/*
 * Builds the camera debug window on demand, fits and centres it on the primary screen, then brings
 * it to the front. A show while the window exists only raises it. Window and view are held through
 * QPointer, so they turn null when Qt deletes them, and that null makes the next show build anew.
 */
#include "diagnostics/DebugWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "app/AppModel.h"
#include "ui/Window.h"

namespace corvane {

DebugWindowController::DebugWindowController(ProximityMonitor& proximity, Scheduler& scheduler, RevealFile reveal)
    : proximity_(proximity), scheduler_(scheduler), reveal_(std::move(reveal)) {}

// Does nothing when the window has already been deleted, for the pointer is null by then.
DebugWindowController::~DebugWindowController() { delete window_.data(); }

void DebugWindowController::show(AppModel& model) {
    if (model.isRestLocked()) return;
    if (!window_) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setWindowTitle(QString::fromLatin1(title));
        // Closing takes the whole content down, the preview's hold on the camera included.
        window->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new DebugView(model, proximity_, scheduler_, reveal_, window);
        layout->addWidget(view_);
        QSize size = view_->sizeHint();
        QScreen* screen = QGuiApplication::primaryScreen();
        // Never taller than the screen: column two scrolls instead.
        if (screen) size.setHeight(std::min(size.height(), screen->availableGeometry().height() * 9 / 10));
        // The view's minimum size wins over the height limit: with 800 available the limit is 720,
        // but a minimum of 750 gives 750.
        window->resize(size.expandedTo(view_->minimumSize()));
        if (screen) {
            QRect frame(QPoint(), window->size());
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
        // The window is the context object, so the connection ends with it and reopening does not
        // pile up handlers.
        QObject::connect(&model, &AppModel::isRestLockedChanged, window, [window, &model] {
            if (model.isRestLocked()) window->close();
        });
        window_ = window;
    }
    ui::showLaidOut(window_);
    window_->raise();
    window_->activateWindow();
}

}  // namespace corvane
