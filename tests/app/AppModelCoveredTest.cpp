// Covered screens stay covered: what a person at the unattended computer, or a failing camera, can
// and cannot do to a shield that is up.
#include "AppModelHarness.h"

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Pause = AppModel::PauseReason;
using Cause = AppModel::UncoverCause;

const ShieldState absentShield{true, ShieldReason::absent, false};

// A face well off to the side and turned away: the owner is there but looks elsewhere.
DetectedFace turnedAway() {
    DetectedFace face = ownerFace();
    face.yaw = 80;
    return face;
}

class Covered : public ModelHarness {
  public:
    // Watching with the owner gone until the absence shows; returns the next frame time.
    double coveredAbsent() {
        watching();
        ownerFrame(0);
        double t = 0.5;
        for (; model->shieldState() != absentShield; t += 0.5) absentFrame(t);
        return t;
    }
    void expectRestLockedShowing(const ShieldState& shown) {
        EXPECT_TRUE(model->isRestLocked());
        EXPECT_TRUE(overlay.locked);
        EXPECT_EQ(model->shieldState(), shown);
        EXPECT_TRUE(overlay.visible);
    }
    void unlockByOwner() {
        model->showScreen();
        ASSERT_EQ(owner.reasons.back(), "show your screen");
        ASSERT_TRUE(owner.answer(true));
    }
};

// ----- A camera that fails while covered --------------------------------------------------------

struct Failure {
    const char* name;
    std::function<void(Covered&)> fail;
};

struct Cover {
    const char* name;
    std::function<void(Covered&)> cover;
    ShieldState kept;  // what the rest lock shows
};

TEST_F(Covered, ACameraFailingWhileCoveredRestsLockedAndKeepsTheReason) {
    const std::vector<Failure> failures = {
        {"unplugged", [](Covered& h) { h.camera().fail("The camera was disconnected."); }},
        {"undecodable", [](Covered& h) { h.camera().fail("The camera stopped unexpectedly."); }},
        {"silent", [](Covered& h) { h.scheduler.advance(AppModel::cameraSilenceLimit); }},
    };
    const std::vector<Cover> covers = {
        {"absent", [](Covered& h) { h.coveredAbsent(); }, absentShield},
        {"looked away",
         [](Covered& h) {
             h.watching();
             for (double t = 0; t <= 2; t += 0.5) h.frame(t, {turnedAway()});
             ASSERT_EQ(h.model->shieldState(), (ShieldState{true, ShieldReason::lookAway, false}));
         },
         ShieldState{true, ShieldReason::lookAway, false}},
        {"absent, shown on request a moment ago",
         [](Covered& h) {
             const double t = h.coveredAbsent();
             h.model->showScreen();
             h.absentFrame(t);
             ASSERT_FALSE(h.model->shieldState().isShielded);
         },
         absentShield},
    };
    for (const auto& cover : covers) {
        for (const auto& failure : failures) {
            SCOPED_TRACE(std::string(cover.name) + ", " + failure.name);
            cover.cover(*this);
            failure.fail(*this);
            scheduler.runPending();
            EXPECT_EQ(status(), Status::resting());
            expectRestLockedShowing(cover.kept);
            EXPECT_FALSE(probe().engine());

            // Only the owner uncovers them.
            model->showScreen();
            owner.answer(false);
            expectRestLockedShowing(cover.kept);
            unlockByOwner();
            EXPECT_FALSE(model->isRestLocked());
            EXPECT_FALSE(overlay.visible);
            EXPECT_EQ(model->uncoverCause(), Cause::owner);

            model.reset();
            store.values.clear();
            overlay = {};
            owner.reasons.clear();
            scheduler.runPending();
        }
    }
}

