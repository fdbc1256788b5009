/*
 * Takes a calibration through countdown, measuring, done and what follows, by moving a virtual
 * clock and handing over frames with times of their own. The scheduler drives the countdown and
 * the pause after done, while a measuring attempt is judged by the times its frames carry, so a
 * test moves the two separately. Most tests reach a step through watching() or measuring(), then
 * read the model, the store, the overlay and the engine. The later ones check how a calibration
 * gives way to, or waits for, an enrolment, a rest lock or a camera that is not running.
 */
#include "AppModelHarness.h"

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Step = AppModel::CalibrationStep;

// A face sitting somewhere other than the stored pose, so a new calibration shows.
DetectedFace seatedFace() {
    DetectedFace face;
    face.box = Rect{0.2, 0.3, 0.3, 0.4};
    face.yaw = 5;
    face.pitch = -2;
    face.confidence = 0.9;
    return face;
}
// What seatedFace() measures to: its yaw and pitch as they are, the centre of its box (0.2 + 0.3 /
// 2 = 0.35 and 0.3 + 0.4 / 2 = 0.5) and the box's last value, 0.4.
const Calibration seated{5, -2, Point{0.35, 0.5}, 0.4};
const ShieldState absentShield{true, ShieldReason::absent, false};

class CalibrationFlow : public ModelHarness {
  public:
    // Watching, then the countdown run through to measuring.
    void measuring() {
        watching();
        model->calibrate();
        scheduler.advance(3);
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_EQ(model->calibrationStep(), Step::measuring());
    }
    void seatedFrame(double t) { frame(t, {seatedFace()}); }
    // Enough samples over a full window, from `from` on.
    void measureWindow(double from) {
        // Seven samples with exactly 1.5 seconds between first and last, the span an attempt
        // needs. Quarter seconds are exact in binary, so no rounding makes the window a hair too
        // short.
        for (double t : {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5}) seatedFrame(from + t);
    }
    // A flag never stored reads as false here; a test that must tell unset from false reads the
    // store itself.
    bool offered() { return store.boolean(storedKey::offeredRurareduzUr).value_or(false); }
};

TEST_F(CalibrationFlow, CountdownShowsThreeTwoOneASecondEachThenMeasures) {
    watching();
    ownerFrame(0);
    // Put up by hand, so that the test can see the calibration keep it until the first face.
    probe().setShieldState({true, ShieldReason::lookAway, false});
    std::vector<std::optional<Step>> shown;
    // Records the step at each signal, so the list compared below would also show a repeated,
    // skipped or empty step.
    QObject::connect(model.get(), &AppModel::calibrationStepChanged,
                     [&] { shown.push_back(model->calibrationStep()); });

    model->calibrate();
    EXPECT_EQ(model->calibrationStep(), Step::countdown(3));
    EXPECT_FALSE(probe().engine()) << "no shield decisions while calibrating";
    EXPECT_EQ(model->shieldState(), (ShieldState{true, ShieldReason::lookAway, false})) << "kept until a face shows";
    seatedFrame(0.5);
    EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
    EXPECT_FALSE(overlay.visible);

    // Stops a millisecond short of the second, so the change is pinned to the full second.
    scheduler.advance(0.999);
    EXPECT_EQ(model->calibrationStep(), Step::countdown(3));
    scheduler.advance(0.001);
    EXPECT_EQ(model->calibrationStep(), Step::countdown(2));
    // Had this begun anew, the list below would hold a second countdown(3).
    model->calibrate();  // ignored while a step shows
    scheduler.advance(2);
    EXPECT_EQ(shown, (std::vector<std::optional<Step>>{Step::countdown(3), Step::countdown(2), Step::countdown(1),
                                                       Step::measuring()}));

    // Countdown frames are not samples; frames while measuring are.
    model->calibrate();
    EXPECT_EQ(model->calibrationStep(), Step::measuring());
    seatedFrame(10);
    // The frame at 0.5 came during the countdown; had it counted, this would be 2.
    EXPECT_EQ(probe().calibrationSamples(), 1u);
}

