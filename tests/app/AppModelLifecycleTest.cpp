/*
 * Checks how the model starts up, switches its camera on and off, pauses for system events and
 * applies changed preferences. Most tests make a model, change the switch, a preference or a
 * system state, run the posted work and then compare the status with the fakes' counters. The
 * order matters throughout: a camera start is asked for in one task and finished in a later one,
 * and many cases place an interruption between the two. Stops take effect within the call that
 * causes them, so they are often checked without running the scheduler.
 */
#include "AppModelHarness.h"

#include <QMetaProperty>
#include <QVariant>

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Pause = AppModel::PauseReason;

// ----- Start-up -------------------------------------------------------------------------------

class StartUp : public ModelHarness {};

// Nothing is run on the scheduler here, so all of this must already hold when the constructor
// returns.
TEST_F(StartUp, FreshModelHasItsDefaultsAndWiresEveryPort) {
    make();
    EXPECT_EQ(status(), Status::off());
    EXPECT_FALSE(model->isEnabled());
    EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
    EXPECT_EQ(model->frameSize(), (Size{640, 480}));
    EXPECT_TRUE(model->isToggleShortcutActive());
    EXPECT_FALSE(model->calibration());
    EXPECT_EQ(camera().initialFrameRate, 8);
    EXPECT_EQ(camera().startCalls, 0);
    EXPECT_TRUE(systemEvents.isObserved());
    EXPECT_TRUE(overlay.onEscape);
    EXPECT_TRUE(proximity.onStateChange && proximity.onDeviceChanged && proximity.isOwnerPresent);
    EXPECT_EQ(overlay.blurScale, 1.0);
    EXPECT_EQ(overlay.dimming, 0.0);
    // Key 35 with control and option is the default toggle shortcut; later tests rely on the same
    // combination.
    EXPECT_TRUE(hotKeys.isRegistered(35, Shortcut::control | Shortcut::option));
    EXPECT_FALSE(overlay.visible);
}

TEST_F(StartUp, UpdaterStartsBeforeTheNotchAndTheNotchBeforeTheSwitchIsRestored) {
    storeCalibration();
    store.setBool(storedKey::isEnabled, true);
    // Starts as true so that the check below also fails when the callback is never called.
    bool enabledWhenNotchMade = true;
    notches.onMake = [&](AppModel& m) { enabledWhenNotchMade = m.isEnabled(); };
    make();
    ASSERT_TRUE(updates.updates);
    EXPECT_EQ(updates.updates->starts, 1);
    // Construction starts the updater but only posts the rest: the notch and the stored switch
    // wait for the first runPending.
    EXPECT_EQ(notches.made, 0);
    EXPECT_FALSE(model->isEnabled());

    scheduler.runPending();
    EXPECT_EQ(notches.made, 1);
    EXPECT_TRUE(notches.notch->usesNotch());
    EXPECT_FALSE(enabledWhenNotchMade);
    EXPECT_TRUE(model->isEnabled());
    EXPECT_EQ(status(), Status::starting());
    EXPECT_EQ(windows.welcome, nullptr) << "a stored calibration never opens the welcome window";
}

TEST_F(StartUp, FirstLaunchShowsTheWelcomeWindowOnceUntilClosed) {
    make();
    scheduler.runPending();
    ASSERT_TRUE(windows.welcome);
    EXPECT_EQ(windows.welcome->shows, 1);
    EXPECT_FALSE(model->isEnabled());
    windows.welcome->close();
    EXPECT_EQ(store.boolean(storedKey::hasSeenWelcome), true);

    // The store keeps its values, so the second make acts as the next launch. Resetting the
    // windows makes a newly opened welcome window show up as a non-null pointer.
    model.reset();
    windows = {};
    make();
    scheduler.runPending();
    EXPECT_EQ(windows.welcome, nullptr);
}

TEST_F(StartUp, StoredSwitchOffOrMissingLeavesTheShieldOff) {
    storeCalibration();
    store.setBool(storedKey::isEnabled, false);
    make();
    // The stored switch is read in posted work. Without this call the camera would be idle
    // whatever the store said, and the checks would prove nothing.
    scheduler.runPending();
    EXPECT_FALSE(model->isEnabled());
    EXPECT_EQ(camera().startCalls, 0);
}

