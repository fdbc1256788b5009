#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "app/ports/Scheduler.h"

namespace corvane {

// Manual virtual time: nothing runs until the test calls runPending() or advance().
class FakeScheduler : public Scheduler {
public:
    explicit FakeScheduler(double uptime = 1000.0, double now = 1'800'000'000.0) : uptime_(uptime), now_(now) {}

    void post(Task task) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }

    Handle after(double seconds, Task task) override {
        auto state = std::make_shared<Handle::State>();
        const std::uint64_t seq = nextSeq_++;
        // A handle may outlive the scheduler; cancelling it then does nothing.
        state->onCancel = [alive = std::weak_ptr<FakeScheduler*>(self_), seq] {
            if (auto self = alive.lock()) {
                std::erase_if((*self)->timers_, [seq](const Timer& timer) { return timer.seq == seq; });
            }
        };
        timers_.push_back({uptime_ + std::max(0.0, seconds), seq, std::move(task), state});
        return Handle(state);
    }

    double uptime() const override { return uptime_; }
    double now() const override { return now_; }
    void setNow(double now) { now_ = now; }

    // Runs posted calls, including those they post, until none is left.
    void runPending() {
        for (;;) {
            Task task;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
        }
    }

    // Moves time forward, running each due timer at its own time (earliest first, ties in creation
    // order) and the posted calls after it.
    void advance(double seconds) {
        const double target = uptime_ + seconds;
        runPending();
        for (;;) {
            auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (next == timers_.end() || next->due > target) break;
            Timer timer = std::move(*next);
            timers_.erase(next);
            setUptime(timer.due);
            timer.state->fired = true;
            timer.state->onCancel = nullptr;
            timer.task();
            runPending();
        }
        setUptime(target);
    }

    std::size_t pendingTimers() const { return timers_.size(); }
    std::size_t pendingPosts() const {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

private:
    struct Timer {
        double due;
        std::uint64_t seq;
        Task task;
        std::shared_ptr<Handle::State> state;
    };

    void setUptime(double uptime) {
        now_ += uptime - uptime_;
        uptime_ = uptime;
    }

    std::shared_ptr<FakeScheduler*> self_ = std::make_shared<FakeScheduler*>(this);
    double uptime_;
    double now_;
    std::uint64_t nextSeq_ = 0;
    std::vector<Timer> timers_;
    mutable std::mutex mutex_;
    std::deque<Task> posted_;
};

}  // namespace corvane