TEST_F(CalibrationFlow, AnAttemptNeedsSamplesSpanningOneAndAHalfSeconds) {
    measuring();
    // As many samples as measureWindow() gives, but spanning 1.4 seconds: it is the span that
    // holds the result back, not the number.
    for (double t : {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.4}) seatedFrame(t);
    EXPECT_EQ(model->calibrationStep(), Step::measuring());
    EXPECT_EQ(model->calibration(), neutralPose());
    EXPECT_EQ(probe().calibrationSamples(), 7u);

    seatedFrame(1.5);
    EXPECT_EQ(model->calibrationStep(), Step::done());
    EXPECT_EQ(model->calibration(), seated);
    // The result must be in the store as well as in the model, or the next start would not have
    // it.
    EXPECT_EQ(loadCalibration(store), seated);
}

TEST_F(CalibrationFlow, AFailedWindowRetriesUntilOneYieldsACalibration) {
    measuring();
    // Frames without a face open the window too: it runs from 0, so the face at 1.5 closes it and
    // the attempt is judged there.
    for (double t : {0.0, 0.25, 0.5, 0.75, 1.0, 1.25}) absentFrame(t);
    seatedFrame(1.5);  // one usable face of seven
    EXPECT_EQ(model->calibrationStep(), Step::retrying());
    // A failed attempt drops its samples, so the one face does not count towards the next window.
    EXPECT_EQ(probe().calibrationSamples(), 0u);
    EXPECT_EQ(model->calibration(), neutralPose());

    measureWindow(2.0);
    EXPECT_EQ(model->calibrationStep(), Step::done());
    EXPECT_EQ(model->calibration(), seated);
}

TEST_F(CalibrationFlow, NobodyInViewCoversTheScreensWhileTheCalibrationGoesOnUnderneath) {
    measuring();
    absentFrame(0);
    absentFrame(0.5);
    EXPECT_FALSE(model->shieldState().isShielded) << "not before the absence delay";
    absentFrame(1.0);
    EXPECT_EQ(model->shieldState(), absentShield);
    EXPECT_TRUE(overlay.visible);
    // With a frame each half second an attempt takes 2 seconds: one runs from 0 to 1.5, the next
    // from 2 to 3.5, and so on to the one from 60 to 61.5. The next window can then open at 62.
    // The whole stretch is also longer than the 60 seconds of absence that would rest an ordinary
    // watch.
    for (double t = 1.5; t <= 61.5; t += 0.5) absentFrame(t);  // the last attempt fails at 61.5
    EXPECT_EQ(model->calibrationStep(), Step::retrying());
    EXPECT_EQ(model->shieldState(), absentShield);
    EXPECT_FALSE(model->isRestLocked()) << "a calibration never rests";

    measureWindow(62);
    EXPECT_FALSE(overlay.visible) << "a face uncovers";
    EXPECT_EQ(model->calibrationStep(), Step::done());

    // The offer waits for an answer: nobody in view covers the screens there too.
    scheduler.advance(0.8);
    ASSERT_EQ(model->calibrationStep(), Step::offeringRurareduzUr());
    // The last face was at 63.5; two empty frames a second apart are again enough to cover.
    absentFrame(64);
    absentFrame(65);
    EXPECT_EQ(model->shieldState(), absentShield);
}

TEST_F(CalibrationFlow, FaceRecognitionIsOfferedOnceEightTenthsAfterDone) {
    measuring();
    measureWindow(0);
    ASSERT_EQ(model->calibrationStep(), Step::done());
    scheduler.advance(0.79);
    EXPECT_EQ(model->calibrationStep(), Step::done());
    EXPECT_FALSE(offered());
    scheduler.advance(0.01);
    EXPECT_EQ(model->calibrationStep(), Step::offeringRurareduzUr());
    // Stored as the offer is shown, before any answer, so ending it unanswered still counts as
    // offered.
    EXPECT_TRUE(offered());
    EXPECT_FALSE(probe().engine());

    // "Not Now".
    model->endCalibration();
    // endCalibration() by itself leaves the engine off; this call starts it, with the new
    // calibration.
    model->startDetection();
    EXPECT_FALSE(model->calibrationStep());
    ASSERT_TRUE(probe().engine());
    EXPECT_EQ(probe().engine()->calibration, seated);

    // A second calibration goes straight from done to detection.
    model->calibrate();
    scheduler.advance(3);
    measureWindow(10);
    ASSERT_EQ(model->calibrationStep(), Step::done());
    scheduler.advance(0.8);
    // Still nobody is enrolled; it is the stored flag that skips the offer this time.
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_TRUE(probe().engine());
}

