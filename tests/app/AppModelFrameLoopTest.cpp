/*
 * Drives an AppModel through the test harness, one camera frame at a time, and checks what each
 * frame may change. Most tests call watching(), then feed frames with explicit timestamps, so
 * waits of 10, 30 or 60 seconds are measured in frame time and not in real time. Work is queued on
 * a fake scheduler, so a delivered frame or a finished camera start shows its effect only after
 * runPending(). The probe reads and sets the model's inner state, while the fake detector, store,
 * overlay and camera record what the model asked of them. The later tests skip the frame flow:
 * they place a state directly and compare the derived texts, symbols, predicates and change
 * signals.
 */
#include "AppModelHarness.h"

#include <cmath>

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Pause = AppModel::PauseReason;
using Step = AppModel::CalibrationStep;

// Adds nothing to the harness but the suite name. GoogleTest builds a fresh fixture for each test,
// so counters and stored values do not carry over from one test to the next.
class FrameLoop : public ModelHarness {};

TEST_F(FrameLoop, FramesChangeNothingUnlessWatching) {
    storeCalibration();
    make();
    model->setEnabled(true);
    scheduler.runPending();
    ASSERT_EQ(status(), Status::starting());
    // The size differs from the 640 × 480 expected below, so a frame wrongly accepted while the
    // camera is still starting would show up in frameSize() as well as in the frame count and the
    // snapshot.
    camera().deliver(1.0, 1280, 720);
    scheduler.runPending();
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
    // braces. The same holds for the other braced values with commas in this file.
    EXPECT_EQ(model->frameSize(), (Size{640, 480}));
    EXPECT_EQ(probe().framesSinceLastStat(), 0);
    EXPECT_FALSE(model->latestSnapshot());

    // The start must be finished and the queue run before the next frame, or the model would still
    // be starting and would ignore that one too.
    camera().finishStart();
    scheduler.runPending();
    camera().deliver(2.0, 1280, 720);
    scheduler.runPending();
    EXPECT_EQ(model->frameSize(), (Size{1280, 720}));
    EXPECT_EQ(probe().framesSinceLastStat(), 1);
    ASSERT_TRUE(model->latestSnapshot());
    EXPECT_EQ(model->latestSnapshot()->timestamp, 2.0);
}

TEST_F(FrameLoop, AFrameWithoutSnapshotOnlyCountsAFailure) {
    watching();
    ownerFrame(0);
    const auto snapshot = model->latestSnapshot();
    // These are copies taken after one good frame. They give the failed frame something to
    // destroy: with nothing detected yet, an unwanted reset could pass unnoticed.
    const auto shield = model->shieldState();
    const int writes = detector->neutralWrites;
    detector->failing = true;
    camera().deliver(0.5);
    scheduler.runPending();
    EXPECT_EQ(model->detectionFailures(), 1);
    // The count is 2 because the good frame and the failed one both count: the statistic measures
    // frames received, not frames detected.
    EXPECT_EQ(probe().framesSinceLastStat(), 2);
    EXPECT_EQ(model->latestSnapshot(), snapshot);
    EXPECT_EQ(model->shieldState(), shield);
    EXPECT_EQ(detector->neutralWrites, writes) << "nothing is evaluated";
}

TEST_F(FrameLoop, EveryEvaluatedFrameHandsTheAdaptedPoseToTheDetector) {
    watching();
    ownerFrame(0);
    ownerFrame(0.5);
    // There is one write per evaluated frame, so other tests use this counter to tell whether a
    // frame reached the engine: an unchanged count means that it was held back.
    EXPECT_EQ(detector->neutralWrites, 2);
    EXPECT_EQ(detector->neutral, probe().engine()->calibration);
    // Faces the engine would not count as onlookers need not be searched for.
    const auto& engine = *probe().engine();
    EXPECT_DOUBLE_EQ(detector->smallestFace, engine.calibration.height * engine.settings.onlookerMinRelativeHeight);
}