// The count takes two steps: the background task reads the prints, then the result is posted to
// the scheduler. It stays 0 until both have run.
TEST_F(StartUp, StoredPrintsAreCountedWithoutAnyFrame) {
    detector->storedPrints = 3;
    make();
    EXPECT_EQ(model->enrolledPrintCount(), 0);
    ASSERT_EQ(background.size(), 1u);
    background.front()();
    scheduler.runPending();
    EXPECT_EQ(detector->loads, 1);
    EXPECT_EQ(model->enrolledPrintCount(), 3);
}

TEST_F(StartUp, ALoadingThatEndsAfterTheModelIsGonePostsNothing) {
    detector->storedPrints = 3;
    make();
    ASSERT_EQ(background.size(), 1u);
    // Quit while the keyring read still blocks: the model goes, and the program's scheduler with it.
    model.reset();
    // Empties the queue first, so that a post counted below can only come from the loading task.
    scheduler.runPending();
    background.front()();
    EXPECT_EQ(scheduler.pendingPosts(), 0u) << "nothing may reach the scheduler the model used";
    EXPECT_EQ(detector->loads, 1);

    // The same with the scheduler really gone (the sanitizer build sees any touch of it).
    auto own = std::make_unique<FakeScheduler>();
    make(*own);
    model.reset();
    own.reset();
    // The first model's task is still at the front, so the second one's is at the back. Each has
    // loaded once, which makes 2.
    background.back()();
    EXPECT_EQ(detector->loads, 2);
}

TEST_F(StartUp, LazyObjectsAreMadeOnceAndTheUpdaterAsksTheLock) {
    // The updater is already made during construction; asking for it twice more must return that
    // one, so the count stays 1.
    make();
    EXPECT_EQ(&model->settingsWindow(), &model->settingsWindow());
    EXPECT_EQ(&model->debugWindow(), &model->debugWindow());
    EXPECT_EQ(&model->welcomeWindow(), &model->welcomeWindow());
    EXPECT_EQ(&model->updater(), &model->updater());
    EXPECT_EQ(updates.made, 1);
    EXPECT_FALSE(updates.updates->isLocked());
}

TEST_F(StartUp, BlurStrengthAndDimmingReachTheOverlayFromStartUpOn) {
    Preferences preferences;
    preferences.blurStrength = Preferences::BlurStrength::strong;
    preferences.dimming = 0.3;
    storePreferences(preferences);
    make();
    // Strong blur gives a scale of 1.5, against 1.0 with default preferences.
    EXPECT_EQ(overlay.blurScale, 1.5);
    EXPECT_EQ(overlay.dimming, 0.3);
}

TEST_F(StartUp, ATakenShortcutLeavesTheToggleInactive) {
    // Must be in place before make, since the shortcut is registered in the constructor.
    hotKeys.takenByOthers.insert({35, Shortcut::control | Shortcut::option});
    make();
    EXPECT_FALSE(model->isToggleShortcutActive());
}

// Presence has two sources: a running engine that has seen the owner, and recent input. The test
// removes the first and then supplies the second.
TEST_F(StartUp, OwnerPresenceFollowsActivityAndTheEngine) {
    watching();
    EXPECT_FALSE(proximity.isOwnerPresent()) << "the owner has not been seen yet";
    ownerFrame(0);
    ownerFrame(0.5);
    EXPECT_TRUE(proximity.isOwnerPresent());
    // The engine goes with the camera, and there is no recent input yet, so nothing vouches for
    // the owner.
    model->setEnabled(false);
    EXPECT_FALSE(proximity.isOwnerPresent());
    idle.set(InputEventKind::scrollWheel, 1.0);
    EXPECT_TRUE(proximity.isOwnerPresent());
    // The proximity fake still holds the callback after this, so the callback must be able to
    // answer without the model.
    model.reset();
    EXPECT_TRUE(proximity.isOwnerPresent()) << "activity counts even once the model is gone";
}

