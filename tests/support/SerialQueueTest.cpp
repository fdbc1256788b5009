/*
 * Checks that a SerialQueue runs its tasks one at a time on a thread of its own, in order, and
 * what becomes of them when the queue goes away. Tasks note their progress in a Log, a local
 * variable or a promise. The tests then wait with sync() or a future before they read the result.
 * That wait puts the reads after the tasks' writes, so plain variables such as `ran` need no lock.
 */
#include "support/SerialQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Collects what tasks record, from whichever thread they run on.
struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so the caller can go through it while tasks still add
    // entries.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnNamedThread) {
    SerialQueue queue("Corvane.camera.video");
    Log log;
    std::string threadName;
    bool currentInside = false;
    // `i` is captured by value, since the loop has moved on by the time a task runs.
    for (int i = 0; i < 100; ++i) queue.async([&, i] { log.add(std::to_string(i)); });
    queue.sync([&] {
        // Linux limits a thread name to 15 characters and the closing zero. "Corvane.camera.video"
        // has 20, so the queue names its thread without the "Corvane." in front, which leaves 12.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
        currentInside = queue.isCurrent();
    });

    auto entries = log.snapshot();
    ASSERT_EQ(entries.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(entries[i], std::to_string(i));
    EXPECT_EQ(threadName, "camera.video");
    EXPECT_TRUE(currentInside);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, SyncRethrowsAndRunsInPlaceFromItsOwnTask) {
    SerialQueue queue("q");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);

    std::vector<int> order;
    queue.sync([&] {
        order.push_back(1);
        queue.sync([&] { order.push_back(2); });  // would wait for itself if it queued
        order.push_back(3);
    });
    EXPECT_THAT(order, ElementsAre(1, 2, 3));
}

TEST(SerialQueueTest, KeepsRunningAfterATaskThrows) {
    SerialQueue queue("q");
    // No caller waits for this task, so the queue itself has to catch the exception: one that left
    // the thread's function would end the whole process. The sync() below shows that the thread
    // still takes work.
    queue.async([] { throw std::runtime_error("boom"); });
    bool ran = false;
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SerialQueueTest, DelayedTasksRunByDeadline) {
    SerialQueue queue("q");
    Log log;
    std::promise<void> done;
    // Posted first but due last. It logs before it fulfils the promise, so all four entries are
    // there once the wait below ends.
    queue.after(30ms, [&] {
        log.add("late");
        done.set_value();
    });
    queue.after(10ms, [&] { log.add("early 1"); });
    queue.after(10ms, [&] { log.add("early 2"); });
    queue.async([&] { log.add("now"); });

    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_THAT(log.snapshot(), ElementsAre("now", "early 1", "early 2", "late"));
}

TEST(SerialQueueTest, DestructionRunsQueuedTasksAndDropsDelayedOnes) {
    Log log;
    Executor executor;
    {
        SerialQueue queue("q");
        executor = queue.executor();
        std::promise<void> release;
        auto gate = release.get_future().share();
        // Holds the queue's thread until everything else is posted. The task has its own copy of
        // the shared future, which stays valid after `release` and `gate` are destroyed, as they
        // are before the queue.
        queue.async([gate] { gate.wait(); });
        for (int i = 0; i < 3; ++i) executor([&, i] { log.add(std::to_string(i)); });
        queue.after(1h, [&] { log.add("never"); });
        release.set_value();
    }
    EXPECT_THAT(log.snapshot(), ElementsAre("0", "1", "2"));
    executor([&] { log.add("after the queue is gone"); });
    // The executor may outlive its queue: a call made then is dropped, so the count stays at 3.
    EXPECT_EQ(log.snapshot().size(), 3u);
}

TEST(SerialQueueTest, DestructionWhileWaitingForADelayedTaskLeavesNothingDangling) {
    // The thread is mostly waiting for the delayed deadline when the destructor drops it; the
    // sanitizer build sees any read of the dropped deadline.
    for (int i = 0; i < 50; ++i) {
        bool ran = false;
        {
            SerialQueue queue("q");
            queue.after(1h, [&] { ran = true; });
            // Returns once the thread has run a task, so it is up and has just the delayed one
            // left to wait for.
            queue.sync([] {});
        }
        EXPECT_FALSE(ran);
    }
}

TEST(SerialQueueTest, ATaskMayReleaseItsOwnQueue) {
    auto queue = std::make_unique<SerialQueue>("q");
    std::promise<void> done;
    // The destructor runs on the queue's own thread here, so it cannot wait for that thread to
    // end. The running task must also outlive the queue, as it still uses `done` after the reset.
    queue->async([&] {
        queue.reset();
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(queue, nullptr);
}

}  // namespace
}  // namespace corvane
