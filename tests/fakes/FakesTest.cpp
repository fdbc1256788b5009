/*
 * Checks the fakes that other tests lean on: the hand-driven clock must run timers in due order
 * and at their due time, timer handles must bear repeated, late and empty cancels, and the hot key
 * factory must number its keys, refuse taken combinations and forget destroyed keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/FakeCpuClock.h"
#include "fakes/FakeHotKey.h"
#include "fakes/FakeIdleSource.h"
#include "fakes/FakeLaunchAtLogin.h"
#include "fakes/FakeOwnerAuthenticator.h"
#include "fakes/FakeScheduler.h"
#include "fakes/FakeSystemEvents.h"

namespace corvane {
namespace {

TEST(FakeScheduler, RunsTimersInTimeOrderAtTheirOwnTime) {
    FakeScheduler scheduler(100.0, 5000.0);
    std::vector<std::string> log;
    scheduler.after(2.0, [&] { log.push_back("b@" + std::to_string(int(scheduler.uptime()))); });
    scheduler.after(1.0, [&] {
        log.push_back("a@" + std::to_string(int(scheduler.uptime())));
        scheduler.post([&] { log.push_back("posted"); });
        scheduler.after(0.5, [&] { log.push_back("nested"); });
    });
    scheduler.after(2.0, [&] { log.push_back("c"); });

    // Uptime starts at 100, so a falls due at 101 and its nested timer at 101.5. Both lie within
    // the advance to 101.9, and the posted task runs between them.
    scheduler.advance(1.9);
    EXPECT_EQ(log, (std::vector<std::string>{"a@101", "posted", "nested"}));
    // b and c share the due time 102 and run in the order in which they were scheduled.
    scheduler.advance(0.1);
    EXPECT_EQ(log, (std::vector<std::string>{"a@101", "posted", "nested", "b@102", "c"}));
    EXPECT_DOUBLE_EQ(scheduler.uptime(), 102.0);
    EXPECT_DOUBLE_EQ(scheduler.now(), 5002.0);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST(FakeScheduler, CancelledTimerNeverRunsAndLateCancelIsHarmless) {
    FakeScheduler scheduler;
    int runs = 0;
    auto cancelled = scheduler.after(1.0, [&] { ++runs; });
    auto kept = scheduler.after(1.0, [&] { ++runs; });
    EXPECT_TRUE(cancelled.isPending());
    cancelled.cancel();
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isPending());
    EXPECT_TRUE(cancelled.isCancelled());
    scheduler.advance(5.0);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(kept.isPending());
    kept.cancel();
    // A timer that has already run stays run: the late cancel does not mark it as cancelled.
    EXPECT_FALSE(kept.isCancelled());
    Scheduler::Handle empty;
    empty.cancel();
    EXPECT_FALSE(empty.isPending());

    Scheduler::Handle orphan;
    {
        FakeScheduler gone;
        orphan = gone.after(1.0, [] {});
    }
    orphan.cancel();  // the scheduler is gone: harmless
}

TEST(FakeHotKey, NumbersPressesAndTakenCombinations) {
    FakeHotKeyFactory system;
    int escapes = 0;
    auto escape = system.make(carbon::kVK_Escape, 0, [&] { ++escapes; });
    auto toggle = system.make(35, carbon::cmdKey | carbon::shiftKey, [] {});
    EXPECT_EQ(escape->id(), 1u);
    EXPECT_EQ(toggle->id(), 2u);

    // The combination is taken after toggle was made, so the refusal comes from registering, not
    // from making the key.
    system.takenByOthers.insert({35, carbon::cmdKey | carbon::shiftKey});
    EXPECT_FALSE(toggle->registerHotKey());
    EXPECT_FALSE(toggle->isRegistered());

    EXPECT_TRUE(escape->registerHotKey());
    EXPECT_TRUE(system.press(carbon::kVK_Escape, 0));
    escape.reset();  // destroying unregisters
    EXPECT_FALSE(system.press(carbon::kVK_Escape, 0));
    EXPECT_EQ(escapes, 1);
}

}  // namespace
}  // namespace corvane