TEST_F(StartUp, CameraFailuresCountOnlyWhileTheCameraIsInUse) {
    storeCalibration();
    make();
    scheduler.runPending();
    // The failure is handled in posted work, so each check follows a runPending.
    camera().fail("The camera was disconnected.");
    scheduler.runPending();
    EXPECT_EQ(status(), Status::off()) << "ignored while the shield is off";

    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    camera().fail("The camera was disconnected.");
    scheduler.runPending();
    EXPECT_EQ(status(), Status::unavailable("The camera was disconnected."));
    // A failure leaves the switch on. That is why the change of mode below still has an effect and
    // turns the status from unavailable to off.
    EXPECT_TRUE(model->isEnabled());
    expectStopped();

    // Bluetooth only: the camera is not in use, so its failures say nothing.
    model->updatePreferences([](Preferences& p) { p.detectionMode = Preferences::DetectionMode::bluetooth; });
    scheduler.runPending();
    EXPECT_EQ(status(), Status::off());
    camera().fail("again");
    scheduler.runPending();
    EXPECT_EQ(status(), Status::off());
}

TEST_F(StartUp, ACameraSilentForFiveSecondsWhileWatchingHasFailed) {
    watching();
    advanceWithPictures(60);
    EXPECT_EQ(status(), Status::watching()) << "a camera that sends pictures is working";

    const std::string silent = "The camera has stopped sending pictures.";
    // Just under the limit. In total 9.8 seconds pass before the last 0.1, so a timer that the
    // picture did not restart would have fired by then.
    scheduler.advance(4.9);
    EXPECT_EQ(status(), Status::watching());
    camera().deliver(0);  // one more picture: the five seconds start again
    scheduler.runPending();
    scheduler.advance(4.9);
    EXPECT_EQ(status(), Status::watching());
    scheduler.advance(0.1);
    EXPECT_EQ(status(), Status::unavailable(silent));
    EXPECT_EQ(model->statusText(), "Camera unavailable: " + silent);
    EXPECT_TRUE(model->isEnabled());
    expectStopped();

    // Off and on starts the camera again, and watches it again.
    model->setEnabled(false);
    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
    // No picture has come since the restart, so the five seconds run from the moment watching
    // began.
    scheduler.advance(5);
    EXPECT_EQ(status(), Status::unavailable(silent));
}

TEST_F(StartUp, SilenceCountsOnlyWhileWatching) {
    // Starting (the start has its own failure), resting and paused cameras send nothing by design.
    storeCalibration();
    make();
    scheduler.runPending();
    model->setEnabled(true);
    scheduler.runPending();
    // Twice the silence limit, so a timer running while the camera starts would have changed the
    // status.
    scheduler.advance(10);
    EXPECT_EQ(status(), Status::starting());
    camera().finishStart();
    scheduler.runPending();
    systemEvents.deliver(SystemEvent::screenIsLocked);
    scheduler.advance(10);
    EXPECT_EQ(status(), Status::paused(AppModel::PauseReason::screenLocked));
}

TEST_F(StartUp, ARestingCameraIsNotSilentButOff) {
    restLocked();
    scheduler.advance(10);
    EXPECT_EQ(status(), Status::resting());
}

// ----- Switching on and off, the camera lifecycle ----------------------------------------------

struct StartScenario {
    const char* name;
    CameraAuthorization authorization;
    std::function<void(ModelHarness&)> script;  // runs after setEnabled(true) and the first task
    Status expected;
    // Expected of both the model and the store: a refusal also writes the switch as off, while a
    // failed start or a pause leaves it on.
    bool enabledAfter;
    // Whether the camera is still running at the end; a start that finishes after an interruption
    // has to be stopped again.
    bool cameraRunning;
};

class CameraStart : public ModelHarness, public ::testing::WithParamInterface<int> {
  public:
    // The script takes over when a camera start or a permission prompt is waiting for its answer,
    // so it can answer, interrupt, or interrupt and then answer.
    void run(const StartScenario& s) {
        SCOPED_TRACE(s.name);
        storeCalibration();
        cameraAccess.authorization = s.authorization;
        make();
        scheduler.runPending();
        model->setEnabled(true);
        scheduler.runPending();
        s.script(*this);
        scheduler.runPending();
        EXPECT_EQ(status(), s.expected);
        EXPECT_EQ(model->isEnabled(), s.enabledAfter);
        EXPECT_EQ(store.boolean(storedKey::isEnabled), s.enabledAfter);
        EXPECT_EQ(camera().running, s.cameraRunning);
        // A calibration is stored in every scenario, so watching implies an engine. All other
        // outcomes must leave nothing behind from the attempt.
        if (status() == Status::watching()) {
            EXPECT_TRUE(probe().engine());
        } else {
            expectStopped();
        }
    }
};

