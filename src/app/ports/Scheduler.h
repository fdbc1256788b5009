#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace corvane {

// Every timer of the application model goes through this port, so tests can drive time by hand.
// `post` may be called from any thread; everything else, and every task, runs on the main thread.
class Scheduler {
public:
    using Task = std::function<void()>;

    // A delayed task that has not run yet can be cancelled; cancelling later, or twice, does nothing.
    class Handle {
    public:
        struct State {
            bool cancelled = false;
            bool fired = false;
            std::function<void()> onCancel;  // lets the scheduler drop the task at once
        };

        Handle() = default;
        explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

        void cancel() {
            if (!isPending()) return;
            state_->cancelled = true;
            if (auto onCancel = std::exchange(state_->onCancel, nullptr)) onCancel();
        }
        bool isPending() const { return state_ && !state_->cancelled && !state_->fired; }
        bool isCancelled() const { return state_ && state_->cancelled; }

    private:
        std::shared_ptr<State> state_;
    };

    virtual ~Scheduler() = default;

    // Runs the task on the main thread after the calls already posted, in posting order.
    virtual void post(Task task) = 0;
    // Runs the task on the main thread once `seconds` have passed on the monotonic clock.
    virtual Handle after(double seconds, Task task) = 0;
    // Seconds on a monotonic clock (the system's uptime); never jumps with the wall clock.
    virtual double uptime() const = 0;
    // Wall-clock time in seconds since the Unix epoch.
    virtual double now() const = 0;
};

}  // namespace corvane
