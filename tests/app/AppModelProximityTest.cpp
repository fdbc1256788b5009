/*
 * Drives the model with proximity changes of a paired device and checks camera status, rest lock,
 * shield and the device being followed. Changes come in through proximity.report or directly
 * through probe().proximityChanged, and the results are read from the model, the overlay and the
 * store. Preferences have to be stored before the model is made, because it starts from what it
 * finds there. Posted work runs only when the scheduler is told to run, so a check made before
 * runPending sees what the call itself did.
 */
#include "AppModelHarness.h"

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Mode = Preferences::DetectionMode;
using Scan = Proximity::ScanReason;

// Each call draws a new random id, so a test that compares devices has to keep the copy it stored
// instead of calling this again.
PairedDevice phone() { return PairedDevice{Uuid::random(), "Phone", "le:1", {}, DeviceCategory::phone, {}}; }

class ProximityWiring : public ModelHarness {
  public:
    // Can be called several times in one test. The old model goes first and the stored values
    // after it, so the new model starts from these preferences alone and nothing of an earlier
    // round carries over.
    void watchingWith(Mode mode) {
        model.reset();
        store.values.clear();
        Preferences preferences;
        preferences.detectionMode = mode;
        preferences.pairedDevice = phone();
        storePreferences(preferences);
        watching();
        ownerFrame(0);
    }
    // The reason matters as much as the lock: a shield that came on for absent would cover the
    // screens too, but would fail here.
    void expectLockedForTheDevice() {
        EXPECT_TRUE(model->isRestLocked());
        EXPECT_EQ(model->shieldState(), (ShieldState{true, ShieldReason::deviceAway, false}));
        EXPECT_TRUE(overlay.visible);
    }
};

// Before and after are compared instead of fixed values, because the set-ups end in different
// states: the shield switched off leaves the status off, the system pause leaves it paused.
TEST_F(ProximityWiring, ChangesThatAreIgnored) {
    struct Case {
        const char* name;
        std::function<void(ProximityWiring&)> setUp;
        ProximityState state;
    };
    const std::vector<Case> cases = {
        {"shield off", [](ProximityWiring& t) { t.model->setEnabled(false); }, ProximityState::away},
        {"camera mode", [](ProximityWiring& t) {
             t.model->updatePreferences([](Preferences& p) { p.detectionMode = Mode::camera; });
         }, ProximityState::away},
        {"system pause", [](ProximityWiring& t) { t.systemEvents.deliver(SystemEvent::screenIsLocked); },
         ProximityState::away},
        {"unknown", [](ProximityWiring&) {}, ProximityState::unknown},
        {"near while watching", [](ProximityWiring&) {}, ProximityState::near},
        {"calibrating", [](ProximityWiring& t) { t.model->calibrate(); }, ProximityState::away},
        {"enrolling", [](ProximityWiring& t) { t.model->startFaceEnrolment(); }, ProximityState::away},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watchingWith(Mode::cameraAndBluetooth);
        c.setUp(*this);
        // Taken after the set-up, so what the set-up itself changes is not blamed on the proximity
        // change.
        const Status before = status();
        const ShieldState shown = model->shieldState();
        // Skips proximity.report, so the case does not depend on whether the device is still
        // followed after the set-up.
        probe().proximityChanged(c.state);
        // An ignored change must not have posted anything either; a delayed rest or lock would
        // come out here.
        scheduler.runPending();
        EXPECT_EQ(status(), before);
        EXPECT_EQ(model->shieldState(), shown);
        EXPECT_FALSE(model->isRestLocked());
    }
}

// The away report must be dropped, not held until the calibration is over. A held one would lock
// during the five seconds of pictures that follow the new start.
TEST_F(ProximityWiring, AwayDuringACalibrationIsNotReplayedAfterIt) {
    watchingWith(Mode::cameraAndBluetooth);
    model->calibrate();
    proximity.report(ProximityState::away);
    model->endCalibration();
    model->startDetection();
    advanceWithPictures(5);
    EXPECT_EQ(status(), Status::watching());
    EXPECT_FALSE(model->isRestLocked());
    EXPECT_FALSE(model->shieldState().isShielded);
}

