/*
 * Runs tasks through context_: post() queues a call on it and after() gives it a single-shot
 * timer, while the state shared with the Handle lets a cancel reach that timer.
 */
#include "platform/QtScheduler.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <ctime>

namespace corvane {

QtScheduler::QtScheduler() {
    // The application object must exist by now for context_ to move to its thread.
    if (auto* app = QCoreApplication::instance()) context_.moveToThread(app->thread());
}

QtScheduler::~QtScheduler() = default;

void QtScheduler::post(Task task) {
    QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

Scheduler::Handle QtScheduler::after(double seconds, Task task) {
    auto state = std::make_shared<Handle::State>();
    auto* timer = new QTimer(&context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Round up so a task never runs before its time.
    const double ms = std::isfinite(seconds) ? std::ceil(std::max(0.0, seconds) * 1000.0) : 0.0;
    // Capped at the largest 32-bit int, about 24.8 days. A delay of 0.0101 s becomes 11 ms.
    timer->setInterval(std::chrono::milliseconds(static_cast<long long>(std::min(ms, 2147483647.0))));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, state, task = std::move(task)] {
        timer->deleteLater();
        if (state->cancelled) return;
        state->fired = true;
        // Cleared before the task runs, as the timer is already on its way out.
        state->onCancel = nullptr;
        task();
    });
    QPointer<QTimer> guard(timer);
    // The timer may be gone already, with context_ or after firing; the guard is then null.
    state->onCancel = [guard] {
        if (guard) guard->deleteLater();
    };
    timer->start();
    return Handle(state);
}

double QtScheduler::uptime() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double QtScheduler::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace corvane