TEST_F(Covered, AFailedCameraThatComesBackWatchesAgainWithoutSwitchingOffAndOn) {
    // Covered: the failure rests; activity finds no camera; its return starts it, still locked.
    coveredAbsent();
    camera().fail("The camera was disconnected.");
    scheduler.runPending();
    idle.set(InputEventKind::keyDown, 0.2);
    scheduler.advance(1.0);
    camera().finishStart("No camera found.");
    scheduler.runPending();
    EXPECT_EQ(status(), Status::unavailable("No camera found."));
    expectRestLockedShowing(absentShield);

    const int starts = camera().startCalls;
    camera().arrive("/dev/video0");
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, starts + 1);
    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
    ASSERT_TRUE(probe().engine());
    expectRestLockedShowing(absentShield);
    ownerFrame(500);
    ownerFrame(500.5);
    expectRestLockedShowing(absentShield);

    // Not covered: the failure stops the camera; its return starts it again.
    model.reset();
    overlay = {};
    idle.setAll(100);
    watching();
    ownerFrame(0);
    camera().fail("The camera was disconnected.");
    scheduler.runPending();
    EXPECT_EQ(status(), Status::unavailable("The camera was disconnected."));
    EXPECT_FALSE(model->isRestLocked());
    camera().arrive("/dev/video0");
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    EXPECT_EQ(status(), Status::watching());
    EXPECT_FALSE(model->isRestLocked());

    // A camera appearing while watching, switched off or paused starts nothing.
    const int before = camera().startCalls;
    camera().arrive("/dev/video1");
    scheduler.runPending();
    systemEvents.deliver(SystemEvent::screenIsLocked);
    camera().arrive("/dev/video1");
    scheduler.runPending();
    model->setEnabled(false);
    camera().arrive("/dev/video1");
    scheduler.runPending();
    EXPECT_EQ(camera().startCalls, before);
}

// ----- Show-screen requests and the rest lock ---------------------------------------------------

TEST_F(Covered, ShowScreenRequestsNeverPostponeTheRestLock) {
    double t = coveredAbsent();
    const double first = *probe().absentSince();
    // Esc every 2.4 seconds: each shows the screens for a while, none restarts the count.
    double nextEscape = t;
    for (; status() == Status::watching() && t < first + 120; t += 0.5) {
        if (t >= nextEscape) {
            model->showScreen();
            nextEscape += 2.4;
        }
        absentFrame(t);
    }
    EXPECT_DOUBLE_EQ(t - 0.5, first + 60) << "rested when the owner had been gone lockAfterAbsent";
    EXPECT_EQ(status(), Status::resting());
    expectRestLockedShowing(absentShield);
    EXPECT_TRUE(owner.reasons.empty()) << "no request while unlocked asks the owner";
}

TEST_F(Covered, TheCountRestartsOnlyForTheOwnersFaceOrAuthentication) {
    double t = coveredAbsent();
    const double first = *probe().absentSince();
    // Someone else looking on top of the absence changes the reason shown, not the count.
    DetectedFace stranger = ownerFace();
    stranger.box = Rect{0.05, 0.4, 0.3, 0.3};
    stranger.sfaceMatch = 0.9;
    stranger.quality = 0.9;
    for (double end = t + 5; t < end; t += 0.5) frame(t, {stranger}, true);
    for (; t < first + 20; t += 0.5) absentFrame(t);
    EXPECT_EQ(probe().absentSince(), first);

    ownerFrame(t);
    EXPECT_FALSE(probe().absentSince()) << "the owner's face restarts it";

    // After a rest and a wake the owner authenticates: the count starts again from there.
    model.reset();
    overlay = {};
    restLocked();
    idle.set(InputEventKind::keyDown, 0.2);
    scheduler.advance(1.0);
    camera().finishStart();
    scheduler.runPending();
    idle.setAll(100);
    for (t = 200; t < 230; t += 0.5) absentFrame(t);
    ASSERT_TRUE(probe().absentSince());
    unlockByOwner();
    EXPECT_FALSE(probe().absentSince());
}

// ----- Typing at covered screens ----------------------------------------------------------------

TEST_F(Covered, TypingBlindAtCoveredScreensRestsInsteadOfPausing) {
    storePreferences([] {
        Preferences p;
        p.lockAfterAbsent = 300;  // the engine's pause request comes first
        return p;
    }());
    double t = coveredAbsent();
    idle.set(InputEventKind::keyDown, 0.5);  // a key pressed every second
    for (; status() == Status::watching() && t < 200; t += 0.5) {
        if (static_cast<int>(t * 2) % 5 == 0) model->showScreen();  // and Esc now and then
        absentFrame(t);
    }
    EXPECT_EQ(status(), Status::resting()) << "not paused: the camera rests and the lock holds";
    expectRestLockedShowing(absentShield);
    EXPECT_TRUE(probe().pauseReasons().empty());
    EXPECT_TRUE(owner.reasons.empty());
}

// ----- Nobody in view -----------------------------------------------------------------------------

struct Unattended {
    const char* name;
    // Covers the screens with nobody in view, then does what might lower them; returns the next
    // frame time.
    std::function<double(Covered&)> act;
};

