#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "support/Executor.h"

namespace corvane {

// How many undelivered items a stream holds: all of them, or only the newest `limit` (the oldest
// is dropped when a new one arrives).
struct StreamBuffering {
    std::optional<std::size_t> limit;

    static StreamBuffering unbounded() { return {}; }
    static StreamBuffering newest(std::size_t count) { return {count}; }
};

// An ordered stream of values from any number of producers to one consumer. Values wait in the
// buffer until they are taken: pushed to a consumer (one executor call per value, each taking the
// oldest value still buffered when it runs, so the consumer sees them in order), or pulled with
// `tryNext` / `next`. Copies share one stream.
template <class T>
class Stream {
public:
    using Consumer = std::function<void(T)>;

    explicit Stream(StreamBuffering buffering = StreamBuffering::unbounded())
        : state_(std::make_shared<State>()) {
        if (buffering.limit && *buffering.limit == 0) throw std::invalid_argument("a stream must buffer at least one value");
        state_->limit = buffering.limit;
    }

    // Adds a value; callable from any thread.
    void yield(T value) const {
        bool post = false;
        Executor executor;
        {
            std::lock_guard lock(state_->mutex);
            state_->items.push_back(std::move(value));
            if (state_->limit && state_->items.size() > *state_->limit) state_->items.pop_front();
            if (state_->consumer && state_->scheduled < state_->items.size()) {
                ++state_->scheduled;
                post = true;
                executor = state_->executor;
            }
        }
        state_->arrived.notify_all();
        if (post) executor([state = state_] { deliverOne(state); });
    }

    // Hands every value, the buffered ones first, to `consumer` through `executor`. Once only.
    void consume(Executor executor, Consumer consumer) const {
        std::size_t posts = 0;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->consumer) throw std::logic_error("a stream has one consumer");
            state_->executor = executor;
            state_->consumer = std::move(consumer);
            posts = state_->items.size();
            state_->scheduled = posts;
        }
        for (std::size_t i = 0; i < posts; ++i) executor([state = state_] { deliverOne(state); });
    }

    // Takes the oldest buffered value, if any. Only for streams without a consumer.
    std::optional<T> tryNext() const {
        std::lock_guard lock(state_->mutex);
        return takeFront(*state_);
    }

    // Waits up to `timeout` for a value. Only for streams without a consumer.
    template <class Rep, class Period>
    std::optional<T> next(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_for(lock, timeout, [&] { return !state_->items.empty(); });
        return takeFront(*state_);
    }

    std::size_t buffered() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<T> items;
        std::optional<std::size_t> limit;
        Executor executor;
        Consumer consumer;
        std::size_t scheduled = 0;  // executor calls posted and not yet run
    };

    static std::optional<T> takeFront(State& state) {
        if (state.items.empty()) return std::nullopt;
        std::optional<T> value(std::move(state.items.front()));
        state.items.pop_front();
        return value;
    }

    static void deliverOne(const std::shared_ptr<State>& state) {
        std::optional<T> value;
        Consumer consumer;
        {
            std::lock_guard lock(state->mutex);
            if (state->scheduled > 0) --state->scheduled;
            value = takeFront(*state);
            if (!value) return;  // dropped by the ring before this call ran
            consumer = state->consumer;
        }
        consumer(std::move(*value));
    }

    std::shared_ptr<State> state_;
};

}  // namespace corvane
