#pragma once

#include <QObject>

#include "app/ports/Scheduler.h"

namespace corvane {

// Main-thread scheduling on the Qt event loop, with precise timers and the monotonic clock.
class QtScheduler : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;

    void post(Task task) override;
    Handle after(double seconds, Task task) override;
    double uptime() const override;
    double now() const override;

private:
    QObject context_;  // owns the pending timers; dropping it drops what has not run
};

}  // namespace corvane
