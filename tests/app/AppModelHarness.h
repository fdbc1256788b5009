/*
 * Puts the real model on top of fakes and a virtual clock, so that a test decides when a task, a
 * camera picture or a permission answer arrives. What the model posts waits in the fake scheduler
 * until runPending or advance, and its background work waits in a deque that the test runs by
 * hand. The scenario helpers build on one another: watching brings the camera up, frame feeds it
 * one picture, and the longer ones play absences until the model rests or pauses. The probe
 * reaches fields the model does not publish, and expectStopped checks the state they share after a
 * stop.
 */
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "app/AppModel.h"
#include "app/StoredValues.h"
#include "fakes/FakeCamera.h"
#include "fakes/FakeCameraAccess.h"
#include "fakes/FakeCpuClock.h"
#include "fakes/FakeFaceDetection.h"
#include "fakes/FakeHotKey.h"
#include "fakes/FakeIdleSource.h"
#include "fakes/FakeKeyValueStore.h"
#include "fakes/FakeNotch.h"
#include "fakes/FakeOverlay.h"
#include "fakes/FakeOwnerAuthenticator.h"
#include "fakes/FakeProcessControl.h"
#include "fakes/FakeProximity.h"
#include "fakes/FakeReactionSwitches.h"
#include "fakes/FakeScheduler.h"
#include "fakes/FakeSystemEvents.h"
#include "fakes/FakeUpdates.h"
#include "fakes/FakeWindows.h"

namespace corvane {

// Reads the model's unobserved fields.
class AppModelProbe {
  public:
    // Keeps a plain reference, so a probe must not be used after the model it was made for has
    // been replaced or reset.
    explicit AppModelProbe(AppModel& model) : m(model) {}
    const std::optional<ShieldEngine>& engine() const { return m.engine_; }
    // The writable overload lets a test change the running engine in place, for example to give it
    // a drifted pose without playing the frames that cause one.
    std::optional<ShieldEngine>& engine() { return m.engine_; }
    double detectionRate() const { return m.detectionRate_; }
    const std::set<AppModel::PauseReason>& pauseReasons() const { return m.pauseReasons_; }
    std::optional<double> absentSince() const { return m.absentSince_; }
    std::optional<double> settledSince() const { return m.settledSince_; }
    std::optional<double> neutralSavedAt() const { return m.neutralSavedAt_; }
    bool resumingFromRest() const { return m.resumingFromRest_; }
    bool restWatching() const { return m.restWatchTask_.isPending(); }
    int framesSinceLastStat() const { return m.framesSinceLastStat_; }
    bool calibrationRequested() const { return m.calibrationRequested_; }
    std::size_t calibrationSamples() const { return m.calibrationSnapshots_.size(); }
    const HotKey* toggleHotKey() const { return m.toggleHotKey_.get(); }
    // From here on the calls go straight to the model's own functions, which puts it in a state
    // without the frames or clicks that normally lead there.
    void setCalibrationStep(std::optional<AppModel::CalibrationStep> step) { m.setCalibrationStep(step); }
    void setEnrolment(std::optional<FaceEnrolment> enrolment) { m.setEnrolment(std::move(enrolment)); }
    void setShieldState(const ShieldState& state) { m.setShieldState(state); }
    void setCameraStatus(const AppModel::CameraStatus& status) { m.setCameraStatus(status); }
    void setIsEnabled(bool value) { m.setIsEnabled(value); }
    void rest() { m.rest(); }
    void proximityChanged(ProximityState state) { m.proximityChanged(state); }

