/*
 * Checks QtScheduler and RusageCpuClock against a live Qt event loop and real clocks. Scheduling
 * only queues work; it runs once waitUntil() or processEvents() turns the loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/QtScheduler.h"
#include "platform/RusageCpuClock.h"
#include "TestSupport.h"

namespace corvane {
namespace {

TEST(QtScheduler, RunsPostedCallsInOrderAndTimersOnlyWhenNotCancelled) {
    QtScheduler scheduler;
    std::vector<std::string> log;
    scheduler.post([&] { log.push_back("first"); });
    scheduler.post([&] { log.push_back("second"); });
    // Due earlier than the timer that is kept, so a cancel that failed would show in the log by
    // the time the wait ends.
    auto cancelled = scheduler.after(0.001, [&] { log.push_back("cancelled"); });
    auto kept = scheduler.after(0.02, [&] { log.push_back("timer"); });
    cancelled.cancel();
    EXPECT_TRUE(log.empty());  // nothing runs inside the call that schedules it

    ASSERT_TRUE(test::waitUntil([&] { return !kept.isPending(); }));
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "timer"}));
}

TEST(QtScheduler, ClocksAreMonotonicUptimeAndUnixTime) {
    QtScheduler scheduler;
    const double a = scheduler.uptime();
    const double b = scheduler.uptime();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
    EXPECT_NEAR(scheduler.now(), static_cast<double>(std::time(nullptr)), 5.0);
}

TEST(QtScheduler, DroppingTheSchedulerDropsItsTimers) {
    bool ran = false;
    {
        QtScheduler scheduler;
        scheduler.after(0, [&] { ran = true; });
    }
    // The timer was due at once, but the loop first turns here, after the scheduler is gone.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(RusageCpuClock, CountsTheProcessesWork) {
    RusageCpuClock clock;
    const double before = clock.processCPUTime();
    // Volatile keeps the compiler from removing the loop, whose work is repeated until the
    // measured CPU time rises.
    volatile double sink = 0;
    ASSERT_TRUE(test::waitUntil([&] {
        for (int i = 0; i < 1'000'000; ++i) sink = sink + i * 0.5;
        return clock.processCPUTime() > before;
    }));
}

}  // namespace
}  // namespace corvane
