// The shield engine's per-frame step: skipped first frames, gap resets, finding the owner
// (tracking, recognition, position) and the drifting neutral pose.

#include <gtest/gtest.h>

#include "ShieldScenario.h"

using namespace corvane;
using namespace corvane::scenario;

namespace {

// Feeds the engine hand-made snapshots and reads its public fields after each step. Since the
// first snapshot after a start merely sets the clock, a scenario plays one frame before the frame
// whose effect is measured. The owner is found by following the last known box, by recognition
// scores when a face is enrolled, or by closeness to the neutral position when none is. The face
// found may then pull the neutral pose towards itself, and the other faces are weighed as
// onlookers against the pose after that step.
const ShieldState kUnshielded{};

// Zero or a negative time switches the drift off, and a time shorter than one frame makes the
// engine take over the owner's pose in a single step. Both ends are used below.
ShieldSettings withAdaptation(double time) {
    ShieldSettings s;
    s.neutralAdaptationTime = time;
    return s;
}

}  // namespace

// The faces here would change nearly everything if they were processed: a recognised owner, an
// onlooker and a stranger. Untouched fields therefore prove that the frame was skipped, not that
// it had nothing to offer.
TEST(ShieldEngineFrames, FirstSnapshotIsOnlyATimeReference) {
    ShieldEngine engine(ShieldSettings{}, neutral());
    // As after a rest: the application model marks the owner absent before the first frame.
    engine.active.insert(ShieldReason::absent);
    // Inserting into the set does not touch the state, so publish has to derive the shown reason
    // from it before the first frame comes in.
    engine.publish();
    const Faces faces{recognised(owner()), onlooker(), stranger(faceAt(0.2, 0.5, 0.3))};

    const ShieldState state = engine.process(FaceSnapshot{5.0, faces, true}, true);

    // The skipped frame hands back the state published before it, so the shield stays up until a
    // frame is really evaluated.
    EXPECT_EQ(state, (ShieldState{true, ShieldReason::absent, false}));
    EXPECT_EQ(engine.lastTimestamp, 5.0);
    EXPECT_FALSE(engine.skipNextFrame);
    EXPECT_EQ(engine.active, std::set{ShieldReason::absent});
    EXPECT_FALSE(engine.isOwnerRecognised);
    EXPECT_FALSE(engine.ownerBox || engine.ownerLastSeen || engine.absentSince || engine.onlookerLastSeen);
    EXPECT_EQ(engine.calibration, neutral());

    // The next frame is processed: the recognised owner ends the absence.
    engine.process(FaceSnapshot{5.125, faces, true}, true);
    EXPECT_TRUE(engine.isOwnerRecognised);
    EXPECT_FALSE(engine.active.contains(ShieldReason::absent));
    // Sightings are counted per frame, not per face: two faces besides the owner are in view, yet
    // the count is 1.
    EXPECT_EQ(engine.onlookerSightings, 1);
}

