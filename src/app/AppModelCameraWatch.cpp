#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <string>

#include "app/AppModel.h"

namespace corvane {

namespace {
std::string text(const char* source) { return QCoreApplication::translate("AppModel", source).toStdString(); }
}  // namespace

// Silence is measured where the camera hands pictures over, not where their analysis ends: on a
// busy or slow machine the analysis drops what it cannot keep up with, and that camera still works.
void AppModel::watchDeliveries() {
    // Runs on the camera's thread: only the clock (a monotonic clock read) and an atomic store.
    camera_->setDeliveryObserver([at = lastDeliveryAt_, &scheduler = scheduler_] {
        at->store(scheduler.uptime(), std::memory_order_relaxed);
    });
}

// A stalled driver, or a replay that has played its last picture, sends nothing and fails nothing:
// silence while watching counts as a camera failure.
void AppModel::watchForSilence() {
    silenceWatch_.cancel();
    auto lastSign = [this] { return std::max(watchingSince_, lastDeliveryAt_->load(std::memory_order_relaxed)); };
    const double left = cameraSilenceLimit - (scheduler_.uptime() - lastSign());
    QPointer<AppModel> self(this);
    silenceWatch_ = scheduler_.after(std::max(left, 0.0), [self, lastSign] {
        if (!self || self->cameraStatus_.kind != CameraStatus::Kind::watching) return;
        if (self->scheduler_.uptime() - lastSign() >= cameraSilenceLimit) {
            self->cameraFailed(text("The camera has stopped sending pictures."));
        } else {
            self->watchForSilence();
        }
    });
}

}  // namespace corvane