TEST_F(ProximityWiring, AwayWhileWatchingRestsLocksAndShieldsForTheDevice) {
    watchingWith(Mode::cameraAndBluetooth);
    // The scheduler is not run after this, so rest, lock and shield all have to be in place when
    // the report returns.
    proximity.report(ProximityState::away);
    EXPECT_EQ(status(), Status::resting());
    expectLockedForTheDevice();
}

// The lock does not depend on a watching camera. In both states tried here the status stays what
// it was while lock and shield come on.
TEST_F(ProximityWiring, AwayWithoutAWatchingCameraLocksWithoutResting) {
    watchingWith(Mode::cameraAndBluetooth);
    pausedForNoFace();
    EXPECT_TRUE(proximity.followed) << "the pause for no face keeps following";
    proximity.report(ProximityState::away);
    EXPECT_EQ(status(), Status::paused(AppModel::PauseReason::noFaceSeen));
    expectLockedForTheDevice();

    // Still starting.
    watchingWith(Mode::cameraAndBluetooth);
    model->setEnabled(false);
    // Off and on again asks for a new camera start, and nothing calls finishStart, so the status
    // stays at starting even after the queue has run.
    model->setEnabled(true);
    scheduler.runPending();
    ASSERT_EQ(status(), Status::starting());
    proximity.report(ProximityState::away);
    EXPECT_EQ(status(), Status::starting());
    expectLockedForTheDevice();
}

// The status stays off although the model is enabled, because this mode has no use for the camera.
// Lock and shield then rest on the device alone.
TEST_F(ProximityWiring, BluetoothOnlyLocksOnAwayAndNearChangesNothing) {
    Preferences preferences;
    preferences.detectionMode = Mode::bluetooth;
    preferences.pairedDevice = phone();
    storePreferences(preferences);
    make();
    model->setEnabled(true);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::off());
    EXPECT_EQ(proximity.followed, preferences.pairedDevice);

    proximity.report(ProximityState::away);
    EXPECT_EQ(status(), Status::off());
    expectLockedForTheDevice();
    EXPECT_EQ(model->statusText(), "Locked: Phone moved away");

    // A returning device has no resting camera to wake here, and it does not lift the lock by
    // itself.
    proximity.report(ProximityState::near);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::off());
    expectLockedForTheDevice();
}

// Near restarts the camera but proves nothing about who is there. On the way from resting to
// watching the shield's reason turns from deviceAway to absent, and the engine holds absent as
// active, so the cover continues under the engine.
TEST_F(ProximityWiring, NearWakesARestWithTheShieldKeptAndTheLockOn) {
    watchingWith(Mode::cameraAndBluetooth);
    proximity.report(ProximityState::away);
    ASSERT_EQ(status(), Status::resting());
    proximity.report(ProximityState::near);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::starting());
    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
    EXPECT_TRUE(model->isRestLocked());
    EXPECT_EQ(model->shieldState(), (ShieldState{true, ShieldReason::absent, false}));
    EXPECT_TRUE(probe().engine()->active.count(ShieldReason::absent));
}

