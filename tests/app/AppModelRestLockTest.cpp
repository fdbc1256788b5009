/*
 * Checks the lock that a rest puts on the screens: what keeps it on and what ends it, such as the
 * owner's recognised face or a prompt answered with success. While locked, showing the screen,
 * switching off and quitting each ask the owner first and act only on a true answer. Camera stops,
 * wakes and system events leave lock and shield in place. A camera start takes two steps,
 * finishStart and then runPending, before the status reads watching.
 */
#include "AppModelHarness.h"

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Pause = AppModel::PauseReason;

// The shield a rest of the camera leaves behind, as opposed to deviceAway, which a paired device
// causes.
const ShieldState absentShield{true, ShieldReason::absent, false};

class RestLock : public ModelHarness {
  public:
    // An idle time of 0.2 for a key counts as fresh activity, and the second that passes lets the
    // model notice it. The status is left unchecked because a wake can also end elsewhere, for
    // example in denied.
    void wakeByActivityUntilStarting() {
        idle.set(InputEventKind::keyDown, 0.2);
        scheduler.advance(1.0);
    }
    // Carries the wake through to watching. A failed ASSERT leaves only this helper, not the test
    // that called it, so the failures after it may be mere consequences.
    void wakeByActivity() {
        idle.set(InputEventKind::keyDown, 0.2);
        scheduler.advance(1.0);
        ASSERT_EQ(status(), Status::starting());
        camera().finishStart();
        scheduler.runPending();
        ASSERT_EQ(status(), Status::watching());
    }
    // Model and overlay are both asked, so a lock that the overlay was not told about fails here.
    void expectLockedAndShielded() {
        EXPECT_TRUE(model->isRestLocked());
        EXPECT_TRUE(overlay.locked);
        EXPECT_TRUE(model->shieldState().isShielded);
        EXPECT_TRUE(overlay.visible);
    }
    // The owner authenticates through the show-screen path.
    void unlockByOwner() {
        model->showScreen();
        // reasons also keeps prompts that were answered, so the last entry is the one just asked.
        // Checking it first makes sure the true answer goes to the right request.
        ASSERT_EQ(owner.reasons.back(), "show your screen");
        owner.answer(true);
    }
};

// Time alone does not wake the camera, activity does, and activity alone does not unlock. Only the
// frames with the enrolled face at the end do that.
TEST_F(RestLock, TheWatchWaitsForActivityAndWakesWithTheShieldKept) {
    restLocked();
    EXPECT_FALSE(model->canCalibrate());
    scheduler.advance(5.0);
    EXPECT_EQ(status(), Status::resting()) << "nobody at the keyboard";
    // The one start is from before the rest; a second would mean that the camera woke with nobody
    // there.
    EXPECT_EQ(camera().startCalls, 1);

    wakeByActivity();
    expectLockedAndShielded();
    ASSERT_TRUE(probe().engine());
    // Absent is already active in the engine after the wake, which is how the shield survives the
    // restart. The resume mark is cleared by then, so it cannot affect a later start.
    EXPECT_TRUE(probe().engine()->active.contains(ShieldReason::absent));
    EXPECT_FALSE(probe().resumingFromRest());

    // Someone sits down who is not recognised: the screens stay covered.
    idle.setAll(100);
    // Seven frames without a recognised face. The idle times were raised before them, so the key
    // that woke the camera no longer counts as recent and only the pictures decide.
    for (double t = 100; t <= 103; t += 0.5) ownerFrame(t);
    expectLockedAndShielded();
    EXPECT_EQ(model->shieldState(), absentShield);

    // The owner's face ends the lock, and the shield follows the engine.
    detector->enrolled = 2;
    // Six frames from 103.5 to 106 go on where the others ended at 103, so the timestamps keep
    // rising. Steps of 0.5 are exact in binary, so the loop does reach 106.
    for (double t = 103.5; t <= 106; t += 0.5) ownerFrame(t, true);
    EXPECT_FALSE(model->isRestLocked());
    EXPECT_FALSE(overlay.locked);
    EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
    EXPECT_FALSE(overlay.visible);
}

