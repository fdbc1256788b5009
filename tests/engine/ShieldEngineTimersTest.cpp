// The shield engine's reason timers, onlookers, manual suppression, publishing and settling, frame
// by frame at both detection rates.

#include <gtest/gtest.h>

#include "ShieldScenario.h"

using namespace corvane;
using namespace corvane::scenario;

namespace {

// Plays timelines of faces through the engine and checks when each reason appears and disappears.
// A segment holds from its start time until the next one, and the scenario logs the state and the
// settled flag for each frame. A delay ends at the first frame that reaches it, so expected times
// are rounded up to the frame grid, and tests that run at both rates show that timing follows
// timestamps and not frame counts. The later tests cover suppression, the priority among reasons
// and the settled flag, which all build on the same timers.
constexpr double kRates[] = {8, 4};
constexpr auto lookAway = ShieldReason::lookAway;
constexpr auto absent = ShieldReason::absent;
constexpr auto onlookerReason = ShieldReason::onlooker;

// Every logged frame with from ≤ t < to shows `reason` (none: unshielded).
void expectShown(const Scenario& s, std::optional<ShieldReason> reason, double from, double to) {
    // An interval without a logged frame passes without checking anything, so the bounds have to
    // lie within the played timeline.
    for (const Frame& f : s.log) {
        if (f.t >= from && f.t < to) {
            EXPECT_EQ(f.state.reason, reason) << "at " << f.t;
        }
    }
}

}  // namespace

// Turning to 50 at 10 starts a count of 0.4 s, which ends at 10.5 on both grids. At 42 the owner
// is back within the allowance of 45 but not within the stricter limit of 40, so the reason holds.
// From 38 at 13 another 0.2 s must pass, which gives 13.25.
TEST(ShieldEngineLookAway, StartsAfterTheDelayAndEndsOnlyWithinTheStricterLimits) {
    for (double fps : kRates) {
        SCOPED_TRACE(fps);
        Scenario s(fps);
        s.play({{0, {owner()}}, {10, {owner(50)}}, {12, {owner(42)}}, {13, {owner(38)}}}, 14);
        const double on = s.gridAfter(10.4);
        const double off = s.gridAfter(13.2);
        EXPECT_EQ(s.firstShown(lookAway), on);
        expectShown(s, std::nullopt, 0, on);
        expectShown(s, lookAway, on, off);
        expectShown(s, std::nullopt, off, 14);
    }
}

// A count continues only over unbroken frames beyond the allowance. Restarted at 1.375 it is due
// at 1.775 and shows at 1.875; had it run on from 1, it would have shown at 1.5. A yaw of 44 is
// enough to restart it, since the stricter limits matter only once the reason holds.
TEST(ShieldEngineLookAway, ShortTurnsAndInterruptionsRestartTheCount) {
    struct Case {
        const char* name;
        std::vector<Segment> timeline;
        std::optional<double> on;  // first frame showing lookAway
    };
    const Case cases[] = {
        {"a 0.3 s turn", {{0, {owner()}}, {1, {owner(50)}}, {1.3, {owner()}}}, std::nullopt},
        {"the owner vanishes while counting",
         {{0, {owner()}}, {1, {owner(50)}}, {1.25, {}}, {1.375, {owner(50)}}},
         1.875},
        {"facing back briefly", {{0, {owner()}}, {1, {owner(50)}}, {1.25, {owner(44)}}, {1.375, {owner(50)}}}, 1.875},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(8);
        s.play(c.timeline, 3);
        EXPECT_EQ(s.firstShown(lookAway), c.on);
        if (!c.on) {
            EXPECT_FALSE(s.engine.lookAwaySince);
        }
    }
}