TEST_F(FrameLoop, RestsWhenAbsentForExactlyLockAfterAbsentAndAnotherReasonRestartsTheWait) {
    watching();
    ownerFrame(0);
    double t = 0.5;
    // How many absent frames it takes before the model calls the owner absent is left to the
    // engine, so the loop runs until the probe reports a start time. The waits below are measured
    // from that time and not from the first absent frame.
    for (; !probe().absentSince(); t += 0.5) absentFrame(t);
    const double first = *probe().absentSince();
    EXPECT_EQ(model->shieldState().reason, ShieldReason::absent);

    // Half of the 60 second wait passes before the owner returns. If that half still counted, the
    // rest would begin during the second wait and the check for watching below would fail.
    for (; t < first + 30; t += 0.5) absentFrame(t);
    ownerFrame(t);  // the owner is back for a frame: the wait starts again
    EXPECT_FALSE(probe().absentSince());
    t += 0.5;
    for (; !probe().absentSince(); t += 0.5) absentFrame(t);
    const double second = *probe().absentSince();
    // The small tolerance keeps rounding from letting the frame at the limit itself into the loop.
    // If the wait began at 40, for example, the last frame here would come at 99.5 and the one at
    // 100 would be sent separately below.
    for (; t < second + 60 - 1e-9; t += 0.5) absentFrame(t);
    EXPECT_EQ(status(), Status::watching()) << "one frame short of the limit";
    absentFrame(second + 60);
    EXPECT_EQ(status(), Status::resting());
    EXPECT_TRUE(model->isRestLocked());
    EXPECT_TRUE(overlay.locked);
    // Resting stops the camera and drops the engine, but the shield must stay up with its reason,
    // since no further frame could raise it again.
    EXPECT_EQ(model->shieldState(), (ShieldState{true, ShieldReason::absent, false}));
    EXPECT_TRUE(overlay.visible);
    EXPECT_FALSE(probe().engine());
    EXPECT_FALSE(camera().running);
    EXPECT_TRUE(probe().restWatching());
}

TEST_F(FrameLoop, SettledForTenSecondsHalvesTheRateAndOneUnsettledFrameRestoresIt) {
    watching();
    ownerFrame(0);
    double t = 0.5;
    // Settling takes as many owner frames as the engine needs, so the ten seconds are counted from
    // the time that the probe reports.
    for (; !probe().settledSince(); t += 0.5) ownerFrame(t);
    const double since = *probe().settledSince();
    for (; t < since + 10 - 1e-9; t += 0.5) ownerFrame(t);
    // The camera fake records each rate asked for. An empty list here means that nothing was
    // requested up to the last frame before the ten seconds were full.
    EXPECT_TRUE(camera().frameRates.empty());
    ownerFrame(since + 10);
    // Braces make this a list holding the single value 4. Parentheses would make a vector of four
    // zeros.
    EXPECT_EQ(camera().frameRates, std::vector<double>{4});
    EXPECT_EQ(probe().detectionRate(), 4);
    // Nine more settled frames follow, from 10.5 to 14.5 seconds after settling. The loop leaves t
    // at 15 seconds, which is the time of the absent frame below.
    for (t = since + 10.5; t < since + 15; t += 0.5) ownerFrame(t);
    EXPECT_EQ(camera().frameRates, std::vector<double>{4}) << "asked only on change";
    absentFrame(t);
    // Going back up needs no waiting time: the first unsettled frame asks for 8 again and clears
    // the settled time, so a new slowdown has to earn its full ten seconds.
    EXPECT_EQ(camera().frameRates, (std::vector<double>{4, 8}));
    EXPECT_FALSE(probe().settledSince());
}

TEST_F(FrameLoop, TheAdaptedPoseIsStoredEveryThirtySecondsOnlyWhenItDrifted) {
    watching();
    ownerFrame(0);
    EXPECT_EQ(probe().neutralSavedAt(), 0.0);
    const int writes = store.writeCount;
    // Steps of 0.5 are exact in binary floating point, so the loop does reach 30 itself, the frame
    // on which the next save is due.
    for (double t = 0.5; t <= 30; t += 0.5) ownerFrame(t);
    EXPECT_EQ(store.writeCount, writes) << "an unchanged pose is not stored";
    // The time moves on although nothing was written. The next check is therefore due at 60, not
    // on the frame right after the pose drifts.
    EXPECT_EQ(probe().neutralSavedAt(), 30.0);

    // Changing the engine's own copy stands in for slow adaptation. The model's calibration must
    // stay as it was until the frame at 60, when the model and the store take over the new pose
    // together.
    probe().engine()->calibration.yaw = 4;
    for (double t = 30.5; t < 60; t += 0.5) ownerFrame(t);
    EXPECT_EQ(model->calibration(), neutralPose());
    ownerFrame(60);
    ASSERT_TRUE(model->calibration());
    EXPECT_NE(model->calibration(), neutralPose());
    EXPECT_EQ(loadCalibration(store), model->calibration());
}