// A gap of 1.2 s drops timers, reasons, the owner's track, the pause request and a pending
// suppression, but keeps the adapted calibration. A gap of exactly 1.0 s is still treated as
// continuous.
TEST(ShieldEngineFrames, GapLongerThanTheResetTimeStartsAfresh) {
    struct Case {
        double gap;
        bool resets;
    };
    // The scenario runs at 8 frames per second, so its last frame before 65 is at 64.875. The two
    // gaps put the next frame at 66.075 and at 65.875.
    for (const Case& c : {Case{1.2, true}, Case{1.0, false}}) {
        SCOPED_TRACE(c.gap);
        Scenario s(8);
        // The owner drifts the neutral pose, leaves while the user keeps typing, then an onlooker appears.
        s.play({{0, {owner(10, 5)}}, {2, {}, true}, {64.5, {onlooker()}, true}}, 65);
        // These preconditions make sure there is something to lose. The owner leaves at 2, the
        // absence holds from 3, and 60 s of typing later, at 63, the pause is requested. Four
        // onlooker frames from 64.5 to 64.875 are enough for the second reason.
        ASSERT_TRUE(s.engine.state.shouldPauseDetection);
        ASSERT_EQ(s.engine.active, (std::set{ShieldReason::absent, ShieldReason::onlooker}));
        // Requested just before the gap, so that it is still pending when the next frame arrives:
        // a reset must discard it, and a normal frame must turn it into a time window.
        s.engine.suppress();
        const Calibration adapted = s.engine.calibration;
        ASSERT_NE(adapted, neutral());

        const double t = *s.engine.lastTimestamp + c.gap;
        const ShieldState state = s.frameAt(t, {onlooker()}, true);

        if (c.resets) {
            EXPECT_EQ(state, kUnshielded);
            EXPECT_TRUE(s.engine.active.empty());
            EXPECT_EQ(s.engine.calibration, adapted);
            // The frame that triggers the reset becomes the new time reference itself, which is
            // why skipNextFrame is already false and the very next frame starts the absence count.
            EXPECT_EQ(s.engine.lastTimestamp, t);
            EXPECT_FALSE(s.engine.skipNextFrame);
            EXPECT_FALSE(s.engine.ownerBox || s.engine.ownerHeight || s.engine.ownerLastSeen);
            EXPECT_FALSE(s.engine.absentSince || s.engine.absentWhileUserActiveSince);
            EXPECT_FALSE(s.engine.onlookerSince || s.engine.onlookerLastSeen);
            EXPECT_EQ(s.engine.onlookerSightings, 0);
            EXPECT_FALSE(s.engine.suppressionPending || s.engine.suppressedUntil);
            // The frame after is processed normally.
            s.frameAt(t + 0.125, {}, true);
            EXPECT_EQ(s.engine.absentSince, t + 0.125);
        } else {
            EXPECT_TRUE(state.shouldPauseDetection);
            EXPECT_TRUE(s.engine.active.contains(ShieldReason::absent));
            // The three seconds run from the frame that picks up the request, not from the call to
            // suppress.
            EXPECT_EQ(s.engine.suppressedUntil, t + 3);
            EXPECT_EQ(s.engine.onlookerSightings, 1);  // a new run after the suppression
        }
    }
}