TEST_F(CameraStart, EachAnswerAndEachInterruption) {
    const std::vector<StartScenario> scenarios = {
        {"authorised", CameraAuthorization::authorized, [](ModelHarness& h) { h.camera().finishStart(); },
         Status::watching(), true, true},
        {"prompt granted", CameraAuthorization::notDetermined,
         [](ModelHarness& h) {
             h.cameraAccess.answer(true);
             // The grant has to be worked off first, because only that starts the camera; before
             // it there is no start to finish.
             h.scheduler.runPending();
             h.camera().finishStart();
         },
         Status::watching(), true, true},
        {"prompt refused", CameraAuthorization::notDetermined, [](ModelHarness& h) { h.cameraAccess.answer(false); },
         Status::denied(), false, false},
        {"denied earlier", CameraAuthorization::denied, [](ModelHarness&) {}, Status::denied(), false, false},
        {"restricted", CameraAuthorization::restricted, [](ModelHarness&) {}, Status::denied(), false, false},
        {"start throws", CameraAuthorization::authorized,
         [](ModelHarness& h) { h.camera().finishStart("No camera found."); }, Status::unavailable("No camera found."),
         true, false},
        {"off while starting", CameraAuthorization::authorized,
         [](ModelHarness& h) {
             // The start succeeds after the switch is already off. The late success must not bring
             // the status back to watching.
             h.model->setEnabled(false);
             h.camera().finishStart();
         },
         Status::off(), false, false},
        {"off while starting, then the start throws", CameraAuthorization::authorized,
         [](ModelHarness& h) {
             // The same with a late error, which must not replace off with unavailable.
             h.model->setEnabled(false);
             h.camera().finishStart("No camera found.");
         },
         Status::off(), false, false},
        {"locked while starting", CameraAuthorization::authorized,
         [](ModelHarness& h) {
             // The pause reason is already recorded when the start succeeds, so the result is
             // paused and not watching. The switch stays on for the restart after unlocking.
             h.systemEvents.deliver(SystemEvent::screenIsLocked);
             h.camera().finishStart();
         },
         Status::paused(Pause::screenLocked), true, false},
        {"asleep while starting, then the start throws", CameraAuthorization::authorized,
         [](ModelHarness& h) {
             h.systemEvents.deliver(SystemEvent::willSleep);
             h.camera().finishStart("The camera could not be set up.");
         },
         Status::paused(Pause::sleep), true, false},
        {"Bluetooth only while starting", CameraAuthorization::authorized,
         [](ModelHarness& h) {
             // Only the mode changes, so the switch stays on while the status becomes off and the
             // camera stops.
             h.model->updatePreferences(
                 [](Preferences& p) { p.detectionMode = Preferences::DetectionMode::bluetooth; });
             h.camera().finishStart();
         },
         Status::off(), true, false},
        {"off during the prompt", CameraAuthorization::notDetermined,
         [](ModelHarness& h) {
             // The answer comes when nobody waits for it any more: even a grant must not start the
             // camera.
             h.model->setEnabled(false);
             h.cameraAccess.answer(true);
         },
         Status::off(), false, false},
    };
    for (const auto& s : scenarios) {
        run(s);
        // All scenarios share one fixture, so it is cleared by hand. The model goes first, before
        // the camera and overlay fakes are replaced.
        model.reset();
        // A switch stored as on by one scenario would otherwise be restored by the next model
        // during its start-up, ahead of the script.
        store.values.clear();
        cameras = {};
        overlay = {};
        // Clears what the old model left posted, so it does not run in the middle of the next
        // scenario.
        scheduler.runPending();
    }
}