TEST_F(FrameLoop, TheEnginesPauseRequestStopsWithNoFaceSeenUntilAPauseCycle) {
    // The owner has authenticated at the covered screens, so the request is believed to come from
    // the owner working where the camera cannot see them.
    watching();
    ownerFrame(0);
    pausedForNoFace();
    EXPECT_EQ(status(), Status::paused(Pause::noFaceSeen));
    EXPECT_EQ(model->statusText(), "Paused: no face seen for a minute while you were working");
    EXPECT_EQ(model->menuBarSymbol(), "eye.trianglebadge.exclamationmark");
    // This pause is held in the status alone and not in the set of reasons. The lock and unlock
    // below add a reason and take it away again, and that cycle is what restarts the camera.
    EXPECT_TRUE(probe().pauseReasons().empty());
    EXPECT_FALSE(model->isRestLocked()) << "paused before the rest timer could fire";
    expectStopped();

    systemEvents.deliver(SystemEvent::screenIsLocked);
    systemEvents.deliver(SystemEvent::screenIsUnlocked);
    scheduler.runPending();
    // Unlocking only begins a new start. The camera must report that it is ready, and the queue
    // must run again, before the model is watching.
    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
}

TEST_F(FrameLoop, EnrolmentCopiesProgressOnlyWhenItVisiblyChanges) {
    watching();
    ownerFrame(0);
    // Model and detector begin with equal progress, and the signal is connected only afterwards,
    // so the count covers nothing but the differences made below.
    probe().setEnrolment(FaceEnrolment{});
    detector->progress = FaceEnrolment{};
    int notified = 0;
    QObject::connect(model.get(), &AppModel::enrolmentChanged, [&] { ++notified; });
    const int writes = detector->neutralWrites;

    detector->progress->capturedSectors = {1, 2};
    ownerFrame(0.5);
    EXPECT_EQ(notified, 0) << "captured sectors alone are not progress";
    detector->progress->completedSectors = {1};
    // The captured sectors are still {1, 2} here. The new completed sector is what makes the model
    // copy the progress and notify once.
    ownerFrame(1.0);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(model->enrolment()->completedSectors, std::set<int>{1});
    EXPECT_EQ(detector->neutralWrites, writes) << "the engine does not see enrolment frames";
    EXPECT_FALSE(model->canCalibrate());
}

TEST_F(FrameLoop, CalibrationStepsKeepFramesFromTheEngine) {
    watching();
    ownerFrame(0);
    const int writes = detector->neutralWrites;
    for (auto step : {Step::countdown(2), Step::done(), Step::offeringRurareduzUr(), Step::measuring()}) {
        probe().setCalibrationStep(step);
        ownerFrame(1.0);
        // The frame is still detected and its snapshot published during a calibration step. Only
        // the evaluation is left out, as the unchanged write count shows after the loop.
        EXPECT_EQ(model->latestSnapshot()->timestamp, 1.0);
    }
    EXPECT_EQ(detector->neutralWrites, writes);
}

TEST_F(FrameLoop, EnrolledCountFollowsTheDetector) {
    watching();
    // The detector's count is changed before the frame because the model takes it over while
    // handling one.
    detector->enrolled = 4;
    ownerFrame(0);
    EXPECT_EQ(model->enrolledPrintCount(), 4);
}

TEST_F(FrameLoop, ActivityMeansAnEventLessThanFiveSecondsAgo) {
    make();
    EXPECT_FALSE(model->userIsActive());
    // The limit is exclusive: 5.0 seconds is already idle, while 4.99 is active. The mouse button
    // stays at 5.0 when the movement is set, so one recent kind of event is enough.
    idle.set(InputEventKind::leftMouseDown, 5.0);
    EXPECT_FALSE(model->userIsActive());
    idle.set(InputEventKind::mouseMoved, 4.99);
    EXPECT_TRUE(model->userIsActive());
}

// ----- Notifications --------------------------------------------------------------------------

