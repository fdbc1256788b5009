/*
 * Runs the radios for systems without Bluetooth support on a fake clock: between start and stop
 * the scanner ticks unsupported once a second, and neither it nor the poller finds a device.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bluetooth/UnsupportedRadios.h"
#include "fakes/FakeScheduler.h"

namespace corvane {

TEST(UnsupportedRadios, ScannerTicksUnsupportedOnceASecondOnlyWhileActive) {
    FakeScheduler scheduler(100);
    UnsupportedLowEnergyScanner scanner(scheduler);
    auto ticks = scanner.ticks();
    scheduler.advance(3);
    EXPECT_EQ(ticks.buffered(), 0u);

    scanner.start();
    scanner.start();  // one timer, not two
    scheduler.advance(2.5);
    // The clock stands at 103 when the scanner starts, so 2.5 s bring ticks at 104 and 105; the
    // next would be due at 106.
    ASSERT_EQ(ticks.buffered(), 2u);
    EXPECT_EQ(*ticks.tryNext(), (BluetoothTick{104, BluetoothAvailability::unsupported, {}}));
    EXPECT_EQ(ticks.tryNext()->time, 105);

    scanner.stop();
    scheduler.advance(5);
    EXPECT_EQ(ticks.buffered(), 0u);
}

TEST(UnsupportedRadios, StreamKeepsTheNewestFiveTicks) {
    FakeScheduler scheduler(0);
    UnsupportedLowEnergyScanner scanner(scheduler);
    scanner.start();
    scheduler.advance(8);
    auto ticks = scanner.ticks();
    ASSERT_EQ(ticks.buffered(), 5u);
    // Ticks 1 to 8 were made before anyone read them. The buffer holds five, so 1 to 3 were
    // dropped and 4 is the oldest left.
    EXPECT_EQ(ticks.tryNext()->time, 4);
}

TEST(UnsupportedRadios, NoConnectedPeripheralsAndNoClassicDevices) {
    FakeScheduler scheduler;
    UnsupportedLowEnergyScanner scanner(scheduler);
    std::vector<std::vector<LowEnergyScanner::ConnectedPeripheral>> answers;
    scanner.systemConnectedDevices([&](auto list) { answers.push_back(list); });
    EXPECT_TRUE(answers.empty());  // never within the call
    scheduler.runPending();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].empty());

    UnsupportedClassicPoller poller;
    EXPECT_TRUE(poller.poll(10).empty());
}

}  // namespace corvane