TEST_F(CameraStart, PromptOnlyOnceAndARefusalIsRememberedAtTheNextSwitchOn) {
    storeCalibration();
    cameraAccess.authorization = CameraAuthorization::notDetermined;
    make();
    model->setEnabled(true);
    scheduler.runPending();
    EXPECT_EQ(cameraAccess.requests, 1);
    cameraAccess.answer(false);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::denied());
    EXPECT_EQ(model->statusText(), "Camera access denied");

    // The refusal turned the switch off, so this is a real change. The access state now answers by
    // itself: the request count stays at 1 and the switch falls back to off.
    model->setEnabled(true);
    scheduler.runPending();
    EXPECT_EQ(cameraAccess.requests, 1);
    EXPECT_EQ(status(), Status::denied());
    EXPECT_FALSE(model->isEnabled());
}

TEST_F(CameraStart, SwitchingToTheSameValueDoesNothing) {
    storeCalibration();
    make();
    scheduler.runPending();
    // Counted after start-up, so that only writes caused by the switch are compared.
    const int writes = store.writeCount;
    model->setEnabled(false);
    scheduler.runPending();
    EXPECT_EQ(store.writeCount, writes);
    EXPECT_EQ(camera().stopCalls, 0);

    model->setEnabled(true);
    // The second call comes before the posted start has run, and still only one start may follow.
    model->setEnabled(true);
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, 1);
}

TEST_F(CameraStart, AFailedStartKeepsTheSwitchAndOffAndOnRetries) {
    storeCalibration();
    make();
    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart("No camera found.");
    scheduler.runPending();
    EXPECT_EQ(model->statusText(), "Camera unavailable: No camera found.");
    EXPECT_TRUE(model->isEnabled());
    // The failed start left the switch on, so setting it to true alone would change nothing. Going
    // through off makes it a new start.
    model->setEnabled(false);
    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
}

TEST_F(CameraStart, NoCalibrationStoredStartsACalibrationInsteadOfAnEngine) {
    make();
    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    // The status says watching although no engine exists: the camera runs for the calibration,
    // which opens with a countdown from 3.
    EXPECT_EQ(status(), Status::watching());
    EXPECT_FALSE(probe().engine());
    EXPECT_EQ(model->calibrationStep(), AppModel::CalibrationStep::countdown(3));
}

TEST_F(CameraStart, SwitchingOffWhileCalibratingOrEnrollingEndsThemAndHidesTheShield) {
    watching();
    // Set through the probe, which spares the test the steps of a real enrolment.
    probe().setEnrolment(FaceEnrolment{});
    model->setEnabled(false);
    // Checked without runPending: switching off ends the enrolment within the call.
    EXPECT_FALSE(model->enrolment());
    EXPECT_EQ(detector->enrolmentCancels, 1);

    // A fresh model on the same store, so the calibration is still there but the switch starts as
    // off.
    make();
    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    probe().setCalibrationStep(AppModel::CalibrationStep::measuring());
    model->setEnabled(false);
    EXPECT_FALSE(model->calibrationStep());
    expectStopped();
}

TEST_F(CameraStart, EveryStopResetsTheRateAndAsksTheCameraOnlyWhenItWasLowered) {
    watching();
    ownerFrame(0);
    // Twenty-four steady owner frames over twelve seconds let the model lower the detection rate
    // from 8 to 4.
    frames(0.5, 12, [&](double t) { ownerFrame(t); });
    ASSERT_EQ(probe().detectionRate(), 4);
    // Counted after the lowering, so the stop below accounts for exactly one more request, back to
    // 8.
    const auto asked = camera().frameRates.size();
    model->setEnabled(false);
    EXPECT_EQ(camera().frameRates.size(), asked + 1);
    EXPECT_EQ(camera().frameRates.back(), 8);
    expectStopped();

    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    model->setEnabled(false);
    // This run ended before the rate was lowered. It was still 8 at the stop, so the camera is not
    // asked again.
    EXPECT_EQ(camera().frameRates.size(), asked + 1);
}

// ----- System pauses ------------------------------------------------------------------------------

class Pauses : public ModelHarness {};

TEST_F(Pauses, LockingAndUnlockingTheScreenWhileWatching) {
    watching();
    ownerFrame(0);
    systemEvents.deliver(SystemEvent::screenIsLocked);
    EXPECT_EQ(model->statusText(), "Paused while the screen is locked");
    // The stop is complete when the event returns; only the restart after unlocking goes through
    // the scheduler.
    expectStopped();
    systemEvents.deliver(SystemEvent::screenIsUnlocked);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::starting());
    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
    EXPECT_TRUE(probe().engine());
}

