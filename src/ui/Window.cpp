#include "ui/Window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace corvane::ui {

void showLaidOut(QWidget* window) {
    window->show();
    // Nothing is drawn before the window server exposes the window, which reaches us through the
    // event loop. Layouts due now (the window's, and those they set off in turn) run first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

}  // namespace corvane::ui