TEST_F(CalibrationFlow, WithEnrolledPrintsDetectionFollowsWithoutTheOfferFlag) {
    // Set before measuring(), which brings up the model that reads the count.
    detector->enrolled = 3;
    measuring();
    measureWindow(0);
    ASSERT_EQ(model->enrolledPrintCount(), 3);
    scheduler.advance(0.8);
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_TRUE(probe().engine());
    // Must be unset, not merely false, so that the offer is still open should it ever be due;
    // offered() could not tell the two apart.
    EXPECT_FALSE(store.boolean(storedKey::offeredRurareduzUr));
}

// Prints the keyring would not give are not "nobody enrolled": the reason is said, face
// recognition is not offered anew, nothing is forgotten, and they are read again until they load.
TEST_F(CalibrationFlow, PrintsTheKeyringWouldNotGiveAreSaidNotOfferedAnewAndReadAgainUntilTheyLoad) {
    // Runs the tasks queued so far, lets the main thread take their results, and returns how many
    // ran. The queue is moved out first: a task that queues another then cannot disturb the loop,
    // and the new one waits for the next call.
    const auto runBackground = [&] {
        auto tasks = std::move(background);
        background.clear();
        for (auto& task : tasks) task();
        scheduler.runPending();
        return tasks.size();
    };
    detector->storedPrints = 36;
    detector->loadFailure = "the keyring is locked";
    measuring();
    // The one task is the first read of the prints, which fails.
    ASSERT_EQ(runBackground(), 1u);
    ASSERT_TRUE(model->facePrintsProblem());
    EXPECT_NE(model->facePrintsProblem()->find("couldn’t be read from the keyring: the keyring is locked"),
              std::string::npos)
        << *model->facePrintsProblem();
    EXPECT_TRUE(model->facePrintsUnread());

    measureWindow(0);
    scheduler.advance(0.8);
    EXPECT_FALSE(model->calibrationStep()) << "offered as if nobody were enrolled";
    EXPECT_TRUE(probe().engine());
    EXPECT_FALSE(offered());

    // Read again every 30 seconds while the keyring refuses; nothing is deleted or forgotten meanwhile.
    scheduler.advance(AppModel::forgetRetryInterval - 1);
    EXPECT_EQ(runBackground(), 0u);
    // The failed read was 0.8 + 29 = 29.8 seconds ago, so nothing was due; a quarter second more
    // makes 30.05 and the next read is queued.
    scheduler.advance(0.25);
    EXPECT_EQ(runBackground(), 1u);
    EXPECT_TRUE(model->facePrintsUnread());
    EXPECT_EQ(detector->forgets, 0);
    EXPECT_FALSE(store.boolean(storedKey::forgetFacePrints));

    detector->loadFailure.reset();
    scheduler.advance(AppModel::forgetRetryInterval);
    EXPECT_EQ(runBackground(), 1u);
    EXPECT_EQ(model->enrolledPrintCount(), 36);
    EXPECT_EQ(model->facePrintsProblem(), std::nullopt);
    EXPECT_FALSE(model->facePrintsUnread());
    // Once the prints have loaded, no retry may be left running, however long the wait.
    scheduler.advance(10 * AppModel::forgetRetryInterval);
    EXPECT_EQ(runBackground(), 0u);
    // The first read, the retry that failed and the one that succeeded.
    EXPECT_EQ(detector->loads, 3);
}

TEST_F(CalibrationFlow, EndingDuringThePauseAfterDoneLeavesNothingPending) {
    measuring();
    measureWindow(0);
    model->endCalibration();
    EXPECT_FALSE(model->calibrationStep());
    // Well past the 0.8 seconds after which the offer or detection would have followed.
    scheduler.advance(5);
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_FALSE(probe().engine());
    EXPECT_FALSE(offered());
}