// One face at a time goes through the decision, and the role is read back from which fields moved.
// Scores run as distance, quality and turn: a distance of 0.4 is the owner, 0.55 to 0.6 stays
// undecided, and 0.7 is a stranger. Rejecting needs sufficient quality and a turn of at most 15,
// whereas accepting works at a turn of 20 too.
TEST(ShieldEngineOwner, OneFaceTakesItsRole) {
    // An awaiting face is neither owner nor onlooker: the absence count runs, but nobody is
    // reported as looking on. Treating it as the latter would raise the shield against an owner
    // whose scores are not in yet.
    enum class Role { owner, recognisedOwner, awaiting, other };
    struct Case {
        const char* name;
        // Left empty, the scores decide: an unscored face is judged by position, while a scored
        // one is handled as if someone were enrolled. That is why 0.58 at the usual place gives
        // awaiting and not owner.
        std::optional<bool> enrolled;
        DetectedFace face;
        Role role;
    };
    const Case cases[] = {
        {"near the usual place, not enrolled", false, faceAt(0.6, 0.5, 0.7 * 0.375), Role::owner},
        {"0.2 from the usual place", false, faceAt(0.7, 0.5, 0.7 * 0.375), Role::other},
        {"too small for the usual place", false, faceAt(0.5, 0.5, 0.2), Role::other},
        {"nothing scored, enrolment not stated", std::nullopt, owner(), Role::owner},
        {"enrolled, unscored at the usual place", true, owner(), Role::awaiting},
        {"enrolled, unscored elsewhere", true, onlooker(), Role::other},
        {"recognised", true, scored(owner(), 0.4, 0.8, 5), Role::recognisedOwner},
        {"recognised away from the usual place", true, scored(onlooker(), 0.4, 0.8, 5), Role::recognisedOwner},
        {"recognised at a large turn", true, scored(owner(), 0.4, 0.8, 20), Role::recognisedOwner},
        {"quality exactly the minimum", true, scored(owner(), 0.4, 0.3, 5), Role::recognisedOwner},
        {"no quality counts as full quality", true, scored(owner(), 0.4, std::nullopt, 5), Role::recognisedOwner},
        {"low quality is not trusted", true, scored(owner(), 0.4, 0.2, 5), Role::awaiting},
        {"distance exactly the owner threshold", true, scored(owner(), 0.55, 0.9, 5), Role::awaiting},
        {"distance between the thresholds", true, scored(owner(), 0.58, 0.9, 5), Role::awaiting},
        {"distance exactly the stranger threshold", true, scored(owner(), 0.6, 0.9, 5), Role::awaiting},
        {"stranger in the owner's chair", true, scored(owner(), 0.7, 0.9, 5), Role::other},
        {"stranger's distance at a large turn", true, scored(owner(), 0.7, 0.9, 20), Role::awaiting},
        {"stranger at exactly the turn limit", true, scored(owner(), 0.7, 0.9, 15), Role::other},
        {"stranger at low quality", true, scored(owner(), 0.9, 0.1, 0), Role::awaiting},
        {"scores without an enrolment flag", std::nullopt, scored(owner(), 0.58, 0.9, 5), Role::awaiting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(8);
        s.enrolled = c.enrolled;
        s.frame({});
        // Must be read before the frame is played, because playing it moves the scenario on to the
        // following time.
        const double t = s.next();
        s.frame({c.face});
        const ShieldEngine& e = s.engine;
        switch (c.role) {
            case Role::owner:
            case Role::recognisedOwner:
                EXPECT_EQ(e.ownerBox, c.face.box);
                EXPECT_EQ(e.ownerLastSeen, t);
                EXPECT_EQ(e.isOwnerRecognised, c.role == Role::recognisedOwner);
                EXPECT_FALSE(e.absentSince);
                EXPECT_FALSE(e.onlookerLastSeen);
                break;
            case Role::awaiting:
                EXPECT_FALSE(e.ownerBox);
                EXPECT_FALSE(e.isOwnerRecognised);
                EXPECT_EQ(e.absentSince, t);
                EXPECT_FALSE(e.onlookerLastSeen);
                break;
            // The same frame starts two timers, since a face that is not the owner means both an
            // absent owner and a possible onlooker.
            case Role::other:
                EXPECT_FALSE(e.ownerBox);
                EXPECT_EQ(e.absentSince, t);
                EXPECT_EQ(e.onlookerLastSeen, t);
                break;
        }
    }
}

// The faces swap places in the list between cases, so a rule that simply took the first or last
// one would fail. By position, 0.0625 from the centre beats 0.125. The final pair lies 0.125 to
// either side, values that binary floating point holds exactly, so the tie is real.
TEST(ShieldEngineOwner, TiesGoToTheFirstFace) {
    struct Case {
        const char* name;
        std::optional<bool> enrolled;
        Faces faces;
        std::size_t owner;
    };
    const Case cases[] = {
        {"smaller distance wins", true, {recognised(onlooker(), 0.5), recognised(owner(), 0.3)}, 1},
        {"equal distances", true, {recognised(onlooker(), 0.3), recognised(owner(), 0.3)}, 0},
        {"strangers never count", true, {stranger(owner()), recognised(onlooker(), 0.5)}, 1},
        {"nearest to the usual place", false, {faceAt(0.625, 0.5, 0.375), faceAt(0.5, 0.5625, 0.375)}, 1},
        {"equally near", false, {faceAt(0.625, 0.5, 0.375), faceAt(0.375, 0.5, 0.375)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(8);
        s.enrolled = c.enrolled;
        s.frame({});
        s.frame(c.faces);
        EXPECT_EQ(s.engine.ownerBox, c.faces[c.owner].box);
    }
}

TEST(ShieldEngineOwner, TrackingFollowsTheOwnersBox) {
    // The owner is recognised off to the left, then seen unscored: tracked or lost.
    const DetectedFace base = faceAt(0.25, 0.5, 0.375);  // box 0.25 wide
    struct Case {
        const char* name;
        DetectedFace next;
        bool tracked;
    };
    const Case cases[] = {
        {"moved a quarter of its width", moved(base, -0.0625), true},
        {"moved 0.8 of its width", moved(base, -0.2), true},
        {"moved exactly its width", moved(base, -0.25), false},
        {"jumped further", moved(base, -0.3, 0.1), false},
        {"1.5 times as tall", faceAt(0.25, 0.5, 0.5625), true},
        {"1.6 times as tall", faceAt(0.25, 0.5, 0.6), false},
        {"two thirds as tall", faceAt(0.25, 0.5, 0.25), true},
        {"turned out a stranger", stranger(base), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(8);
        s.enrolled = true;
        s.frame({});
        s.frame({recognised(base)});
        ASSERT_TRUE(s.engine.isOwnerRecognised);
        const double t = s.next();
        s.frame({c.next});
        if (c.tracked) {
            EXPECT_EQ(s.engine.ownerBox, c.next.box);
            EXPECT_EQ(s.engine.ownerLastSeen, t);
            // Tracking keeps the owner but not the recognition, which needs an accepted score in
            // the current frame.
            EXPECT_FALSE(s.engine.isOwnerRecognised);
        } else {
            // A lost owner's box is left where it was, so that tracking can pick up again within
            // the grace period. The unmatched face is meanwhile treated as an onlooker.
            EXPECT_EQ(s.engine.ownerBox, base.box);
            EXPECT_EQ(s.engine.onlookerLastSeen, t);
        }
    }
}

// Both candidates pass the tracking limits, so the ranking decides. The inside face shares the
// base's centre and would win by nearness, but 4/9 is less than 2/3.
TEST(ShieldEngineOwner, TrackingPrefersTheLargestOverlap) {
    const DetectedFace base = faceAt(0.25, 0.5, 0.375);
    const DetectedFace shifted = moved(base, 0.05);       // overlap 2/3, centre 0.05 away
    const DetectedFace inside = faceAt(0.25, 0.5, 0.25);  // overlap 4/9, same centre
    const DetectedFace mirrored = moved(base, -0.05);     // overlap 2/3 as well
    struct Case {
        const char* name;
        Faces faces;
        std::size_t owner;
    };
    const Case cases[] = {
        {"overlap before nearness", {inside, shifted}, 1},
        {"equal overlaps", {mirrored, shifted}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(8);
        s.enrolled = true;
        s.frame({});
        s.frame({recognised(base)});
        s.frame(c.faces);
        EXPECT_EQ(s.engine.ownerBox, c.faces[c.owner].box);
    }
}

TEST(ShieldEngineOwner, TrackingComesBeforeRecognitionAndSmoothsTheHeight) {
    const DetectedFace base = faceAt(0.25, 0.5, 0.375);
    Scenario s(8);
    s.enrolled = true;
    s.frame({});
    s.frame({recognised(base, 0.5)});
    // The first height is taken as it is, as there is no earlier value to blend with.
    EXPECT_EQ(s.engine.ownerHeight, 0.375);

    // A better-recognised face elsewhere does not take over from the tracked, unscored owner.
    const DetectedFace shrunk = faceAt(0.25, 0.5, 0.25);
    const double t = s.next();
    s.frame({recognised(onlooker(), 0.1), shrunk});
    EXPECT_EQ(s.engine.ownerBox, shrunk.box);
    // Half old and half new: 0.1875 + 0.125 = 0.3125. The box, in contrast, is replaced at once,
    // so that the following frame is matched against the latest position.
    EXPECT_EQ(s.engine.ownerHeight, 0.5 * 0.375 + 0.5 * 0.25);
    EXPECT_FALSE(s.engine.isOwnerRecognised);
    EXPECT_EQ(s.engine.onlookerLastSeen, t);

    // Recognised again in place: recognition is recomputed every frame.
    s.frame({recognised(shrunk)});
    EXPECT_TRUE(s.engine.isOwnerRecognised);
}

TEST(ShieldEngineOwner, TrackingEndsAfterTheGracePeriod) {
    const DetectedFace base = faceAt(0.25, 0.5, 0.375);
    for (auto [unseen, tracked] : {std::pair{1.0, true}, std::pair{1.125, false}}) {
        SCOPED_TRACE(unseen);
        Scenario s(8);
        s.enrolled = true;
        s.frame({});
        const double seen = s.next();
        s.frame({recognised(base)});
        s.until(seen + unseen, {});
        s.frame({base});
        EXPECT_EQ(s.engine.ownerLastSeen, tracked ? seen + unseen : seen);
    }
}

// The range for drifting is narrower than the look-away allowances and uneven in pitch: +30 still
// drifts and +31 does not, while downwards in value -40 does and -41 does not. Without this limit
// a long look to the side would slowly become the new neutral pose.
TEST(ShieldEngineAdaptation, NeutralPoseDriftsOnlyWhileTheOwnerFacesTheScreen) {
    struct Case {
        double yawOffset;
        double pitchOffset;
        double time;
        bool moves;
    };
    // The last case: one frame outlasts the time constant, so the pose is taken over entirely.
    const Case cases[] = {
        {10, 0, 30, true}, {40, 0, 30, true},  {42, 0, 30, false}, {-42, 0, 30, false},
        {0, 30, 30, true}, {0, 31, 30, false}, {0, -40, 30, true}, {0, -41, 30, false},
        {10, 0, 0, false}, {10, 0, -1, false}, {10, 5, 0.1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.yawOffset << "/" << c.pitchOffset << " over " << c.time);
        // Off centre and smaller than calibrated, still found by position.
        DetectedFace face = faceAt(0.5625, 0.5, 0.3, neutral().yaw + c.yawOffset);
        face.pitch = neutral().pitch + c.pitchOffset;
        Scenario s(8, withAdaptation(c.time));
        s.frame({face});
        s.frame({face});
        // Guards the cases without movement: the owner has been found there too, so a still pose
        // comes from the angle or the time setting and not from a missing owner.
        ASSERT_EQ(s.engine.ownerBox, face.box);

        const Calibration n = neutral();
        // The share covered in one frame is the frame interval over the time constant. With 30 s
        // it is 0.125 / 30, so a yaw offset of 10 moves the pose by about 0.042. With 0.1 s it
        // would be 1.25, and the cap at 1 prevents overshooting the owner.
        const double r = c.moves ? std::min(1.0, 0.125 / c.time) : 0;
        EXPECT_DOUBLE_EQ(s.engine.calibration.yaw, n.yaw + r * c.yawOffset);
        EXPECT_DOUBLE_EQ(s.engine.calibration.pitch, n.pitch + r * c.pitchOffset);
        EXPECT_DOUBLE_EQ(s.engine.calibration.centre.x, n.centre.x + r * 0.0625);
        EXPECT_DOUBLE_EQ(s.engine.calibration.centre.y, n.centre.y);
        EXPECT_DOUBLE_EQ(s.engine.calibration.height, n.height + r * (0.3 - n.height));
    }
}

// With the drift off the least height is 0.15, so 0.17 counts. With 0.1 s the pose jumps to the
// owner's height of 0.5, the least height becomes 0.2, and the face drops out. Weighing onlookers
// before adapting would count it in both cases.
TEST(ShieldEngineAdaptation, TheSameFrameUsesTheAdaptedPose) {
    // The owner sits closer; a face of 0.17 is an onlooker against the stored height (0.375 × 0.4)
    // but not against the adapted one (0.5 × 0.4).
    for (auto [time, counted] : {std::pair{0.0, true}, std::pair{0.1, false}}) {
        SCOPED_TRACE(time);
        Scenario s(8, withAdaptation(time));
        const Faces faces{faceAt(0.5, 0.5, 0.5, neutral().yaw), onlooker(0.17)};
        s.frame(faces);
        s.frame(faces);
        EXPECT_EQ(s.engine.onlookerLastSeen.has_value(), counted);
    }
}
