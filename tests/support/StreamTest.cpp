/*
 * Checks both ways of reading a Stream: pulling values with tryNext() and next(), or pushing them
 * through an executor to a consumer. The executor decides when and where a pushed value is seen.
 * The tests use one that holds its calls, one that runs them at once and a SerialQueue's, to cover
 * a slow consumer, a reentrant one and one on another thread. Bounded streams and refused
 * arguments come last.
 */
#include "support/Stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/SerialQueue.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// An executor that holds calls until the test runs them, like a busy main thread.
struct HeldCalls {
    std::deque<std::function<void()>> calls;
    Executor executor() {
        // Refers to this object, so the HeldCalls must stay in place as long as a stream may use
        // the executor.
        return [this](std::function<void()> call) { calls.push_back(std::move(call)); };
    }
    void runAll() {
        while (!calls.empty()) {
            // Taken off the queue before it runs, since a call may add further calls. The loop
            // runs those too.
            auto call = std::move(calls.front());
            calls.pop_front();
            call();
        }
    }
};

TEST(StreamTest, PullsValuesInOrder) {
    Stream<std::string> stream;
    stream.yield("a");
    stream.yield("b");
    EXPECT_EQ(stream.buffered(), 2u);
    EXPECT_EQ(stream.tryNext(), "a");
    EXPECT_EQ(stream.next(1s), "b");
    EXPECT_EQ(stream.tryNext(), std::nullopt);
    EXPECT_EQ(stream.next(1ms), std::nullopt);
}

TEST(StreamTest, NextWaitsForAValueFromAnotherThread) {
    Stream<int> stream;
    // The thread gets a copy of the stream. Copies share their values, so what it yields reaches
    // the `stream` read below.
    std::thread producer([stream] { stream.yield(7); });
    EXPECT_EQ(stream.next(10s), 7);
    producer.join();
}

TEST(StreamTest, ConsumerGetsBufferedThenLiveValuesOneCallEach) {
    Stream<int> stream;
    HeldCalls held;
    std::vector<int> seen;
    stream.yield(1);
    stream.yield(2);
    stream.consume(held.executor(), [&](int value) { seen.push_back(value); });
    stream.yield(3);
    // Two calls for the buffered values and one for the live value. None has run yet.
    EXPECT_EQ(held.calls.size(), 3u);
    EXPECT_TRUE(seen.empty());
    held.runAll();
    EXPECT_THAT(seen, ElementsAre(1, 2, 3));
}

TEST(StreamTest, ConsumerMayYieldIntoItsOwnStream) {
    Stream<int> stream;
    std::vector<int> seen;
    stream.consume([](std::function<void()> call) { call(); },
                   [&](int value) {
                       seen.push_back(value);
                       // Yields from inside the consumer's own call: 1 leads to 2 and 2 to 3,
                       // where it stops. A stream that held a plain lock while calling the
                       // executor would block itself here.
                       if (value < 3) stream.yield(value + 1);
                   });
    stream.yield(1);
    EXPECT_THAT(seen, ElementsAre(1, 2, 3));
}

TEST(StreamTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
    Stream<std::pair<int, int>> stream;
    SerialQueue consumerQueue("consumer");
    // One list per producer, filled on the consumer queue's thread alone, so it needs no lock.
    std::vector<std::vector<int>> seen(4);
    stream.consume(consumerQueue.executor(), [&](std::pair<int, int> value) { seen[value.first].push_back(value.second); });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([stream, p] {
            for (int i = 0; i < 500; ++i) stream.yield({p, i});
        });
    }
    for (auto& producer : producers) producer.join();
    // Comes after the joins: by then each of the 4 × 500 values has been yielded, and the empty
    // task runs behind the last of their calls.
    consumerQueue.sync([] {});
    for (const auto& values : seen) {
        ASSERT_EQ(values.size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(values[i], i);
    }
}

TEST(StreamTest, BoundedStreamKeepsTheNewestValues) {
    // Pulled: the oldest are dropped as new values arrive.
    Stream<int> pulled(StreamBuffering::newest(5));
    // Eight values for five places: 1, 2 and 3 are dropped.
    for (int i = 1; i <= 8; ++i) pulled.yield(i);
    std::vector<int> taken;
    while (auto value = pulled.tryNext()) taken.push_back(*value);
    EXPECT_THAT(taken, ElementsAre(4, 5, 6, 7, 8));

    // Pushed to a consumer that falls behind: it still sees only the newest five, in order.
    Stream<int> pushed(StreamBuffering::newest(5));
    HeldCalls held;
    std::vector<int> seen;
    pushed.yield(1);
    pushed.consume(held.executor(), [&](int value) { seen.push_back(value); });
    // With the buffered 1 this makes nine values before any call runs, so 1 to 4 are dropped and 5
    // to 9 remain.
    for (int i = 2; i <= 9; ++i) pushed.yield(i);
    held.runAll();
    EXPECT_THAT(seen, ElementsAre(5, 6, 7, 8, 9));

    // Once caught up, nothing is dropped.
    pushed.yield(10);
    held.runAll();
    EXPECT_THAT(seen, ElementsAre(5, 6, 7, 8, 9, 10));
}

TEST(StreamTest, RejectsMisuse) {
    // A stream that keeps no values could never deliver one.
    EXPECT_THROW(Stream<int>(StreamBuffering::newest(0)), std::invalid_argument);
    Stream<int> stream;
    stream.consume([](std::function<void()>) {}, [](int) {});
    // A stream takes one consumer, and a second is refused even though the first has received
    // nothing.
    EXPECT_THROW(stream.consume([](std::function<void()>) {}, [](int) {}), std::logic_error);
}

}  // namespace
}  // namespace corvane