TEST_F(Pauses, OverlappingPausesRestartOnlyWhenNoneIsLeft) {
    watching();
    // Both reasons are now held at once. Ending the lock leaves displaysAsleep, which takes over
    // the status and still blocks the camera; removing that one too brings the second start.
    systemEvents.deliver(SystemEvent::screensDidSleep);
    systemEvents.deliver(SystemEvent::screenIsLocked);
    EXPECT_EQ(status(), Status::paused(Pause::screenLocked)) << "the newest pause is named";
    systemEvents.deliver(SystemEvent::screenIsUnlocked);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::paused(Pause::displaysAsleep));
    const int starts = camera().startCalls;
    EXPECT_EQ(starts, 1);
    systemEvents.deliver(SystemEvent::screensDidWake);
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, 2);
    EXPECT_EQ(status(), Status::starting());
}

TEST_F(Pauses, AnEndWithoutAStartIsIgnored) {
    watching();
    // Neither reason is in the set, so removing them changes nothing. Treating either as the end
    // of a pause would start a running camera again.
    systemEvents.deliver(SystemEvent::didWake);
    systemEvents.deliver(SystemEvent::screenIsUnlocked);
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, 1);
    EXPECT_EQ(status(), Status::watching());
    EXPECT_TRUE(probe().pauseReasons().empty());
}

TEST_F(Pauses, PausesAreRecordedWhileOffAndDelayASwitchOn) {
    storeCalibration();
    make();
    scheduler.runPending();
    // The reason is kept although the status stays off. Switching on then finds it and waits
    // instead of starting the camera.
    systemEvents.deliver(SystemEvent::screenIsLocked);
    EXPECT_EQ(status(), Status::off());
    model->setEnabled(true);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::paused(Pause::screenLocked));
    EXPECT_EQ(camera().startCalls, 0);
    systemEvents.deliver(SystemEvent::screenIsUnlocked);
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, 1);

    // With the switch off, the end of a pause must not start anything, so the count stays at the
    // one start from above.
    model->setEnabled(false);
    systemEvents.deliver(SystemEvent::screenIsLocked);
    systemEvents.deliver(SystemEvent::screenIsUnlocked);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::off());
    EXPECT_EQ(camera().startCalls, 1);
}