TEST_F(FrameLoop, ObservedFieldsNotifyOnlyOnChangeAndInPlaceChangesAlways) {
    watching();
    // The local status hides the fixture's status() inside this test. The signals are connected
    // after watching(), so changes made during start-up are not counted.
    int status = 0, size = 0, failures = 0, prefs = 0, shield = 0;
    QObject::connect(model.get(), &AppModel::cameraStatusChanged, [&] { ++status; });
    QObject::connect(model.get(), &AppModel::frameSizeChanged, [&] { ++size; });
    QObject::connect(model.get(), &AppModel::detectionFailuresChanged, [&] { ++failures; });
    QObject::connect(model.get(), &AppModel::preferencesChanged, [&] { ++prefs; });
    QObject::connect(model.get(), &AppModel::shieldStateChanged, [&] { ++shield; });

    probe().setCameraStatus(Status::watching());
    EXPECT_EQ(status, 0);
    for (double t : {0.0, 0.5, 1.0}) ownerFrame(t);
    EXPECT_EQ(size, 0) << "640 × 480 all along";
    EXPECT_EQ(shield, 0) << "unshielded all along";
    detector->failing = true;
    // Two frames are queued before the scheduler runs, and both must be handled: the failures go
    // up by two, with a signal for each.
    camera().deliver(1.5);
    camera().deliver(2.0);
    scheduler.runPending();
    EXPECT_EQ(failures, 2);

    const int writes = store.writeCount;
    // Setting an equal value is compared and dropped. updatePreferences() hands out a reference
    // instead and signals in any case, but it still writes to the store only if the result
    // differs.
    model->setPreferences(model->preferences());
    EXPECT_EQ(prefs, 0);
    model->updatePreferences([](Preferences&) {});
    EXPECT_EQ(prefs, 1) << "an in-place change always notifies";
    EXPECT_EQ(store.writeCount, writes) << "but saves nothing when nothing changed";
    model->updatePreferences([](Preferences& p) { p.dimming = 0.2; });
    EXPECT_EQ(store.writeCount, writes + 1);
    EXPECT_EQ(overlay.dimming, 0.2);
}

// ----- Derived texts and symbols ----------------------------------------------------------------

struct TextCase {
    // The fields up to step are the inputs placed into the model, and text and symbol are the
    // results expected. An empty text means that the model has no status line to show, which
    // differs from an empty string.
    const char* name;
    bool enabled;
    Preferences::DetectionMode mode;
    bool paired;
    BluetoothAvailability availability;
    Status status;
    ShieldState shield;
    std::optional<Step> step;
    std::optional<std::string> text;
    std::string symbol;
};