TEST_F(Covered, WithNobodyInViewOnlyTheOwnersFaceUncovers) {
    const std::vector<Unattended> cases = {
        {"frames stall longer than the reset time", [](Covered& h) { return h.coveredAbsent() + 1.5; }},
        {"the shield's tuning changes",
         [](Covered& h) {
             const double t = h.coveredAbsent();
             h.model->updatePreferences([](Preferences& p) { p.lookAwayDelay += 0.5; });
             return t;
         }},
        {"a face enrolment ends",
         [](Covered& h) {
             const double t = h.coveredAbsent();
             h.model->endFaceEnrolment();
             return t;
         }},
        {"another program moves the pointer and types",
         [](Covered& h) {
             const double t = h.coveredAbsent();
             h.idle.setAll(0.1);
             return t;
         }},
        {"an onlooker goes just after the owner",
         [](Covered& h) {
             h.watching();
             DetectedFace onlooker = ownerFace();
             onlooker.box = Rect{0.05, 0.4, 0.3, 0.3};
             onlooker.sfaceMatch = 0.9;
             onlooker.quality = 0.9;
             for (double t = 0; t <= 1.5; t += 0.5) h.frame(t, {ownerFace(true), onlooker}, true);
             EXPECT_EQ(h.model->shieldState(), (ShieldState{true, ShieldReason::onlooker, false}));
             return 2.0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double t = c.act(*this);
        bool lowered = false;
        auto watch = QObject::connect(model.get(), &AppModel::shieldStateChanged,
                                      [&] { lowered = lowered || !model->shieldState().isShielded; });
        for (const double end = t + 5; t < end; t += 0.5) {
            absentFrame(t);
            EXPECT_TRUE(overlay.visible) << "at " << t;
        }
        EXPECT_FALSE(lowered);
        EXPECT_EQ(model->shieldState(), absentShield);
        QObject::disconnect(watch);

        ownerFrame(t, true);
        EXPECT_FALSE(overlay.visible) << "the owner's face uncovers";
        EXPECT_EQ(model->uncoverCause(), Cause::engine);

        model.reset();
        overlay = {};
        idle.setAll(100);
        scheduler.runPending();
    }
}

struct PauseCase {
    const char* name;
    SystemEvent pause;
    SystemEvent wake;
    std::function<double(Covered&)> before;  // returns the next frame time
    bool covered;                            // before the pause, and so after it
};

TEST_F(Covered, DisplaysOrComputerAsleepKeepCoveredScreensCoveredAndLocked) {
    const auto absent = [](Covered& h) { return h.coveredAbsent(); };
    const auto shownOnRequest = [](Covered& h) {
        const double t = h.coveredAbsent();
        h.model->showScreen();
        h.absentFrame(t);
        EXPECT_FALSE(h.overlay.visible);
        return t + 0.5;
    };
    const auto ownerThere = [](Covered& h) {
        h.watching();
        for (double t = 0; t <= 1; t += 0.5) h.ownerFrame(t, true);
        return 1.5;
    };
    const std::vector<PauseCase> cases = {
        {"displays asleep, covered", SystemEvent::screensDidSleep, SystemEvent::screensDidWake, absent, true},
        {"computer asleep, covered", SystemEvent::willSleep, SystemEvent::didWake, absent, true},
        {"displays asleep, shown on request", SystemEvent::screensDidSleep, SystemEvent::screensDidWake, shownOnRequest,
         true},
        {"displays asleep, owner at the screen", SystemEvent::screensDidSleep, SystemEvent::screensDidWake, ownerThere,
         false},
        {"computer asleep, owner at the screen", SystemEvent::willSleep, SystemEvent::didWake, ownerThere, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double t = c.before(*this);
        systemEvents.deliver(c.pause);
        scheduler.runPending();
        EXPECT_EQ(status().kind, Status::Kind::paused);
        EXPECT_EQ(model->isRestLocked(), c.covered);
        EXPECT_EQ(overlay.visible, c.covered);

        systemEvents.deliver(c.wake);
        scheduler.runPending();
        camera().finishStart();
        scheduler.runPending();
        ASSERT_EQ(status(), Status::watching());
        for (const double end = t + 3; t < end; t += 0.5) absentFrame(t);
        if (c.covered) {
            expectRestLockedShowing(absentShield);
            ownerFrame(t, true);
            EXPECT_FALSE(model->isRestLocked()) << "the owner's face ends the lock";
            EXPECT_FALSE(overlay.visible);
        } else {
            EXPECT_FALSE(model->isRestLocked());
            EXPECT_EQ(model->shieldState(), absentShield) << "covered by the absence as ever";
        }

        model.reset();
        overlay = {};
        scheduler.runPending();
    }
}

// ----- What uncovered the screens ---------------------------------------------------------------

struct Uncover {
    const char* name;
    std::function<void(Covered&, double)> uncover;
    Cause cause;
};

TEST_F(Covered, EachUncoverNamesWhatDidIt) {
    const std::vector<Uncover> uncovers = {
        {"show screen with nobody there", [](Covered& h, double) { h.model->showScreen(); }, Cause::request},
        {"the owner's face", [](Covered& h, double t) { h.ownerFrame(t); }, Cause::engine},
        {"switched off", [](Covered& h, double) { h.model->setEnabled(false); }, Cause::stop},
        {"a screen lock", [](Covered& h, double) { h.systemEvents.deliver(SystemEvent::screenIsLocked); },
         Cause::stop},
    };
    for (const auto& u : uncovers) {
        SCOPED_TRACE(u.name);
        const double t = coveredAbsent();
        u.uncover(*this, t);
        EXPECT_FALSE(model->shieldState().isShielded);
        EXPECT_EQ(model->uncoverCause(), u.cause);
        model.reset();
        overlay = {};
        scheduler.runPending();
    }
}

// ----- An update's relaunch ---------------------------------------------------------------------

// The old program's end would leave the screens bare until the new one covers them: while they are
// covered, shown on request included, an installed update's relaunch waits; the owner's return
// runs it, once for two offers.
TEST_F(Covered, AnUpdatesRelaunchWaitsUntilTheOwnerIsBackAndTheScreensAreUncovered) {
    struct Case {
        const char* name;
        std::function<double(Covered&)> cover;  // returns the next frame's time
        std::function<void(Covered&, double)> meanwhile;
    };
    const auto stayAway = [](Covered& h, double t) { h.absentFrame(t); };
    const std::vector<Case> cases = {
        {"absent", [](Covered& h) { return h.coveredAbsent(); }, stayAway},
        {"looked away",
         [](Covered& h) {
             h.watching();
             double t = 0;
             for (; !h.model->shieldState().isShielded && t < 10; t += 0.5) h.frame(t, {turnedAway()});
             return t;
         },
         [](Covered& h, double t) { h.frame(t, {turnedAway()}); }},
        {"absent, shown on request",
         [](Covered& h) {
             const double t = h.coveredAbsent();
             h.model->showScreen();
             h.absentFrame(t);
             return t + 0.5;
         },
         stayAway},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double t = c.cover(*this);
        ASSERT_TRUE(updates.updates);
        FakeUpdates& updater = *updates.updates;
        int offered = 0;
        for (const double end = t + 20; t < end; t += 0.5) {
            if (offered < 2) {
                updater.offerRelaunch();
                ++offered;
            }
            c.meanwhile(*this, t);
        }
        EXPECT_EQ(updater.relaunches, 0);
        EXPECT_TRUE(updater.holdsRelaunch());
        EXPECT_EQ(status(), Status::watching());

        for (const double end = t + 5; t < end; t += 0.5) ownerFrame(t);
        EXPECT_FALSE(model->shieldState().isShielded);
        EXPECT_EQ(updater.relaunches, 1) << "two offers, one relaunch";
        EXPECT_FALSE(updater.holdsRelaunch());
        updater.offerRelaunch();
        EXPECT_EQ(updater.relaunches, 2) << "uncovered: at once";

        model.reset();
        store.values.clear();
        overlay = {};
        scheduler.runPending();
    }
}

// ----- What the program's end must not open -------------------------------------------------------

// Whoever hears isCoveredChanged (the watchdog) knows at every moment what isCovered() answers:
// a screen shown on request while nobody is back still counts, the owner's face ends it.
TEST_F(Covered, TheCoveredStateIsToldAsItChangesAndCountsAScreenShownOnRequest) {
    watching();
    bool told = false;
    QObject::connect(model.get(), &AppModel::isCoveredChanged, [&] { told = model->isCovered(); });
    const auto expectTold = [&](bool covered, const char* when) {
        EXPECT_EQ(model->isCovered(), covered) << when;
        EXPECT_EQ(told, covered) << when;
    };
    ownerFrame(0);
    expectTold(false, "watching the owner");
    double t = 0.5;
    for (; !model->shieldState().isShielded; t += 0.5) absentFrame(t);
    expectTold(true, "covered");
    model->showScreen();
    absentFrame(t);
    t += 0.5;
    ASSERT_FALSE(overlay.visible);
    expectTold(true, "shown on request with nobody back");
    ownerFrame(t);
    t += 0.5;
    expectTold(false, "the owner's face is back while shown on request");
    for (; !model->shieldState().isShielded; t += 0.5) frame(t, {turnedAway()});
    expectTold(true, "the owner looks away");
    model->setEnabled(false);
    expectTold(false, "switched off");
}

// ----- The release an update relaunches into -------------------------------------------------------

// Started covered, the new release shows the shield before its camera runs; only the owner's face
// uncovers it. An empty room stays covered and rests as any absence does; a camera that cannot
// start leaves it covered and locked.
TEST_F(Covered, ARelaunchedReleaseStartsCoveredUntilTheOwnersFaceIsSeen) {
    struct Case {
        const char* name;
        std::function<void(Covered&)> then;
    };
    const std::vector<Case> cases = {
        {"the owner is there",
         [](Covered& h) {
             h.camera().finishStart();
             h.scheduler.runPending();
             h.ownerFrame(0);
             EXPECT_TRUE(h.overlay.visible) << "the first frame only starts the engine";
             h.ownerFrame(0.125);
             EXPECT_FALSE(h.overlay.visible);
             EXPECT_EQ(h.model->uncoverCause(), Cause::engine);
             EXPECT_EQ(h.model->statusText(), "Watching");
         }},
        {"nobody is there",
         [](Covered& h) {
             h.camera().finishStart();
             h.scheduler.runPending();
             double t = 0;
             for (; h.status() == Status::watching() && t < 100; t += 0.5) {
                 h.absentFrame(t);
                 EXPECT_TRUE(h.overlay.visible) << "at " << t;
             }
             EXPECT_DOUBLE_EQ(t - 0.5, 60) << "rested when the room had been empty lockAfterAbsent";
             h.expectRestLockedShowing(absentShield);
         }},
        {"the camera cannot start",
         [](Covered& h) {
             h.camera().finishStart("No camera found.");
             h.scheduler.runPending();
             EXPECT_EQ(h.status(), Status::unavailable("No camera found."));
             h.expectRestLockedShowing(absentShield);
         }},
        {"the camera fails while starting",
         [](Covered& h) {
             h.camera().fail("The camera was disconnected.");
             h.scheduler.runPending();
             EXPECT_EQ(h.status(), Status::unavailable("The camera was disconnected."));
             h.expectRestLockedShowing(absentShield);
         }},
    };
    storeCalibration();
    store.setBool(storedKey::isEnabled, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        model->startCovered();
        EXPECT_TRUE(overlay.visible) << "before the camera runs";
        EXPECT_EQ(model->shieldState(), absentShield);
        EXPECT_TRUE(model->isCovered());
        scheduler.runPending();
        ASSERT_EQ(status(), Status::starting());
        c.then(*this);

        model.reset();
        overlay = {};
        scheduler.runPending();
    }
}

// Only a shield that watches with the camera, or is starting to, hands over covered, and only one
// that will watch again starts covered: a switched-off shield stays open.
TEST_F(Covered, OnlyAWatchingShieldHandsItsRelaunchOverCovered) {
    storeCalibration();
    make();
    scheduler.runPending();
    EXPECT_FALSE(model->coversRelaunch()) << "switched off";
    overlay.visible = true;  // as the program shows it before the model is built
    model->startCovered();
    EXPECT_FALSE(overlay.visible) << "switched off, it starts open";
    model->setEnabled(true);
    EXPECT_TRUE(model->coversRelaunch()) << "the camera is about to start";
    scheduler.runPending();
    ASSERT_EQ(status(), Status::starting());
    EXPECT_TRUE(model->coversRelaunch()) << "the camera is starting";
    camera().finishStart();
    scheduler.runPending();
    EXPECT_TRUE(model->coversRelaunch());
    camera().fail("The camera was disconnected.");
    scheduler.runPending();
    EXPECT_FALSE(model->coversRelaunch()) << "the camera failed";

    // A start with the switch stored on, before it has restored it: a release still on trial is
    // relaunched into then.
    model.reset();
    scheduler.runPending();
    make();
    EXPECT_TRUE(model->coversRelaunch()) << "at the start";
    scheduler.runPending();
    EXPECT_TRUE(model->coversRelaunch()) << "the stored switch restored";

    model->updatePreferences([](Preferences& p) { p.detectionMode = Preferences::DetectionMode::bluetooth; });
    EXPECT_FALSE(model->coversRelaunch()) << "Bluetooth only";
    model.reset();
    overlay = {};
    make();
    overlay.visible = true;
    model->startCovered();
    EXPECT_FALSE(overlay.visible) << "Bluetooth only, it starts open";
}

}  // namespace
}  // namespace corvane