// The allowance is 45 to either side, 35 for positive pitch and 45 for negative pitch. The limits
// themselves still count as facing the screen, so 45 passes and 46 does not.
TEST(ShieldEngineLookAway, AllowancesAreRelativeToTheNeutralPose) {
    struct Case {
        double yaw;
        double pitch;
        bool beyond;
    };
    const Case cases[] = {
        {0, 36, true},  {0, 35, false}, {0, -40, false}, {0, -45, false},
        {0, -46, true}, {45, 0, false}, {-46, 0, true},  {46, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch);
        Scenario s(8);
        s.play({{0, {owner()}}, {1, {owner(c.yaw, c.pitch)}}}, 3);
        EXPECT_EQ(s.firstShown(lookAway), c.beyond ? std::optional(1.5) : std::nullopt);
    }
}

TEST(ShieldEngineLookAway, HysteresisAndLeaving) {
    // Returning is interrupted by a glance beyond the stricter limits: the 0.2 s start over.
    Scenario back(8);
    back.play({{0, {owner()}}, {1, {owner(60)}}, {2, {owner(38)}}, {2.125, {owner(42)}}, {2.25, {owner(38)}}}, 3);
    // Without the glance to 42 the shield would clear at 2.25. The count starts again at 2.25
    // instead, is due at 2.45 and ends at the frame at 2.5.
    EXPECT_EQ(back.firstShown(std::nullopt, 1.5), 2.5);

    // An owner who leaves while looking away stays shown as such until the absence outranks it.
    Scenario leave(8);
    leave.play({{0, {owner()}}, {1, {owner(60)}}, {2, {}}}, 4);
    expectShown(leave, lookAway, 1.5, 3.0);
    expectShown(leave, absent, 3.0, 4.0);
    // Leaving stops both look-away timers but does not remove the reason, as there is no face that
    // could prove the owner looks back. It stays in the set beneath the absence.
    EXPECT_TRUE(leave.engine.active.contains(lookAway));
    EXPECT_FALSE(leave.engine.lookAwaySince || leave.engine.lookBackSince);

    // Without a delay the reason holds in the very frame.
    ShieldSettings instant;
    instant.lookAwayDelay = 0;
    Scenario now(8, instant);
    now.play({{0, {owner()}}, {1, {owner(50)}}}, 2);
    // The frame that starts the count has to test it as well; checking one frame later would give
    // 1.125.
    EXPECT_EQ(now.firstShown(lookAway), 1.0);
}

// The owner's return at 7 does not lift the shield while the unrecognised face is turned 60 away.
// It takes a face within the allowances, and then the absence ends in that same frame, without a
// delay like the one for looking back.
TEST(ShieldEngineAbsence, StartsAfterTheDelayAndOutranksLookingAway) {
    for (double fps : kRates) {
        SCOPED_TRACE(fps);
        Scenario s(fps);
        // Leaves at 5, comes back turned far away at 7, turns within the allowances at 8.
        s.play({{0, {owner()}}, {5, {}}, {7, {owner(60)}}, {8, {owner(44)}}}, 9);
        EXPECT_EQ(s.firstShown(absent), 6.0);
        expectShown(s, std::nullopt, 0, 6.0);
        expectShown(s, absent, 6.0, 8.0);
        EXPECT_EQ(s.at(8.0).state.reason, lookAway);  // active since 7.4, shown once the absence ends
        EXPECT_FALSE(s.engine.absentSince);
    }
    // Any frame with the owner stops the count.
    Scenario s(8);
    // One frame at 5.5 is enough to restart the count, which then runs from 5.625 to 6.625.
    s.play({{0, {owner()}}, {5, {}}, {5.5, {owner()}}, {5.625, {}}}, 7);
    EXPECT_EQ(s.firstShown(absent), 6.625);
}

