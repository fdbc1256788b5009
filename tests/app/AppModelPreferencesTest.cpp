/*
 * Checks that a changed preference is saved and touches only the parts that depend on it: the
 * overlay, the engine, the hot key, the followed device or the camera. Tests record a counter, an
 * address or an id, make one change and compare, so that work done without need shows up as well
 * as work left out. Rebuilding the engine is recognised by its skipNextFrame mark, which is why
 * many tests first feed a few frames to clear it. The drifted pose takes part too: it lives in the
 * engine and has to reach the model and the store when preferences change.
 */
#include "AppModelHarness.h"

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Mode = Preferences::DetectionMode;

class PreferenceChanges : public ModelHarness {
  public:
    // Watching, with an engine that has seen a few frames (no longer fresh).
    void watchingWithSeasonedEngine() {
        watching();
        ownerFrame(0);
        ownerFrame(0.5);
        // The precondition for engineRebuilt: with the mark still set, an old engine would look
        // like a new one.
        ASSERT_FALSE(probe().engine()->skipNextFrame);
    }
    // Only meaningful after watchingWithSeasonedEngine and before further frames, which would
    // clear the mark again.
    bool engineRebuilt() { return probe().engine() && probe().engine()->skipNextFrame; }
};

TEST_F(PreferenceChanges, EqualPreferencesSaveAndApplyNothing) {
    watchingWithSeasonedEngine();
    const int writes = store.writeCount;
    const int registers = hotKeys.registerCalls;
    // Written straight into the fake, behind the model's back. Applying the preferences would put
    // the stored dimming back over it.
    overlay.dimming = -1;
    // Both ways of changing preferences are tried, the whole value and the edit that changes
    // nothing.
    model->setPreferences(model->preferences());
    model->updatePreferences([](Preferences&) {});
    EXPECT_EQ(store.writeCount, writes);
    EXPECT_EQ(hotKeys.registerCalls, registers);
    EXPECT_EQ(overlay.dimming, -1) << "nothing was applied";
    EXPECT_FALSE(engineRebuilt());
}

TEST_F(PreferenceChanges, DimmingOnlyStoresTheDriftedPoseAndKeepsEngineAndHotKey) {
    watchingWithSeasonedEngine();
    const HotKey* hotKey = probe().toggleHotKey();
    Calibration drifted = neutralPose();
    drifted.yaw = 4;
    // The drift exists only in the engine at this point; the model and the store still hold the
    // neutral pose.
    probe().engine()->calibration = drifted;

    model->updatePreferences([](Preferences& p) { p.dimming = 0.3; });

    EXPECT_EQ(loadPreferences(store).dimming, 0.3);
    EXPECT_EQ(overlay.dimming, 0.3);
    // The pose is taken over from the engine on a preference change, even one that has nothing to
    // do with the engine.
    EXPECT_EQ(model->calibration(), drifted);
    EXPECT_EQ(loadCalibration(store), drifted);
    EXPECT_FALSE(engineRebuilt());
    // The same address as before, so the hot key was left in place and not registered again.
    EXPECT_EQ(probe().toggleHotKey(), hotKey);
    EXPECT_TRUE(hotKeys.isRegistered(35, Shortcut::control | Shortcut::option));
}

TEST_F(PreferenceChanges, ALookAwayChangeRebuildsTheEngineFromTheUpdatedPoseAndShowsNothingYet) {
    watchingWithSeasonedEngine();
    Calibration drifted = neutralPose();
    drifted.pitch = -3;
    probe().engine()->calibration = drifted;
    // A shield that is already up, to show that swapping the engine does not uncover the screen by
    // itself.
    probe().setShieldState({true, ShieldReason::lookAway, false});

    model->updatePreferences([](Preferences& p) { p.lookAwayDelay = 1.2; });

    ASSERT_TRUE(engineRebuilt());
    EXPECT_EQ(probe().engine()->settings.lookAwayDelay, 1.2);
    // The new engine must start from the drifted pose. Building it from the old stored calibration
    // would lose pitch -3 and judge the owner against the wrong position.
    EXPECT_EQ(probe().engine()->calibration, drifted);
    EXPECT_EQ(model->shieldState(), (ShieldState{true, ShieldReason::lookAway, false}))
        << "the new engine answers at its next evaluated frame";
}

