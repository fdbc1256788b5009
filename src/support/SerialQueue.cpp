#include "support/SerialQueue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/Logging.h"

namespace corvane {

struct SerialQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> ready;
    // Delayed tasks by deadline; equal deadlines keep their queuing order.
    std::multimap<std::chrono::steady_clock::time_point, Task> delayed;
    bool stopping = false;
    bool gone = false;  // the owner is destroyed: the executor drops new tasks
    std::thread::id threadId;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->label = label_;
    std::thread thread(&SerialQueue::run, state_);
    // Thread names are limited to 15 characters: drop leading dotted parts ("Corvane.") to fit.
    std::string name = label_;
    while (name.size() > 15 && name.find('.') != std::string::npos) name.erase(0, name.find('.') + 1);
    name.resize(std::min<std::size_t>(name.size(), 15));
    pthread_setname_np(thread.native_handle(), name.c_str());
    {
        std::lock_guard lock(state_->mutex);
        state_->threadId = thread.get_id();
    }
    thread.detach();
}

SerialQueue::~SerialQueue() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->gone = true;
    state_->delayed.clear();
    state_->wake.notify_all();
    if (std::this_thread::get_id() == state_->threadId) return;  // a task of ours let go of us: just leave
    // Wait until the thread has run what was queued; it keeps the state alive until it returns.
    state_->wake.wait(lock, [&] { return state_->threadId == std::thread::id(); });
}

void SerialQueue::run(const std::shared_ptr<State>& stateRef) {
    std::shared_ptr<State> state = stateRef;
    std::unique_lock lock(state->mutex);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        while (!state->delayed.empty() && state->delayed.begin()->first <= now) {
            state->ready.push_back(std::move(state->delayed.begin()->second));
            state->delayed.erase(state->delayed.begin());
        }
        if (!state->ready.empty()) {
            Task task = std::move(state->ready.front());
            state->ready.pop_front();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& error) {
                qCCritical(lcApp, "Task on %s failed: %s", state->label.c_str(), error.what());
            } catch (...) {
                qCCritical(lcApp, "Task on %s failed", state->label.c_str());
            }
            task = nullptr;  // release what the task captured before taking the lock again
            lock.lock();
            continue;
        }
        if (state->stopping) break;
        if (state->delayed.empty()) {
            state->wake.wait(lock);
        } else {
            // wait_until reads the deadline again after waking, when the destructor may have
            // cleared the map: wait on a copy.
            const auto deadline = state->delayed.begin()->first;
            state->wake.wait_until(lock, deadline);
        }
    }
    state->threadId = std::thread::id();
    state->wake.notify_all();
}

void SerialQueue::async(Task task) {
    std::lock_guard lock(state_->mutex);
    state_->ready.push_back(std::move(task));
    state_->wake.notify_all();
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    async([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

void SerialQueue::after(std::chrono::nanoseconds delay, Task task) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    auto deadline = std::chrono::steady_clock::now() + delay;
    state_->delayed.emplace(deadline, std::move(task));
    state_->wake.notify_all();
}

bool SerialQueue::isCurrent() const {
    std::lock_guard lock(state_->mutex);
    return std::this_thread::get_id() == state_->threadId;
}

Executor SerialQueue::executor() const {
    std::weak_ptr<State> weak = state_;
    return [weak](std::function<void()> task) {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (state->gone) return;
        state->ready.push_back(std::move(task));
        state->wake.notify_all();
    };
}

}  // namespace corvane