// One model goes through a whole pairing, and each step builds on the record left by the one
// before, so the order cannot be changed freely.
TEST_F(ProximityWiring, AddingRemovingAndUpdatingThePairedDevice) {
    Preferences preferences;
    preferences.detectionMode = Mode::bluetooth;
    storePreferences(preferences);
    make();
    model->setEnabled(true);
    EXPECT_FALSE(proximity.followed);

    BluetoothDevice heard;
    heard.id = "le:AAAA";
    heard.name = "Ada’s Phone";
    heard.companyID = 0x004C;
    heard.serviceUUIDs = {"180D"};
    heard.beacon = "beacon";
    model->addDevice(heard);
    ASSERT_TRUE(model->preferences().pairedDevice);
    // A copy, since the later steps still compare with it after the preferences have moved on.
    const PairedDevice added = *model->preferences().pairedDevice;
    EXPECT_EQ(added.name, heard.displayName());
    EXPECT_EQ(added.radioID, "le:AAAA");
    EXPECT_EQ(added.signature, (DeviceSignature{"Ada’s Phone", 0x004C, {"180D"}, "beacon"}));
    EXPECT_EQ(added.category, heard.category());
    EXPECT_FALSE(added.desk);
    EXPECT_EQ(loadPreferences(store).pairedDevice, added) << "saved at once";
    EXPECT_EQ(proximity.followed, added);

    // The same radio: nothing changes, not even the name.
    BluetoothDevice renamed = heard;
    renamed.name = "Other";
    // Counting writes catches a save of identical data, which comparing the records would miss.
    const int writes = store.writeCount;
    model->addDevice(renamed);
    EXPECT_EQ(model->preferences().pairedDevice, added);
    EXPECT_EQ(store.writeCount, writes);

    // Re-found under a new radio identifier: stored, and following gets the new record.
    PairedDevice moved = added;
    moved.radioID = "le:BBBB";
    // Gives the record a desk measurement, so the replacement further down has something to lose.
    moved.desk = DeskMeasurement{-55, SignalQuality::regular};
    proximity.onDeviceChanged(moved);
    EXPECT_EQ(model->preferences().pairedDevice, moved);
    EXPECT_EQ(loadPreferences(store).pairedDevice, moved);
    EXPECT_EQ(proximity.followed, moved);
    EXPECT_EQ(proximity.settings->desk, moved.desk);

    // A report for another device is ignored.
    PairedDevice stranger = moved;
    // The new radio identifier above was accepted because the id was still that of the paired
    // device. Here the id differs as well, and the stored record stays.
    stranger.id = Uuid::random();
    stranger.radioID = "le:CCCC";
    proximity.onDeviceChanged(stranger);
    EXPECT_EQ(model->preferences().pairedDevice, moved);

    // Another device replaces the paired one under a new id, without the old desk measurement.
    BluetoothDevice watch;
    watch.id = "classic:00:11:22:33:44:55";
    watch.name = "Watch";
    model->addDevice(watch);
    ASSERT_TRUE(model->preferences().pairedDevice);
    EXPECT_NE(model->preferences().pairedDevice->id, added.id);
    EXPECT_FALSE(model->preferences().pairedDevice->desk);
    EXPECT_TRUE(proximity.settings->isConnectionOnly);

    model->removeDevice();
    EXPECT_FALSE(model->preferences().pairedDevice);
    EXPECT_FALSE(loadPreferences(store).pairedDevice);
    EXPECT_FALSE(proximity.followed);
}

// A scan for the settings needs an open window and a Bluetooth mode at once. The mode is changed
// while the window stays open, so the scan has to start without the window being shown again.
TEST_F(ProximityWiring, TheSettingsWindowScansOnlyWhileOpenInABluetoothMode) {
    Preferences preferences;
    preferences.pairedDevice = phone();
    storePreferences(preferences);
    make();
    model->setEnabled(true);

    model->showSettings();
    ASSERT_TRUE(windows.settings);
    EXPECT_FALSE(proximity.scanReasons.count(Scan::settings)) << "camera mode uses no Bluetooth";

    model->updatePreferences([](Preferences& p) { p.detectionMode = Mode::cameraAndBluetooth; });
    EXPECT_TRUE(proximity.scanReasons.count(Scan::settings));
    EXPECT_TRUE(proximity.followed);

    windows.settings->close();
    EXPECT_FALSE(proximity.scanReasons.count(Scan::settings));
    EXPECT_TRUE(proximity.followed) << "following goes on";

    model->showSettings(AppModel::SettingsPage::sensitivity);
    // The closed window is shown again instead of a second one being made: two shows, one window.
    EXPECT_EQ(windows.settings->shows, 2);
    EXPECT_EQ(windows.made, 1);
    EXPECT_EQ(model->requestedSettingsPage(), AppModel::SettingsPage::sensitivity);
    EXPECT_TRUE(proximity.scanReasons.count(Scan::settings));
}

// The request is dropped, not kept for later: no window is made and no page is remembered that
// could open after the unlock.
TEST_F(ProximityWiring, TheSettingsStayClosedWhileLocked) {
    watchingWith(Mode::cameraAndBluetooth);
    proximity.report(ProximityState::away);
    ASSERT_TRUE(model->isRestLocked());
    model->showSettings(AppModel::SettingsPage::main);
    EXPECT_EQ(windows.settings, nullptr);
    EXPECT_FALSE(model->requestedSettingsPage());
}

}  // namespace
}  // namespace corvane