TEST_F(FrameLoop, StatusTextsAndSymbols) {
    using M = Preferences::DetectionMode;
    using A = BluetoothAvailability;
    const ShieldState none{};
    const auto by = [](ShieldReason r) { return ShieldState{true, r, false}; };
    const std::string warn = "eye.trianglebadge.exclamationmark";
    // The rows also fix which input wins. Calibrating hides an active shield, a denied camera is
    // reported even when switched off, and a radio that is off matters only in a mode that uses
    // Bluetooth. With the camera watching, that problem is added to the text but the symbol stays
    // the normal one.
    const std::vector<TextCase> cases = {
        {"off, camera mode", false, M::camera, false, A::on, Status::off(), none, {}, std::nullopt, "eye.slash.circle"},
        {"Bluetooth only, nothing paired",
         true,
         M::bluetooth,
         false,
         A::on,
         Status::off(),
         none,
         {},
         "Add your phone or watch in Settings",
         warn},
        {"Bluetooth only, device away",
         true,
         M::bluetooth,
         true,
         A::on,
         Status::off(),
         by(ShieldReason::deviceAway),
         {},
         "Locked: Pixel moved away",
         "eye.slash.fill"},
        {"Bluetooth only, following",
         true,
         M::bluetooth,
         true,
         A::on,
         Status::off(),
         none,
         {},
         "Following Pixel",
         "eye.slash.circle.fill"},
        {"Bluetooth only, before the Bluetooth service answered",
         true,
         M::bluetooth,
         true,
         A::unknown,
         Status::off(),
         none,
         {},
         std::nullopt,
         "eye.slash.circle.fill"},
        {"Bluetooth only, radio off",
         true,
         M::bluetooth,
         true,
         A::off,
         Status::off(),
         none,
         {},
         "Bluetooth is off",
         warn},
        {"Bluetooth only, access denied",
         true,
         M::bluetooth,
         true,
         A::denied,
         Status::off(),
         none,
         {},
         "Bluetooth access denied",
         warn},
        {"Bluetooth only, no LE",
         true,
         M::bluetooth,
         true,
         A::unsupported,
         Status::off(),
         none,
         {},
         "This computer has no Bluetooth LE",
         warn},
        {"watching", true, M::camera, false, A::off, Status::watching(), none, {}, "Watching", "eye.slash.circle.fill"},
        {"watching with a Bluetooth problem",
         true,
         M::cameraAndBluetooth,
         true,
         A::off,
         Status::watching(),
         none,
         {},
         "Watching. Bluetooth is off",
         "eye.slash.circle.fill"},
        {"looked away",
         true,
         M::camera,
         false,
         A::on,
         Status::watching(),
         by(ShieldReason::lookAway),
         {},
         "Shielded: you looked away",
         "eye.slash.fill"},
        {"left",
         true,
         M::camera,
         false,
         A::on,
         Status::watching(),
         by(ShieldReason::absent),
         {},
         "Shielded: you left",
         "eye.slash.fill"},
        {"onlooker",
         true,
         M::camera,
         false,
         A::on,
         Status::watching(),
         by(ShieldReason::onlooker),
         {},
         "Shielded: someone is looking",
         "eye.slash.fill"},
        {"device away while watching",
         true,
         M::cameraAndBluetooth,
         false,
         A::on,
         Status::watching(),
         by(ShieldReason::deviceAway),
         {},
         "Shielded: your device moved away",
         "eye.slash.fill"},
        {"calibrating", true, M::camera, false, A::on, Status::watching(), by(ShieldReason::absent), Step::measuring(),
         "Calibrating", "eye.circle"},
        {"unavailable",
         true,
         M::camera,
         false,
         A::on,
         Status::unavailable("No camera found."),
         none,
         {},
         "Camera unavailable: No camera found.",
         warn},
        {"asleep",
         true,
         M::camera,
         false,
         A::on,
         Status::paused(Pause::sleep),
         none,
         {},
         "Paused while the computer is asleep",
         warn},
        {"displays asleep",
         true,
         M::camera,
         false,
         A::on,
         Status::paused(Pause::displaysAsleep),
         none,
         {},
         "Paused while the displays are asleep",
         warn},
        {"screen locked",
         true,
         M::camera,
         false,
         A::on,
         Status::paused(Pause::screenLocked),
         none,
         {},
         "Paused while the screen is locked",
         warn},
        {"starting",
         true,
         M::camera,
         false,
         A::on,
         Status::starting(),
         none,
         {},
         "Starting camera…",
         "eye.slash.circle.fill"},
        {"denied", false, M::camera, false, A::on, Status::denied(), none, {}, "Camera access denied", warn},
        {"resting",
         true,
         M::camera,
         false,
         A::on,
         Status::resting(),
         by(ShieldReason::absent),
         {},
         "Asleep while you are away. The screen stays blurred.",
         "eye.slash.fill"},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One model serves all rows, so each row sets every input again. Preferences go first:
        // whatever a change of mode does to the switch, camera status, shield or step is then
        // overwritten by the probe calls below.
        model->updatePreferences([&](Preferences& p) {
            p.detectionMode = c.mode;
            // Without this reset, an unpaired row would inherit the Pixel of the row before it and
            // show its name.
            p.pairedDevice.reset();
            if (c.paired) p.pairedDevice = PairedDevice{Uuid::random(), "Pixel", "le:1", {}, {}, {}};
        });
        proximity.available = c.availability;
        probe().setIsEnabled(c.enabled);
        probe().setCameraStatus(c.status);
        probe().setShieldState(c.shield);
        probe().setCalibrationStep(c.step);
        EXPECT_EQ(model->statusText(), c.text);
        EXPECT_EQ(model->menuBarSymbol(), c.symbol);
    }
}