TEST_F(Pauses, PausesStopFollowingThePairedDevice) {
    Preferences preferences;
    preferences.detectionMode = Preferences::DetectionMode::cameraAndBluetooth;
    // A device is followed only if one is paired and the mode includes Bluetooth, so both are
    // stored before the model is made.
    preferences.pairedDevice = PairedDevice{Uuid::random(), "Phone", "le:1", {}, {}, {}};
    storePreferences(preferences);
    watching();
    EXPECT_TRUE(proximity.followed);
    systemEvents.deliver(SystemEvent::willSleep);
    EXPECT_FALSE(proximity.followed);
    systemEvents.deliver(SystemEvent::didWake);
    // Following resumes within the event itself, ahead of the camera, which still has to be
    // started by the scheduler.
    EXPECT_TRUE(proximity.followed);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Properties are looked up by name at run time, so a renamed or dropped one would still compile;
// this list is what catches it.
TEST_F(StartUp, EveryObservedFieldIsAPropertyWithANotifySignal) {
    make();
    const QMetaObject* meta = model->metaObject();
    for (const char* name : {"isEnabled",
                             "cameraStatus",
                             "latestSnapshot",
                             "frameSize",
                             "measuredFPS",
                             "cpuPercent",
                             "detectionFailures",
                             "recordingEndsAt",
                             "lastRecordingURL",
                             "recordingError",
                             "shieldState",
                             "calibrationStep",
                             "calibration",
                             "isToggleShortcutActive",
                             "preferences",
                             "isRestLocked",
                             "requestedSettingsPage",
                             "reactionsEnabled",
                             "gesturesEnabled",
                             "enrolledPrintCount",
                             "enrolment",
                             "statusText",
                             "menuBarSymbol"}) {
        SCOPED_TRACE(name);
        const int index = meta->indexOfProperty(name);
        // indexOfProperty returns -1 for an unknown name. The assertion ends the test there,
        // before the index is used.
        ASSERT_GE(index, 0);
        EXPECT_TRUE(meta->property(index).hasNotifySignal());
    }
    EXPECT_TRUE(model->property("isEnabled").isValid());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

class ApplyingPreferences : public ModelHarness {};

TEST_F(ApplyingPreferences, TheToggleShortcutSwitchesAndIsReRegisteredOnChange) {
    storeCalibration();
    make();
    scheduler.runPending();
    const std::uint32_t defaultModifiers = Shortcut::control | Shortcut::option;
    // press reports whether the combination was registered, so this checks the registration and
    // the action behind it together.
    EXPECT_TRUE(hotKeys.press(35, defaultModifiers));
    EXPECT_TRUE(model->isEnabled());

    model->updatePreferences([](Preferences& p) { p.toggleShortcut.reset(); });
    EXPECT_FALSE(hotKeys.isRegistered(35, defaultModifiers));
    // Having no shortcut counts as active, because nothing was refused; only a combination that
    // could not be registered makes this false.
    EXPECT_TRUE(model->isToggleShortcutActive());

    // The refused shortcut must not block the next one: command with key 1 is taken, command with
    // key 2 is free and works at once.
    hotKeys.takenByOthers.insert({1, Shortcut::command});
    model->updatePreferences([](Preferences& p) { p.toggleShortcut = Shortcut{1, Shortcut::command, "S"}; });
    EXPECT_FALSE(model->isToggleShortcutActive());
    model->updatePreferences([](Preferences& p) { p.toggleShortcut = Shortcut{2, Shortcut::command, "D"}; });
    EXPECT_TRUE(model->isToggleShortcutActive());
    EXPECT_TRUE(hotKeys.press(2, Shortcut::command));
    // The first press switched the shield on, so this one switches it off.
    EXPECT_FALSE(model->isEnabled());
}

TEST_F(ApplyingPreferences, NotchMovesOnceAndShieldTuningRebuildsTheEngine) {
    watching();
    // A newly built engine has skipNextFrame set. These two frames clear it, so finding it set
    // later means that the engine was replaced.
    ownerFrame(0);
    ownerFrame(0.5);
    model->updatePreferences([](Preferences& p) { p.showInNotch = false; });
    model->updatePreferences([](Preferences& p) { p.dimming = 0.1; });
    // Two changes but one placement: only the one that touches showInNotch may move the notch.
    EXPECT_EQ(notches.notch->placeCalls, 1);
    EXPECT_FALSE(probe().engine()->skipNextFrame) << "dimming leaves the engine alone";

    model->updatePreferences([](Preferences& p) { p.lookAwayDelay = 0.8; });
    ASSERT_TRUE(probe().engine());
    EXPECT_TRUE(probe().engine()->skipNextFrame);
    EXPECT_EQ(probe().engine()->settings.lookAwayDelay, 0.8);
}

TEST_F(ApplyingPreferences, ModeChangesStartAndStopTheCameraOnlyWhileOn) {
    watching();
    model->updatePreferences([](Preferences& p) { p.detectionMode = Preferences::DetectionMode::cameraAndBluetooth; });
    // Both modes use the camera, so adding Bluetooth leaves it running and needs no restart.
    EXPECT_EQ(status(), Status::watching());
    model->updatePreferences([](Preferences& p) { p.detectionMode = Preferences::DetectionMode::bluetooth; });
    // Leaving the camera modes stops it within the call, while going back to one posts a new start
    // and therefore needs runPending.
    EXPECT_EQ(status(), Status::off());
    expectStopped();
    model->updatePreferences([](Preferences& p) { p.detectionMode = Preferences::DetectionMode::camera; });
    scheduler.runPending();
    EXPECT_EQ(status(), Status::starting());

    model->setEnabled(false);
    // With the switch off, neither direction of the change may reach the camera, so the count has
    // to stay where it is.
    const int starts = camera().startCalls;
    model->updatePreferences([](Preferences& p) { p.detectionMode = Preferences::DetectionMode::bluetooth; });
    model->updatePreferences([](Preferences& p) { p.detectionMode = Preferences::DetectionMode::camera; });
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, starts);
    EXPECT_EQ(status(), Status::off());
}

}  // namespace
}  // namespace corvane