TEST_F(RestLock, ShowScreenAsksTheOwnerAndOnlySuccessUnlocks) {
    restLocked();
    // Escape on the overlay takes the same path as showScreen, so it has to bring up the same
    // prompt.
    overlay.pressEscape();
    EXPECT_EQ(owner.reasons, std::vector<std::string>{"show your screen"});
    owner.answer(false);
    expectLockedAndShielded();
    EXPECT_EQ(status(), Status::resting());

    unlockByOwner();
    EXPECT_FALSE(model->isRestLocked());
    EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
    EXPECT_FALSE(overlay.visible);
    // Lock and shield are gone before this runs; only the restart of the camera is posted.
    scheduler.runPending();
    EXPECT_EQ(status(), Status::starting()) << "the camera restarts without resuming the shield";
    camera().finishStart();
    scheduler.runPending();
    ASSERT_TRUE(probe().engine());
    // An absent carried over here would cover the screens again right after the owner had
    // uncovered them.
    EXPECT_FALSE(probe().engine()->active.contains(ShieldReason::absent));
}

// The camera is already watching, so no restart gives the engine a clean start. It has to be
// suppressed instead, or its active absent would bring the shield straight back.
TEST_F(RestLock, UnlockWhileWatchingSuppressesTheEngine) {
    restLocked();
    wakeByActivity();
    idle.setAll(100);
    ownerFrame(100);
    unlockByOwner();
    EXPECT_FALSE(model->isRestLocked());
    EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
    EXPECT_TRUE(probe().engine()->suppressionPending);

    // A second successful prompt finds no lock and does nothing.
    model->showScreen();
    EXPECT_EQ(owner.pendingCount(), 0u) << "no lock: no prompt";
}

TEST_F(RestLock, ShowScreenInEachUnlockedState) {
    // Off: nothing to suppress, the overlay is hidden.
    make();
    // Set by hand, so that hiding the overlay shows as a change.
    overlay.visible = true;
    model->showScreen();
    EXPECT_FALSE(overlay.visible);
    EXPECT_TRUE(owner.reasons.empty());

    // Watching and shielded: the engine is suppressed.
    watching();
    ownerFrame(0);
    // Six frames without a face, 0.5 to 3 seconds after the owner's, are enough for the engine to
    // shield.
    for (double t = 0.5; t <= 3; t += 0.5) absentFrame(t);
    ASSERT_EQ(model->shieldState(), absentShield);
    model->showScreen();
    EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
    EXPECT_FALSE(overlay.visible);

    // Resting without the lock (between an unlock and the restart): a wake.
    probe().rest();
    scheduler.runPending();
    model->showScreen();
    owner.answer(true);
    scheduler.runPending();
    // The rest had put the lock on, so it was lifted first, and the restart posted by that unlock
    // has already run. Setting the status back gives the state under test, and counting starts
    // only afterwards leaves the wake as the one that is added.
    probe().setCameraStatus(Status::resting());
    const int starts = camera().startCalls;
    model->showScreen();
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, starts + 1);
}

// The request to switch off waits for the answer. A refusal leaves the model enabled, locked and
// shielded, and a later request asks again.
TEST_F(RestLock, SwitchingOffWhileLockedNeedsTheOwner) {
    restLocked();
    model->setEnabled(false);
    EXPECT_EQ(owner.reasons, std::vector<std::string>{"switch the shield off"});
    owner.answer(false);
    EXPECT_TRUE(model->isEnabled());
    expectLockedAndShielded();

    model->setEnabled(false);
    owner.answer(true);
    EXPECT_FALSE(model->isEnabled());
    EXPECT_FALSE(model->isRestLocked());
    EXPECT_EQ(status(), Status::off());
    EXPECT_EQ(store.boolean(storedKey::isEnabled), false);
    expectStopped();
}

// The refused camera switches the model off while the prompt is still up, yet the lock stays. The
// answer must count even though isEnabled is already false; skipping it as nothing to do would
// leave the screens covered.
TEST_F(RestLock, ACameraRefusedDuringTheSwitchOffPromptStillEndsSwitchedOffAndUncovered) {
    restLocked();
    model->setEnabled(false);
    // Access is withdrawn before the key press, so it is the wake itself that meets the refusal.
    cameraAccess.authorization = CameraAuthorization::denied;
    wakeByActivityUntilStarting();
    ASSERT_EQ(status(), Status::denied());
    ASSERT_FALSE(model->isEnabled());
    expectLockedAndShielded();

    owner.answer(true);
    EXPECT_FALSE(model->isRestLocked());
    EXPECT_FALSE(model->isEnabled());
    EXPECT_EQ(status(), Status::off());
    EXPECT_EQ(store.boolean(storedKey::isEnabled), false);
    expectStopped();
}