// Without a system bus, with the Bluetooth service gone or answering with an error, nothing can be
// heard: Bluetooth only must not read as following with the healthy symbol, nor as a computer
// without Bluetooth.
TEST_F(FrameLoop, AnUnreachableBluetoothServiceIsAProblemOfItsOwn) {
    const struct {
        BluetoothService service;
        // The error name is given only for answeredWithError, where it ends up in brackets in the
        // text. Two different names show that it is passed through and not fixed.
        std::optional<std::string> error;
        std::string text;
    } cases[] = {
        {BluetoothService::noSystemBus, {}, "Bluetooth is unavailable: there is no system bus"},
        {BluetoothService::notRunning, {}, "Bluetooth is unavailable: the Bluetooth service is not running"},
        {BluetoothService::notAnswering, {}, "Bluetooth is unavailable: the Bluetooth service is not answering"},
        {BluetoothService::answeredWithError, "org.bluez.Error.Failed",
         "Bluetooth is unavailable: the Bluetooth service answered with an error (org.bluez.Error.Failed)"},
        {BluetoothService::answeredWithError, "org.freedesktop.DBus.Error.UnknownMethod",
         "Bluetooth is unavailable: the Bluetooth service answered with an error "
         "(org.freedesktop.DBus.Error.UnknownMethod)"},
        {BluetoothService::running, {}, "This computer has no Bluetooth LE"},
    };
    make();
    model->updatePreferences([](Preferences& p) {
        p.detectionMode = Preferences::DetectionMode::bluetooth;
        p.pairedDevice = PairedDevice{Uuid::random(), "Pixel", "le:1", {}, {}, {}};
    });
    probe().setIsEnabled(true);
    probe().setCameraStatus(Status::off());
    // Availability is unsupported for all the rows, so the service state alone decides the text.
    // Only with the service running does it mean that the computer has no Bluetooth LE.
    proximity.available = BluetoothAvailability::unsupported;
    int notified = 0;
    QObject::connect(model.get(), &AppModel::statusChanged, [&] { ++notified; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const int before = notified;
        proximity.setService(c.service, c.error);
        // Exactly one signal is expected per row. This includes the step between the two error
        // rows, where the service state stays the same and only the error name changes.
        EXPECT_EQ(notified, before + 1);
        EXPECT_EQ(model->bluetoothProblem(), c.text);
        EXPECT_EQ(model->statusText(), c.text);
        EXPECT_EQ(model->menuBarSymbol(), "eye.trianglebadge.exclamationmark");
    }
}

TEST_F(FrameLoop, PredicatesBesideTheTexts) {
    make();
    EXPECT_EQ(model->deviceName(), "your device");
    EXPECT_FALSE(model->bluetoothProblem());
    EXPECT_FALSE(model->isBluetoothOnly());
    EXPECT_TRUE(model->canCalibrate()) << "the shield may be off";

    probe().setCalibrationStep(Step::countdown(3));
    EXPECT_FALSE(model->canCalibrate());
    // Each obstacle is removed before the next is tried, so every refusal to calibrate has a
    // single cause: first the running step, then the denied camera, then the Bluetooth mode.
    probe().setCalibrationStep(std::nullopt);
    probe().setCameraStatus(Status::denied());
    EXPECT_FALSE(model->canCalibrate());
    probe().setCameraStatus(Status::off());
    model->updatePreferences([](Preferences& p) { p.detectionMode = Preferences::DetectionMode::bluetooth; });
    EXPECT_FALSE(model->canCalibrate());
    EXPECT_FALSE(model->isBluetoothOnly()) << "only while switched on";
    probe().setIsEnabled(true);
    EXPECT_TRUE(model->isBluetoothOnly());
    model->updatePreferences(
        [](Preferences& p) { p.pairedDevice = PairedDevice{Uuid::random(), "Watch", "le:2", {}, {}, {}}; });
    EXPECT_EQ(model->deviceName(), "Watch");
}

TEST_F(FrameLoop, DerivedTextReadersHearAboutEveryInput) {
    make();
    int notified = 0;
    QObject::connect(model.get(), &AppModel::statusChanged, [&] { ++notified; });
    // Each of the three calls changes a different input of the status text and must signal once.
    // Readers can then listen to statusChanged alone and need not follow the inputs one by one.
    proximity.setAvailability(BluetoothAvailability::off);
    probe().setCameraStatus(Status::starting());
    probe().setShieldState({true, ShieldReason::absent, false});
    EXPECT_EQ(notified, 3);
}

}  // namespace
}  // namespace corvane