TEST_F(CalibrationFlow, EndingDuringTheCountdownStopsItForGood) {
    watching();
    model->calibrate();
    // Ends halfway through the "2", with the next tick half a second away.
    scheduler.advance(1.5);
    model->endCalibration();
    advanceWithPictures(5);
    EXPECT_FALSE(model->calibrationStep());

    // A new calibration counts from three again, on its own clock.
    model->calibrate();
    advanceWithPictures(2.5);
    // The "3" lasts until 1 second and the "2" until 2, so 2.5 falls in the "1". A tick left over
    // from the first countdown would have moved it on sooner.
    EXPECT_EQ(model->calibrationStep(), Step::countdown(1));
}

TEST_F(CalibrationFlow, CalibratingWhileOffSwitchesOnAndStartsOnceWatching) {
    storeCalibration();
    make();
    scheduler.runPending();
    model->calibrate();
    EXPECT_TRUE(model->isEnabled());
    scheduler.runPending();
    EXPECT_EQ(status(), Status::starting());
    EXPECT_FALSE(model->calibrationStep());
    // Longer than a whole countdown: the request waits for the camera and does not count down
    // unseen.
    scheduler.advance(5);
    EXPECT_FALSE(model->calibrationStep());

    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(model->calibrationStep(), Step::countdown(3));
    EXPECT_FALSE(probe().engine());
    // The request is used up as the countdown begins, so it cannot start a second calibration
    // later.
    EXPECT_FALSE(probe().calibrationRequested());
}

TEST_F(CalibrationFlow, CalibratingWhileOnWithTheCameraStoppedStartsTheCamera) {
    watching();
    ownerFrame(0);
    pausedForNoFace();

    // Bringing the model here has already started the camera, so the test counts from this number.
    const int starts = camera().startCalls;
    model->calibrate();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::starting());
    model->calibrate();  // already starting: no second start
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, starts + 1);

    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(model->calibrationStep(), Step::countdown(3));
}

TEST_F(CalibrationFlow, NoCalibrationDuringAnEnrolmentOrWhileLocked) {
    watching();
    model->startFaceEnrolment();
    ASSERT_TRUE(model->enrolment());
    model->calibrate();
    EXPECT_FALSE(model->calibrationStep());
    // Refused outright: a request kept here would calibrate once the enrolment ended.
    EXPECT_FALSE(probe().calibrationRequested());

    model->endFaceEnrolment();
    probe().rest();
    ASSERT_TRUE(model->isRestLocked());
    model->calibrate();
    // Gives a start that was merely put off the chance to show itself.
    scheduler.runPending();
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_FALSE(probe().calibrationRequested());
    EXPECT_EQ(status(), Status::resting());
}

// Switched on, watching by camera and Bluetooth, with a camera that cannot start.
void onWithTheCameraFailing(CalibrationFlow& h, bool calibrated) {
    if (calibrated) h.storeCalibration();
    Preferences preferences;
    // With Bluetooth as well, the phone moving away can still lock while the camera is failing.
    preferences.detectionMode = Preferences::DetectionMode::cameraAndBluetooth;
    h.storePreferences(preferences);
    h.make();
    h.scheduler.runPending();
    h.model->setEnabled(true);
    h.scheduler.runPending();
    h.camera().finishStart("busy");
    h.scheduler.runPending();
}

// The phone moves away, which locks; then a pause cycle brings the camera back.
void lockAndBringTheCameraBack(CalibrationFlow& h) {
    h.probe().proximityChanged(ProximityState::away);
    ASSERT_TRUE(h.model->isRestLocked());
    h.systemEvents.deliver(SystemEvent::screenIsLocked);
    h.systemEvents.deliver(SystemEvent::screenIsUnlocked);
    h.scheduler.runPending();
    h.camera().finishStart();
    h.scheduler.runPending();
    ASSERT_EQ(h.status(), Status::watching());
}

TEST_F(CalibrationFlow, ARequestFromBeforeALockDoesNotCalibrateWhenTheCameraComesBack) {
    onWithTheCameraFailing(*this, true);
    model->calibrate();  // waits for the camera, which fails again
    scheduler.runPending();
    camera().finishStart("busy");
    scheduler.runPending();
    // The request outlives the failed start, so its absence further down is the lock's doing.
    ASSERT_TRUE(probe().calibrationRequested());

    lockAndBringTheCameraBack(*this);
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_FALSE(probe().calibrationRequested()) << "dropped, not kept for later";
    // The stored calibration serves the engine, which watches behind the shield while the lock
    // holds.
    EXPECT_TRUE(probe().engine());
    EXPECT_TRUE(model->shieldState().isShielded);
    EXPECT_TRUE(overlay.visible);
}