  private:
    AppModel& m;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AppModel; failed comparisons of a status then print words instead of raw bytes.
inline void PrintTo(const AppModel::CameraStatus& status, std::ostream* os) {
    // Indexed by the numeric value of kind, so the order must follow the Kind enum, and a new kind
    // needs its own entry here.
    static const char* const names[] = {"unavailable", "paused", "off", "starting", "watching", "denied", "resting"};
    *os << names[static_cast<int>(status.kind)];
    if (status.kind == AppModel::CameraStatus::Kind::unavailable) *os << "(" << status.reason << ")";
    if (status.kind == AppModel::CameraStatus::Kind::paused) *os << "(" << static_cast<int>(status.pause) << ")";
}

inline Calibration neutralPose() { return Calibration{0, 0, Point{0.5, 0.5}, 0.3}; }

// A face sitting straight at the calibrated spot; recognised as the owner when `recognised`.
inline DetectedFace ownerFace(bool recognised = false) {
    DetectedFace face;
    // The box spans 0.35 to 0.65 in both directions: its centre is 0.35 + 0.3 / 2 = 0.5 and its
    // size 0.3, which are the numbers in neutralPose.
    face.box = Rect{0.35, 0.35, 0.3, 0.3};
    face.confidence = 0.9;
    if (recognised) {
        face.sfaceMatch = 0.2;
        face.quality = 0.9;
        face.matchTurn = 0;
    }
    return face;
}

// The real model over fakes of every port, on virtual time.
class ModelHarness : public ::testing::Test {
  public:
    FakeScheduler scheduler;
    FakeKeyValueStore store;
    FakeIdleSource idle;
    FakeSystemEvents systemEvents;
    FakeOwnerAuthenticator owner;
    FakeHotKeyFactory hotKeys;
    FakeCameraAccess cameraAccess;
    FakeReactionSwitches reactions;
    FakeProcessControl process;
    FakeCpuClock cpu;
    FakeProximity proximity;
    FakeOverlay overlay;
    std::shared_ptr<FakeFaceDetection> detector = std::make_shared<FakeFaceDetection>();
    FakeCameraFactory cameras;
    FakeNotchFactory notches;
    FakeWindows windows;
    FakeUpdatesFactory updates;
    // Tasks stay in here after they have run, since nothing takes them out: front is the first
    // model's task and back the latest one's.
    std::deque<std::function<void()>> background;
    // Declared after the fakes so that it is destroyed before them.
    std::unique_ptr<AppModel> model;

    void storeCalibration() { saveCalibration(store, neutralPose()); }
    void storePreferences(const Preferences& preferences) { savePreferences(store, preferences); }

    AppModel& make() { return make(scheduler); }
    // The model on a scheduler of the test's own.
    AppModel& make(Scheduler& on) {
        // The new model is built before the assignment destroys the previous one, so for a moment
        // both use the same fakes. A test that needs the old one gone first calls model.reset().
        model = std::make_unique<AppModel>(AppServices{
            on, store, idle, systemEvents, owner, hotKeys, cameraAccess, reactions, process, cpu, proximity,
            overlay, detector, cameras.factory(), notches.factory(), windows.factories(), updates.factory(),
            [this](std::function<void()> task) { background.push_back(std::move(task)); }});
        return *model;
    }

    AppModelProbe probe() { return AppModelProbe(*model); }
    // The factory's camera exists as soon as the model is made, before the first start.
    FakeCamera& camera() { return *cameras.camera; }
    AppModel::CameraStatus status() const { return model->cameraStatus(); }

    // Stored calibration, model built, switched on and the camera watching with an engine.
    void watching() {
        // Has to be stored before the camera starts: with no calibration the model begins
        // calibrating and builds no engine.
        storeCalibration();
        make();
        // Each runPending carries out one stage: first the start-up work, then the camera start
        // asked for by the switch, then the outcome of finishStart.
        scheduler.runPending();
        model->setEnabled(true);
        scheduler.runPending();
        camera().finishStart();
        scheduler.runPending();
        ASSERT_EQ(status(), AppModel::CameraStatus::watching());
    }

    // One frame at time t with the given faces (the detector answers for it).
    void frame(double t, std::vector<DetectedFace> faces, std::optional<bool> enrolled = std::nullopt) {
        // Set before the delivery, because the detector answers from it. Only this timestamp
        // moves; the scheduler's clock is not advanced by a frame.
        detector->snapshot = FaceSnapshot{t, std::move(faces), enrolled};
        camera().deliver(t);
        scheduler.runPending();
    }
    void absentFrame(double t) { frame(t, {}); }
    void ownerFrame(double t, bool recognised = false) {
        frame(t, {ownerFace(recognised)}, recognised ? std::optional<bool>(true) : std::nullopt);
    }

