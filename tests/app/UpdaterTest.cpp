/*
 * Drives Updater with a controller that only counts calls, a fake settings store and a lock state
 * the test can switch. The controller is made on first use, by a factory that is handed the
 * updater as its delegate. A relaunch asked for while locked is kept until someone takes it.
 */
#include <gtest/gtest.h>

#include "app/Updater.h"
#include "fakes/FakeKeyValueStore.h"

namespace corvane {
namespace {

struct CountingController final : UpdaterController {
    void start() override { ++starts; }
    void checkForUpdates() override { ++checks; }
    int starts = 0;
    int checks = 0;
};

struct UpdaterTest : ::testing::Test {
    // The lambdas refer to the fixture, so changing locked later affects an updater already made.
    // The raw controller pointer is valid only while the updater that owns the controller lives.
    Updater make() {
        return Updater([this] { return locked; }, store, [this](UpdaterDelegate& d) {
            ++made;
            delegate = &d;
            auto c = std::make_unique<CountingController>();
            controller = c.get();
            return c;
        });
    }
    FakeKeyValueStore store;
    bool locked = false;
    int made = 0;
    UpdaterDelegate* delegate = nullptr;
    CountingController* controller = nullptr;
};

TEST_F(UpdaterTest, MakingItStartsNothingAndTheControllerIsMadeOnce) {
    Updater updater = make();
    EXPECT_EQ(made, 0);
    updater.controller();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(controller->starts, 0);
    EXPECT_EQ(delegate, &updater);
    updater.start();
    updater.checkForUpdates();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(controller->starts, 1);
    EXPECT_EQ(controller->checks, 1);
}

TEST_F(UpdaterTest, TheFeedAddressComesFromTheUserSettingsWhenSet) {
    Updater updater = make();
    EXPECT_EQ(updater.feedURLString(), std::nullopt);
    store.setString("CorvaneFeedURL", "https://mirror.example/feed.json");
    EXPECT_EQ(updater.feedURLString(), "https://mirror.example/feed.json");
}

TEST_F(UpdaterTest, ARelaunchIsHeldOnlyWhileLockedAndTheLaterOneWins) {
    Updater updater = make();
    std::vector<int> ran;
    // False tells the caller to relaunch at once; the callback is neither run nor kept.
    EXPECT_FALSE(updater.shouldPostponeRelaunch([&] { ran.push_back(0); }));
    EXPECT_FALSE(updater.postponedRelaunch) << "not locked: nothing kept";

    locked = true;
    EXPECT_TRUE(updater.shouldPostponeRelaunch([&] { ran.push_back(1); }));
    EXPECT_TRUE(updater.shouldPostponeRelaunch([&] { ran.push_back(2); }));
    // Taking hands over the callback without running it, so ran stays empty until the call below.
    auto relaunch = updater.takePostponedRelaunch();
    ASSERT_TRUE(relaunch);
    relaunch();
    EXPECT_EQ(ran, std::vector<int>{2});
    EXPECT_FALSE(updater.takePostponedRelaunch()) << "handed on once";
}

}  // namespace
}  // namespace corvane