// The refusal uses up one request and the next answer unlocks. What is left of the requests to
// show the screen has lost its purpose and is withdrawn, while the quit stays pending and still
// needs an answer of its own.
TEST_F(RestLock, WhenTheLockEndsRequestsToUncoverGoAndAQuitKeepsItsPrompt) {
    restLocked();
    model->showScreen();
    model->showScreen();  // Esc twice while the prompt is up
    model->showScreen();
    model->quit();
    owner.answer(false);  // Cancel
    owner.answer(true);   // the right password
    EXPECT_FALSE(model->isRestLocked());
    EXPECT_EQ(owner.pendingReasons(), std::vector<std::string>{"quit Corvane"});
    EXPECT_FALSE(overlay.visible);
    owner.answer(true);
    EXPECT_EQ(process.terminations, 1);
}

// Without a lock the quit goes through at once, so the count starts from 1. The refusal keeps it
// there and only the true answer makes it 2.
TEST_F(RestLock, QuittingWhileLockedNeedsTheOwner) {
    make();
    model->quit();
    EXPECT_EQ(process.terminations, 1);

    restLocked();
    model->quit();
    EXPECT_EQ(owner.reasons.back(), "quit Corvane");
    EXPECT_EQ(process.terminations, 1);
    owner.answer(false);
    EXPECT_EQ(process.terminations, 1);
    model->quit();
    owner.answer(true);
    EXPECT_EQ(process.terminations, 2);
}

// The prompt outlives the model that asked for it, so the callback must not count on the model
// still being there. Answering it neither reaches the destroyed model nor terminates the process.
TEST_F(RestLock, AnAnswerAfterTheModelIsGoneDoesNothing) {
    restLocked();
    model->quit();
    model.reset();
    EXPECT_TRUE(owner.answer(true));
    EXPECT_EQ(process.terminations, 0);
}

// Every stop that is not the owner keeps the lock and the shield; the owner then unlocks and the
// shield drops with the camera stopped.
struct LockedStop {
    const char* name;
    std::function<void(RestLock&)> stop;
    // Holds right after the stop and again right after the unlock, so ending the lock must not
    // change the status that the stop left.
    Status expected;
};

TEST_F(RestLock, NoStopButTheOwnerEndsTheLock) {
    const std::vector<LockedStop> stops = {
        {"camera failure while resting",
         [](RestLock& h) {
             h.camera().fail("The camera was disconnected.");
             h.scheduler.runPending();
         },
         Status::unavailable("The camera was disconnected.")},
        {"camera failure while watching after a wake",
         [](RestLock& h) {
             h.wakeByActivity();
             h.camera().fail("The camera was disconnected.");
             h.scheduler.runPending();
         },
         Status::unavailable("The camera was disconnected.")},
        {"screen lock", [](RestLock& h) { h.systemEvents.deliver(SystemEvent::screenIsLocked); },
         Status::paused(Pause::screenLocked)},
        {"sleep", [](RestLock& h) { h.systemEvents.deliver(SystemEvent::willSleep); }, Status::paused(Pause::sleep)},
        {"camera refused at the wake",
         [](RestLock& h) {
             h.cameraAccess.authorization = CameraAuthorization::denied;
             h.idle.set(InputEventKind::keyDown, 0.2);
             h.scheduler.advance(1.0);
         },
         Status::denied()},
        {"start fails at the wake",
         [](RestLock& h) {
             h.idle.set(InputEventKind::keyDown, 0.2);
             h.scheduler.advance(1.0);
             // A finish with a text is a failed start, and the text turns up in the status.
             h.camera().finishStart("No camera found.");
             h.scheduler.runPending();
         },
         Status::unavailable("No camera found.")},
        {"Bluetooth only",
         [](RestLock& h) {
             // Leaving camera mode takes the camera out of use but does not lift a lock that its
             // rest put on.
             h.model->updatePreferences(
                 [](Preferences& p) { p.detectionMode = Preferences::DetectionMode::bluetooth; });
         },
         Status::off()},
        {"no face seen after a wake",
         [](RestLock& h) {
             h.model->updatePreferences([](Preferences& p) { p.lockAfterAbsent = 120; });
             h.wakeByActivity();
             // The loop ends with the first frame that changes the status. The bound of 400 allows
             // at most 400 frames of half a second, so a pause that never comes fails the check
             // instead of hanging the test.
             for (double t = 200; h.status() == Status::watching() && t < 400; t += 0.5) h.absentFrame(t);
         },
         Status::paused(Pause::noFaceSeen)},
    };
    for (const auto& s : stops) {
        SCOPED_TRACE(s.name);
        restLocked();
        s.stop(*this);
        EXPECT_EQ(status(), s.expected);
        expectLockedAndShielded();
        EXPECT_EQ(model->shieldState(), absentShield);
        expectStopped();
        // None of these stops may put a prompt before the owner. The list is emptied after each
        // case, so prompts of earlier cases do not count.
        EXPECT_TRUE(owner.reasons.empty());
        EXPECT_FALSE(model->canCalibrate());

        unlockByOwner();
        EXPECT_FALSE(model->isRestLocked());
        EXPECT_FALSE(overlay.locked);
        EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
        EXPECT_FALSE(overlay.visible);
        EXPECT_EQ(status(), s.expected);

        // Clears what one case leaves for the next. The model goes first, so it does not live to
        // see the store emptied and the overlay replaced; the queue runs last, so work it had
        // posted is used up before the next model exists.
        model.reset();
        store.values.clear();
        overlay = {};
        idle.setAll(100);
        owner.reasons.clear();
        cameraAccess.authorization = CameraAuthorization::authorized;
        scheduler.runPending();
    }
}