// The 60 s begin when the absence takes hold, one second after the owner was lost, and not at the
// last sighting: leaving at 5 gives 6 and then 66. A single frame without user activity starts
// them over, so the break at 30 moves the request to 30.125 + 60.
TEST(ShieldEngineAbsence, LongAbsenceWhileTheUserWorksAsksToPause) {
    struct Case {
        const char* name;
        std::vector<Segment> timeline;
        std::optional<double> pause;
    };
    const Case cases[] = {
        // Absent from 1.125 (the first frame only marks time).
        {"typing all along", {{0, {}, true}}, 61.125},
        {"one frame without activity", {{0, {}, true}, {30, {}, false}, {30.125, {}, true}}, 90.125},
        {"nobody at the computer", {{0, {}, false}}, std::nullopt},
        {"typing before the absence started", {{0, {owner()}, true}, {5, {}, true}}, 66.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(8);
        s.play(c.timeline, 95);
        EXPECT_EQ(s.first([](const Frame& f) { return f.state.shouldPauseDetection; }), c.pause);
        if (c.pause) {
            // Once asked, the request stays, even when the owner comes back.
            s.until(96, {owner()}, true);
            EXPECT_TRUE(s.engine.state.shouldPauseDetection);
            EXPECT_EQ(s.engine.state.reason, std::nullopt);
        }
    }
}

// Two conditions must both hold: three sightings and a minimum time. At 8 frames per second the
// third sighting comes at 1.25, too early, so the next frame decides; at 4 the third sighting
// itself at 1.5 is late enough.
TEST(ShieldEngineOnlooker, NeedsEnoughSightingsAndTime) {
    for (auto [fps, on] : {std::pair{8.0, 1.375}, std::pair{4.0, 1.5}}) {
        SCOPED_TRACE(fps);
        Scenario s(fps);
        s.play({{0, {owner()}}, {1, {owner(), onlooker()}}}, 3);
        EXPECT_EQ(s.firstShown(onlookerReason), on);
        expectShown(s, onlookerReason, on, 3);
    }
}

TEST(ShieldEngineOnlooker, SightingsMustNotDropOut) {
    // An onlooker sighted in every n-th frame at 8 frames per second from t = 1.
    for (auto [every, on] : {std::pair{5, std::optional<double>()}, std::pair{4, std::optional(2.0)}}) {
        SCOPED_TRACE(every);
        Scenario s(8);
        s.until(1, {owner()});
        for (int k = 0; k < 40; ++k) s.frame(k % every == 0 ? Faces{owner(), onlooker()} : Faces{owner()});
        EXPECT_EQ(s.first([](const Frame& f) { return f.state.reason == ShieldReason::onlooker; }), on);
    }

    // A dropout restarts the run but keeps an onlooker already shown.
    Scenario s(8);
    // The onlooker is last seen at 1.875 and would be cleared at 2.875. The sighting at 2.625
    // comes in time to keep the reason, but after too long a gap to continue the run, so the count
    // covers 2.625, 2.75 and 2.875.
    s.play({{0, {owner()}}, {1, {owner(), onlooker()}}, {2, {owner()}}, {2.625, {owner(), onlooker()}}}, 3);
    expectShown(s, onlookerReason, 1.375, 3);
    EXPECT_EQ(s.engine.onlookerSince, 2.625);
    EXPECT_EQ(s.engine.onlookerSightings, 3);
}

// An onlooker who has stayed at the edge for a second or more with the owner present is held for
// 10 s instead of 1. From 1 to 2.375 is long enough, giving 12.375; from 1 to 1.875 is not, giving
// 2.875.
TEST(ShieldEngineOnlooker, ClearsAfterTheDelayOrLongerWhenLingeringAtTheEdge) {
    struct Case {
        const char* name;
        DetectedFace face;
        bool withOwner;
        double until;  // sightings from 1 until this time
        double clearDelay;
    };
    const Case cases[] = {
        {"in the middle", onlooker(), true, 2.5, 1},
        {"at the left edge", onlooker(0.3, 10, 0.1), true, 2.5, 10},
        {"at the right edge", onlooker(0.3, 10, 0.9), true, 2.5, 10},
        {"at the edge without the owner", onlooker(0.3, 10, 0.1), false, 2.5, 1},
        {"at the edge for under a second", onlooker(0.3, 10, 0.1), true, 1.9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(8);
        const Faces base = c.withOwner ? Faces{owner()} : Faces{};
        Faces seen = base;
        seen.push_back(c.face);
        s.play({{0, base}, {1, seen}, {c.until, base}}, 15);
        // The segment's end is exclusive, so the last sighting is one frame before the first grid
        // time at or after it: 2.375 for 2.5 and 1.875 for 1.9.
        const double last = s.gridAfter(c.until) - 0.125;
        // The search starts at 1.375, when the onlooker is first shown, because earlier frames
        // would match as well.
        EXPECT_EQ(s.first([](const Frame& f) { return f.state.reason != ShieldReason::onlooker; }, 1.375),
                  last + c.clearDelay);
        EXPECT_TRUE(s.engine.isSettled());
    }
}

// The turn must stay below 25 to either side, while the least height is included: 0.5 × 0.375 is
// exactly 0.1875. With the default of 0.4 the border is 0.15, between the 0.14 and 0.16 used here.
TEST(ShieldEngineOnlooker, WhoCounts) {
    struct Case {
        const char* name;
        Faces faces;
        bool counted;
        std::optional<bool> enrolled = false;
        bool enabled = true;
        double minRelativeHeight = 0.4;
    };
    const Case cases[] = {
        {"turned 25 degrees", {owner(), onlooker(0.3, 25)}, false},
        {"turned -25 degrees", {owner(), onlooker(0.3, -25)}, false},
        {"turned 24.9 degrees", {owner(), onlooker(0.3, 24.9)}, true},
        {"turned -24.9 degrees", {owner(), onlooker(0.3, -24.9)}, true},
        {"smaller than 0.4 of the owner", {owner(), onlooker(0.14)}, false},
        {"just tall enough", {owner(), onlooker(0.16)}, true},
        {"exactly the least height", {owner(), onlooker(0.1875)}, true, false, true, 0.5},
        {"a stranger in the owner's chair", {stranger(owner())}, true, true},
        {"a face awaiting recognition", {owner()}, false, true},
        {"detection switched off", {owner(), onlooker()}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShieldSettings settings;
        settings.onlookerEnabled = c.enabled;
        settings.onlookerMinRelativeHeight = c.minRelativeHeight;
        Scenario s(8, settings);
        s.enrolled = c.enrolled;
        s.until(3, c.faces);
        EXPECT_EQ(s.firstShown(onlookerReason).has_value(), c.counted);
        // Faces that do not count are filtered out before the timers, so they leave no last
        // sighting behind either.
        EXPECT_EQ(s.engine.onlookerLastSeen.has_value(), c.counted);
    }
}

// Suppressing clears the shown state at once and drops the onlooker, who has to be sighted anew,
// but keeps the absence, which is still true. The frame at 3 opens the window and the one at 6 is
// the first outside it. A run rebuilt in the meantime shows right then, without another delay.
TEST(ShieldEngineSuppression, HidesTheShieldForAWhileFromTheNextFrame) {
    struct Case {
        const char* name;
        Faces after;
        ShieldReason shownAtEnd;
    };
    const Case cases[] = {
        {"the onlooker leaves", {}, absent},
        {"the onlooker stays and is sighted anew", {onlooker()}, onlookerReason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(8);
        s.until(3, {onlooker()});  // no owner: absent and onlooker both hold
        ASSERT_EQ(s.engine.active, (std::set{absent, onlookerReason}));

        s.engine.suppress();
        EXPECT_EQ(s.engine.state, ShieldState{});
        EXPECT_EQ(s.engine.active, std::set{absent});
        // An open window counts as a running timer, since its end can bring the shield back with
        // no change in the faces.
        EXPECT_FALSE(s.engine.isSettled());

        s.until(7, c.after);
        EXPECT_EQ(s.engine.suppressedUntil, 6.0);
        expectShown(s, std::nullopt, 3, 6);
        EXPECT_EQ(s.at(6.0).state.reason, c.shownAtEnd);
        EXPECT_EQ(s.first([](const Frame& f) { return f.settled; }, 3), 6.0);
    }
}

// The engine takes its time from snapshots, so a request made before the first one has nothing to
// count from. The frame at 10 only sets the clock and must leave the request pending; the window
// then runs from 10.125 to 13.125.
TEST(ShieldEngineSuppression, WaitsForTheFirstProcessedFrame) {
    ShieldEngine engine(ShieldSettings{}, neutral());
    engine.active.insert(absent);
    engine.suppress();
    EXPECT_EQ(engine.state, ShieldState{});
    engine.process(FaceSnapshot{10, {}, false}, false);
    EXPECT_TRUE(engine.suppressionPending);
    EXPECT_FALSE(engine.suppressedUntil);
    engine.process(FaceSnapshot{10.125, {}, false}, false);
    EXPECT_FALSE(engine.suppressionPending);
    EXPECT_EQ(engine.suppressedUntil, 13.125);
}

// Publishing is checked on its own by setting the fields directly. An onlooker outranks absence,
// which outranks looking away. A window hides the shield only while the last timestamp is known
// and lies before its end, so 4.875 hides it and 5.0 does not.
TEST(ShieldEnginePublish, ShowsTheFirstReasonByPriorityUnlessSuppressed) {
    struct Case {
        const char* name;
        std::set<ShieldReason> active;
        std::optional<ShieldReason> shown;
        bool pending = false;
        std::optional<double> suppressedUntil = std::nullopt;
        std::optional<double> lastTimestamp = std::nullopt;
    };
    const Case cases[] = {
        {"nothing", {}, std::nullopt},
        {"looking away", {lookAway}, lookAway},
        {"absent over looking away", {lookAway, absent}, absent},
        {"onlooker over everything", {lookAway, absent, onlookerReason}, onlookerReason},
        {"device away is never shown", {ShieldReason::deviceAway}, std::nullopt},
        {"device away beside looking away", {ShieldReason::deviceAway, lookAway}, lookAway},
        {"requested suppression", {absent}, std::nullopt, true},
        {"window running", {absent}, std::nullopt, false, 5.0, 4.875},
        {"window ends at this frame", {absent}, absent, false, 5.0, 5.0},
        {"window without a frame yet", {absent}, absent, false, 5.0, std::nullopt},
        {"window passed", {absent}, absent, false, 5.0, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShieldEngine engine(ShieldSettings{}, neutral());
        engine.active = c.active;
        engine.suppressionPending = c.pending;
        engine.suppressedUntil = c.suppressedUntil;
        engine.lastTimestamp = c.lastTimestamp;
        // Set beforehand to show that publishing carries the pause request over, whatever reason
        // is shown and even under suppression.
        engine.state.shouldPauseDetection = true;
        engine.publish();
        EXPECT_EQ(engine.state, (ShieldState{c.shown.has_value(), c.shown, true}));
    }
}

// One timeline passes through each kind of count, with checks placed inside and after it. Looking
// away holds from 2.5 to 4.25, the absence from 7 and the onlooker from 9.375. Last seen at
// 10.875, the onlooker is cleared at 11.875, so 11.125 lies within the wait and 12.5 after it.
TEST(ShieldEngineSettled, OnlyWhenNoTimerCanChangeTheShownState) {
    Scenario s(8);
    s.play({{0, {owner()}}, {2, {owner(50)}}, {4, {owner()}}, {6, {}}, {9, {owner(), onlooker()}}, {11, {owner()}}},
           13);
    struct Check {
        double t;
        bool settled;
        const char* what;
    };
    const Check checks[] = {
        {1.0, true, "the owner faces the screen"},
        {2.125, false, "look-away count"},
        {3.0, true, "steady look-away"},
        {4.0, false, "look-back count"},
        {4.5, true, "look-away over"},
        {6.5, false, "absence count"},
        {8.0, true, "steady absence"},
        {9.125, false, "onlooker run building up"},
        {10.0, true, "onlooker seen in the latest frame"},
        {11.125, false, "onlooker clearing"},
        {12.5, true, "onlooker cleared"},
    };
    for (const Check& c : checks) EXPECT_EQ(s.at(c.t).settled, c.settled) << c.what << " at " << c.t;
    EXPECT_EQ(s.at(8.0).state, (ShieldState{true, absent, false}));
}