    // Lets `seconds` pass while the camera keeps sending pictures, one a second, in which nothing
    // could be analysed: a working camera that tells the model nothing.
    void advanceWithPictures(double seconds) {
        // The last step may be shorter: 2.5 seconds pass as 1, 1 and 0.5. The tolerance keeps a
        // rounding remainder from adding another picture.
        for (double left = seconds; left > 1e-9; left -= 1) {
            // Time passes before the picture comes, so the silence lasts one second at most and
            // stays below the five seconds that count as a failure.
            scheduler.advance(std::min(1.0, left));
            if (!camera().running) continue;
            const bool failing = std::exchange(detector->failing, true);
            camera().deliver(0);
            detector->failing = failing;
            scheduler.runPending();
        }
    }

    // Frames every half second over [from, to].
    void frames(double from, double to, const std::function<void(double)>& each) {
        // Both ends are included: from 0.5 to 12 gives 24 calls.
        for (double t = from; t <= to + 1e-9; t += 0.5) each(t);
    }

    // Watching, then absent until the model rests and locks.
    void restLocked() {
        watching();
        // The owner is seen once before leaving, so the absence starts from a known presence. Once
        // the model stops watching, the remaining times pass without a frame.
        ownerFrame(0);
        frames(0.5, 70.0, [&](double t) {
            if (status() == AppModel::CameraStatus::watching()) absentFrame(t);
        });
        ASSERT_EQ(status(), AppModel::CameraStatus::resting());
        ASSERT_TRUE(model->isRestLocked());
    }

    // From watching: the owner leaves until the model rests, comes back, authenticates at the
    // covered screens and then types where the camera cannot see them until the engine asks to
    // pause. The camera stops with noFaceSeen, unlocked and uncovered.
    void pausedForNoFace() {
        idle.setAll(100);
        // Continues from the last picture, so timestamps keep rising: after a frame at 0 the
        // absence starts at 0.5. The bound on t ends the loop if the model never rests.
        double t = detector->snapshot.timestamp + 0.5;  // after the last frame
        for (; status() == AppModel::CameraStatus::watching() && t < 1000; t += 0.5) absentFrame(t);
        ASSERT_EQ(status(), AppModel::CameraStatus::resting());
        model->updatePreferences([](Preferences& p) { p.lockAfterAbsent = 300; });
        idle.set(InputEventKind::keyDown, 0.5);  // typing
        // The resting model notices the key press only as time passes; that starts the camera, and
        // only then is there a start to finish.
        scheduler.advance(1.0);
        camera().finishStart();
        scheduler.runPending();
        ASSERT_EQ(status(), AppModel::CameraStatus::watching());
        // Showing the screen is what asks for authentication, so it must come before the answer.
        model->showScreen();
        ASSERT_TRUE(owner.answer(true));
        ASSERT_FALSE(model->isRestLocked());
        for (t += 100; status() == AppModel::CameraStatus::watching() && t < 2000; t += 0.5) absentFrame(t);
        ASSERT_EQ(status(), AppModel::CameraStatus::paused(AppModel::PauseReason::noFaceSeen));
    }

    // What every stop leaves behind.
    void expectStopped() {
        EXPECT_FALSE(probe().engine());
        EXPECT_FALSE(model->latestSnapshot());
        EXPECT_EQ(model->measuredFPS(), 0);
        EXPECT_EQ(model->cpuPercent(), 0);
        // The rate the camera begins with; a rate lowered while watching has to be back here.
        EXPECT_EQ(probe().detectionRate(), 8);
        EXPECT_FALSE(probe().absentSince());
        EXPECT_FALSE(probe().settledSince());
        EXPECT_FALSE(probe().neutralSavedAt());
        EXPECT_FALSE(probe().restWatching());
        EXPECT_FALSE(probe().resumingFromRest());
        EXPECT_FALSE(camera().running);
        // A rest lock outlives the stop: the screens stay covered until the owner authenticates.
        // Without one, the stop must uncover them.
        if (model->isRestLocked()) {
            EXPECT_TRUE(model->shieldState().isShielded);
            EXPECT_TRUE(overlay.visible);
        } else {
            EXPECT_EQ(model->shieldState(), ShieldState::unshielded());
            EXPECT_FALSE(overlay.visible);
        }
    }
};

}  // namespace corvane