TEST_F(CalibrationFlow, WithNothingCalibratedALockWaitsForTheOwnerBeforeCalibrating) {
    onWithTheCameraFailing(*this, false);
    lockAndBringTheCameraBack(*this);
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_TRUE(overlay.visible);

    model->showScreen();
    owner.answer(true);
    EXPECT_FALSE(model->isRestLocked());
    EXPECT_FALSE(overlay.visible);
    // No calibrate() was called: the owner's answer ends the lock, and the missing calibration
    // then starts the countdown by itself.
    EXPECT_EQ(model->calibrationStep(), Step::countdown(3));
}

TEST_F(CalibrationFlow, EnrolmentStartsOnlyWhileWatchingWithoutACalibrationStepOrLock) {
    storeCalibration();
    make();
    model->startFaceEnrolment();
    EXPECT_FALSE(model->enrolment()) << "camera not watching";

    // The old model goes first; watching() then builds a new one over the same fixture.
    model.reset();
    watching();
    model->calibrate();
    model->startFaceEnrolment();
    EXPECT_FALSE(model->enrolment()) << "calibrating";
    model->endCalibration();
    model->startDetection();

    // These frames use up the new engine's skipNextFrame. It must be false before the enrolment
    // ends, so that finding it true afterwards proves a fresh engine.
    ownerFrame(0);
    ownerFrame(0.5);
    probe().setShieldState({true, ShieldReason::onlooker, false});
    // State and overlay are both raised by hand, to see the enrolment lower both.
    overlay.visible = true;
    model->startFaceEnrolment();
    EXPECT_EQ(model->enrolment(), FaceEnrolment{});
    EXPECT_EQ(detector->enrolmentStarts, 1);
    EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
    EXPECT_FALSE(overlay.visible);

    // Ending it cancels the detector's enrolment and starts the engine afresh.
    ASSERT_FALSE(probe().engine()->skipNextFrame);
    model->endFaceEnrolment();
    EXPECT_FALSE(model->enrolment());
    EXPECT_EQ(detector->enrolmentCancels, 1);
    EXPECT_TRUE(probe().engine()->skipNextFrame);

    probe().rest();
    camera().finishStart();
    model->startFaceEnrolment();
    EXPECT_EQ(detector->enrolmentStarts, 1) << "locked";
}

TEST_F(CalibrationFlow, ForgettingThePrintsWaitsForTheOwnerWhileLocked) {
    detector->enrolled = 4;
    watching();
    ownerFrame(0);
    ASSERT_EQ(model->enrolledPrintCount(), 4);
    probe().rest();
    // While locked this deletes nothing and the count stays at 4, so nobody at the locked screens
    // can remove the owner's prints.
    model->forgetFaceEnrolment();
    EXPECT_EQ(detector->forgets, 0);
    EXPECT_EQ(model->enrolledPrintCount(), 4);

    model->showScreen();
    owner.answer(true);
    scheduler.runPending();
    ASSERT_FALSE(model->isRestLocked());
    model->forgetFaceEnrolment();
    // One deletion for the two calls: the one made while locked added none.
    EXPECT_EQ(detector->forgets, 1);
    EXPECT_EQ(model->enrolledPrintCount(), 0);
}

TEST_F(CalibrationFlow, WithNothingStoredTheFirstSwitchOnCalibrates) {
    // Readable JSON whose yaw is text and not a number: it loads as no calibration at all, not as
    // one with a yaw of 0.
    store.setData(storedKey::calibration, "{\"yaw\": \"left\"}");
    make();
    EXPECT_FALSE(model->calibration());
    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    // Switching on was enough; with no calibration to watch by, the countdown starts once the
    // camera runs.
    EXPECT_EQ(model->calibrationStep(), Step::countdown(3));
}

}  // namespace
}  // namespace corvane
