#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/Executor.h"

namespace corvane {

// One named thread running tasks one at a time, in the order they were queued. Tasks queued with
// `after` join the queue when their delay has passed on the monotonic clock.
//
// Destroying the queue runs the tasks already queued, drops delayed tasks that are not due yet,
// and joins the thread.
class SerialQueue {
public:
    using Task = std::function<void()>;

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Queues the task and returns at once.
    void async(Task task);
    // Runs the task on the queue and waits for it; an exception it throws is rethrown here. Called
    // from a task of this queue, it runs the task in place instead of waiting for itself.
    void sync(const Task& task);
    // Queues the task once `delay` has passed.
    void after(std::chrono::nanoseconds delay, Task task);
    // True on the queue's own thread.
    bool isCurrent() const;
    // An executor that queues here; once the queue is gone it drops what it is given.
    Executor executor() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