// Unlocking the computer's own screen is not proof of the owner. The camera comes back and sees a
// face, but none that is recognised, so the rest lock stays.
TEST_F(RestLock, AfterAPauseCycleTheCameraWatchesWithTheLockStillOn) {
    restLocked();
    systemEvents.deliver(SystemEvent::screenIsLocked);
    systemEvents.deliver(SystemEvent::screenIsUnlocked);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
    ownerFrame(300);
    ownerFrame(300.5);
    expectLockedAndShielded();
}

// A check asked for while locked is dropped, not saved up: after the first unlock the count is 1
// from the new request alone, where a saved one would make it 2.
TEST_F(RestLock, CheckingForUpdatesDoesNothingWhileLocked) {
    restLocked();
    model->checkForUpdates();
    EXPECT_EQ(updates.updates->checks, 0);
    unlockByOwner();
    model->checkForUpdates();
    EXPECT_EQ(updates.updates->checks, 1);
    probe().rest();
    ASSERT_TRUE(model->isRestLocked());
    model->checkForUpdates();
    EXPECT_EQ(updates.updates->checks, 1);
    unlockByOwner();
    model->checkForUpdates();
    EXPECT_EQ(updates.updates->checks, 2);
}

// The relaunch is posted by the unlock instead of being run within it, so the unlock can finish
// its own work first.
TEST_F(RestLock, AHeldBackRelaunchRunsOnceAfterTheUnlockHasFinished) {
    restLocked();
    updates.updates->offerRelaunch();
    EXPECT_EQ(updates.updates->relaunches, 0);
    EXPECT_TRUE(updates.updates->holdsRelaunch());
    unlockByOwner();
    EXPECT_EQ(updates.updates->relaunches, 0) << "posted, not run inside the unlock";
    scheduler.runPending();
    EXPECT_EQ(updates.updates->relaunches, 1);

    camera().finishStart();
    scheduler.runPending();
    // A second lock and unlock with nothing held back: the count stays at 1, so the first relaunch
    // was used up.
    probe().rest();
    unlockByOwner();
    scheduler.runPending();
    EXPECT_EQ(updates.updates->relaunches, 1);

    updates.updates->offerRelaunch();
    EXPECT_EQ(updates.updates->relaunches, 2) << "not locked: at once";
}

TEST_F(RestLock, ADeviceMovingAwayRestsAndLocksAndItsReturnKeepsTheLock) {
    Preferences preferences;
    preferences.detectionMode = Preferences::DetectionMode::cameraAndBluetooth;
    preferences.pairedDevice = PairedDevice{Uuid::random(), "Pixel", "le:1", {}, {}, {}};
    storePreferences(preferences);
    watching();
    ownerFrame(0);
    proximity.report(ProximityState::away);
    EXPECT_EQ(status(), Status::resting());
    expectLockedAndShielded();
    // With the camera in use the text speaks of the rest, although it was the device that caused
    // the lock.
    EXPECT_EQ(model->statusText(), "Asleep while you are away. The screen stays blurred.");
    EXPECT_EQ(model->shieldState().reason, ShieldReason::deviceAway);

    // A stop while locked keeps the device's reason on the shield.
    systemEvents.deliver(SystemEvent::screensDidSleep);
    EXPECT_EQ(model->shieldState().reason, ShieldReason::deviceAway);
    systemEvents.deliver(SystemEvent::screensDidWake);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();

    // Rests again from watching, so that near has a camera to wake. It starts the camera and
    // leaves the lock to the owner.
    probe().rest();
    proximity.report(ProximityState::near);
    scheduler.runPending();
    EXPECT_EQ(status(), Status::starting());
    EXPECT_TRUE(model->isRestLocked());
}

}  // namespace
}  // namespace corvane