TEST_F(PreferenceChanges, ShieldSettingsWithoutAnEngineBuildNone) {
    storeCalibration();
    make();
    // The camera was never switched on, so there is no engine to rebuild, and the change must not
    // create one on its own.
    model->updatePreferences([](Preferences& p) { p.absentDelay = 3; });
    EXPECT_FALSE(probe().engine());
}

TEST_F(PreferenceChanges, AStoppedCameraIsNotRestartedByAModeChange) {
    watching();
    systemEvents.deliver(SystemEvent::screenIsLocked);
    const int starts = camera().startCalls;
    // Both modes use the camera, but the lock still holds it back; a mode change may not end a
    // pause.
    model->updatePreferences([](Preferences& p) { p.detectionMode = Mode::cameraAndBluetooth; });
    scheduler.runPending();
    EXPECT_EQ(status(), Status::paused(AppModel::PauseReason::screenLocked));
    EXPECT_EQ(camera().startCalls, starts);
}

TEST_F(PreferenceChanges, CameraAndCameraWithBluetoothOnlyChangeFollowing) {
    Preferences preferences;
    preferences.pairedDevice = PairedDevice{Uuid::random(), "Phone", "le:1", {}, DeviceCategory::phone, {}};
    storePreferences(preferences);
    watching();
    // A device is paired, but the default mode does not use it.
    EXPECT_FALSE(proximity.followed);

    const int starts = camera().startCalls;
    model->updatePreferences([](Preferences& p) { p.detectionMode = Mode::cameraAndBluetooth; });
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
    EXPECT_EQ(proximity.followed, preferences.pairedDevice);
    EXPECT_EQ(proximity.settings, model->preferences().proximitySettings());

    model->updatePreferences([](Preferences& p) { p.detectionMode = Mode::camera; });
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
    EXPECT_FALSE(proximity.followed);
    // Following went on and off while the same camera session kept running.
    EXPECT_EQ(camera().startCalls, starts);
}

TEST_F(PreferenceChanges, EveryShortcutChangeRegistersANewHotKeyAfterTheOldOneIsGone) {
    make();
    const HotKey* first = probe().toggleHotKey();
    ASSERT_TRUE(first);
    // Copied now, because the change below destroys the hot key that first points to.
    const std::uint32_t firstID = first->id();

    // Same combination, other key text: still a change. Registering before unregistering would
    // find the combination taken.
    model->updatePreferences([](Preferences& p) { p.toggleShortcut->key = "p"; });
    ASSERT_TRUE(probe().toggleHotKey());
    const std::uint32_t secondID = probe().toggleHotKey()->id();
    EXPECT_NE(secondID, firstID);
    EXPECT_TRUE(model->isToggleShortcutActive());
    EXPECT_TRUE(hotKeys.isRegistered(35, Shortcut::control | Shortcut::option));

    model->updatePreferences([](Preferences& p) { p.toggleShortcut = Shortcut{31, Shortcut::command, "O"}; });
    EXPECT_FALSE(hotKeys.isRegistered(35, Shortcut::control | Shortcut::option));
    EXPECT_TRUE(hotKeys.isRegistered(31, Shortcut::command));
    EXPECT_NE(probe().toggleHotKey()->id(), secondID);

    // A refused shortcut is not retried by other changes.
    hotKeys.takenByOthers.insert({12, Shortcut::command});
    model->updatePreferences([](Preferences& p) { p.toggleShortcut = Shortcut{12, Shortcut::command, "Q"}; });
    EXPECT_FALSE(model->isToggleShortcutActive());
    // Counted after the refusal, so another attempt with the taken combination would show as an
    // extra call.
    const int registers = hotKeys.registerCalls;
    model->updatePreferences([](Preferences& p) { p.dimming = 0.1; });
    EXPECT_EQ(hotKeys.registerCalls, registers);
    EXPECT_FALSE(model->isToggleShortcutActive());
}

TEST_F(PreferenceChanges, ReactionSwitchesNotifyOnlyWhenTheyChange) {
    make();
    int notified = 0;
    QObject::connect(model.get(), &AppModel::reactionsEnabledChanged, [&] { ++notified; });
    QObject::connect(model.get(), &AppModel::gesturesEnabledChanged, [&] { ++notified; });
    // Nothing has changed since the model was made, so neither signal may fire.
    model->refreshReactions();
    EXPECT_EQ(notified, 0);
    reactions.gestures = true;
    model->refreshReactions();
    // One of the two switches changed, so one signal is expected and not both.
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(model->gesturesEnabled());
    EXPECT_FALSE(model->reactionsEnabled());
}

}  // namespace
}  // namespace corvane
