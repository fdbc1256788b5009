/*
 * Tests the detector's own decisions without looking at pixels: when it runs the mirrored pass,
 * which pose it takes, when it reuses scores and when it repeats a snapshot. A test queues faces
 * or errors in the fake analysis, sets what the scripted embedder returns, calls detect with a
 * time of its choosing and checks the snapshot and the number of runs. Because time is an
 * argument, cache windows are tested to the exact boundary without waiting. Enrolled prints and
 * the neutral pose are written straight into the detector under its lock. The final test swaps
 * Qt's message handler to read the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <QtGlobal>
#include <QString>

#include "fakes/FakeFaceAnalysis.h"
#include "fakes/FakeSecureStore.h"
#include "vision/FaceDetector.h"
#include "vision/FaceStore.h"

namespace corvane {
namespace {

// The lambda is called at once, so the base class receives a finished profile; the scale has to be
// in place before the base is constructed.
class StubModel final : public FaceRecognitionModel {
public:
    explicit StubModel(double scale) : FaceRecognitionModel([scale] {
        auto p = FaceModelProfile::standard();
        p.distanceScale = scale;
        return p;
    }()) {}
    std::vector<float> embed(const cv::Mat&) override { return {1, 0}; }
};

// Returns scripted results instead of looking at pixels; counts model runs.
class ScriptedEmbedder final : public FaceEmbedder {
public:
    ScriptedEmbedder(std::shared_ptr<FaceAnalysis> analysis, double scale, bool modelLoads = true)
        : FaceEmbedder(std::move(analysis), [scale, modelLoads]() -> std::unique_ptr<FaceRecognitionModel> {
              // Throwing from the factory stands for a model that cannot be loaded; the detector
              // later gives this text as the reason why recognition is unavailable.
              if (!modelLoads) throw std::runtime_error("model file is not installed");
              return std::make_unique<StubModel>(scale);
          }) {}

    Result embed(const FaceObservation& face, const Frame&) override {
        // Counted before the result is chosen, so a run that yields nothing counts too. A script,
        // when set, takes precedence over the fixed result.
        ++runs;
        if (script) return script(face);
        return result;
    }

    // By default the print equals the {1, 0} that most tests enrol, which gives a distance of 0.
    Result result{std::vector<float>{1, 0}, 0.9};
    std::function<Result(const FaceObservation&)> script;
    int runs = 0;
};

FaceObservation face(double x, double y, double w, double h, double yaw = 0, double pitch = 0, double roll = 0) {
    FaceObservation o;
    o.box = {x, y, w, h};
    o.yaw = yaw;
    o.pitch = pitch;
    o.roll = roll;
    o.confidence = 0.9;
    return o;
}

// Four rows of 12 bytes make the 48 zero bytes. The content does not matter, as the fakes supply
// the faces.
Frame blankFrame() {
    return Frame{4, 4, 12, std::make_shared<std::vector<std::uint8_t>>(48, 0), 0};
}

// Wires a detector to its fakes. Tasks for the store are collected in storeTasks instead of being
// run. The task callback captures this, so a fixture has to stay where it was constructed.
struct Fixture {
    explicit Fixture(double scale = 1, bool modelLoads = true)
        : analysis(std::make_shared<FakeFaceAnalysis>()),
          embedder(std::make_shared<ScriptedEmbedder>(analysis, scale, modelLoads)),
          store(std::make_shared<FakeSecureStore>()),
          detector(analysis, embedder, store, [this](std::function<void()> task) { storeTasks.push_back(std::move(task)); }) {}

    FaceSnapshot detect(double time) {
        auto snapshot = detector.detect(blankFrame(), time);
        // ASSERT cannot be used in a function that returns a value, so a missing snapshot is
        // reported and replaced by an empty one. Tests that expect a failure call the detector
        // directly.
        EXPECT_TRUE(snapshot);
        return snapshot.value_or(FaceSnapshot{});
    }
    void enrol(std::vector<std::vector<float>> embeddings) {
        std::lock_guard guard(detector.lock);
        detector.enrolledEmbeddings = std::move(embeddings);
    }
    void setNeutral(Calibration calibration) {
        std::lock_guard guard(detector.lock);
        detector.neutral = calibration;
    }
    void runStoreTasks() {
        auto tasks = std::move(storeTasks);
        storeTasks.clear();
        for (auto& task : tasks) task();
    }

    std::shared_ptr<FakeFaceAnalysis> analysis;
    std::shared_ptr<ScriptedEmbedder> embedder;
    std::shared_ptr<FakeSecureStore> store;
    // Has to be declared before the detector: members are destroyed in reverse order, so the list
    // outlives the detector whose callback appends to it.
    std::vector<std::function<void()>> storeTasks;
    FaceDetector detector;
};

// ---- Snapshots and head pose

TEST(FaceDetector, SnapshotCarriesFacesTimeAndEnrolment) {
    Fixture f;
    f.analysis->queue({});
    auto empty = f.detect(1.5);
    EXPECT_EQ(empty.timestamp, 1.5);
    EXPECT_TRUE(empty.faces.empty());
    EXPECT_EQ(empty.isOwnerEnrolled, false);

    f.analysis->queue({face(0.2, 0.3, 0.4, 0.5, 12, -3, 4)});
    const auto one = f.detect(2);
    ASSERT_EQ(one.faces.size(), 1u);
    const auto& d = one.faces[0];
    EXPECT_EQ(d.box, (Rect{0.2, 0.3, 0.4, 0.5}));
    EXPECT_EQ(d.yaw, 12);
    EXPECT_EQ(d.pitch, -3);
    EXPECT_EQ(d.roll, 4);
    EXPECT_EQ(d.confidence, 0.9);
    // With nobody enrolled the face is not scored, so these optional values stay empty.
    EXPECT_FALSE(d.match || d.sfaceMatch || d.quality || d.matchTurn);
    // No neutral pose: no mirrored pass.
    EXPECT_EQ(f.analysis->mirroredCalls, 0);
}

TEST(FaceDetector, FailedDetectionGivesNoSnapshotAndKeepsTheCache) {
    Fixture f;
    f.enrol({{1, 0}});
    f.analysis->queue({face(0.3, 0.3, 0.3, 0.3)});
    f.detect(0);
    f.analysis->queueError("device lost");
    // The failure falls between two frames 0.4 seconds apart, inside the one-second life of a good
    // score, so a second model run could only mean that the cache was lost.
    EXPECT_FALSE(f.detector.detect(blankFrame(), 0.2));
    f.analysis->queue({face(0.3, 0.3, 0.3, 0.3)});
    f.detect(0.4);
    EXPECT_EQ(f.embedder->runs, 1);  // the cache of the first frame survived the failure
}

TEST(FaceDetector, MirroredPassRunsOnlyWhenAFaceIsAwayFromNeutral) {
    struct Case {
        Calibration neutral;
        FaceObservation observation;
        bool mirrored;
    } cases[] = {
        // Exactly 10 degrees, 0.04 from the centre or 0.85 of the height: still at rest.
        {{0, 0, {0.5, 0.5}, 0.5}, face(0.25, 0.25, 0.5, 0.5, 10), false},
        {{0, 0, {0.5, 0.5}, 0.5}, face(0.25, 0.25, 0.5, 0.5, -10), false},
        {{0, 0, {0.46, 0.5}, 0.5}, face(0.25, 0.25, 0.5, 0.5), false},
        {{0, 0, {0.5, 0.5}, 0.5}, face(0.5 - 0.2125, 0.5 - 0.2125, 0.425, 0.425), false},
        {{0, 0, {0.5, 0.5}, 0.5}, face(0.25, 0.25, 0.5, 0.5, 12), true},
        {{0, 0, {0.45, 0.5}, 0.5}, face(0.25, 0.25, 0.5, 0.5), true},
        {{0, 0, {0.5, 0.5}, 0.5}, face(0.3, 0.3, 0.4, 0.4), true},
    };
    // The limits themselves still count as rest. A box at 0.25 with width 0.5 has its centre at
    // 0.5: against a neutral centre of 0.46 it is 0.04 off and passes, against 0.45 it is 0.05 off
    // and triggers the mirror. A height of 0.425 is 0.85 of the neutral 0.5 and passes, 0.4 is 0.8
    // of it and does not.
    for (const auto& c : cases) {
        Fixture f;
        f.setNeutral(c.neutral);
        f.analysis->queue({c.observation});
        f.analysis->queue({}, true);
        f.detect(0);
        EXPECT_EQ(f.analysis->mirroredCalls, c.mirrored ? 1 : 0) << c.observation.box.x << " " << c.observation.yaw;
    }
}

TEST(FaceDetector, BothPassesAreToldTheSmallestFaceOfInterest) {
    Fixture f;
    f.setNeutral({0, 0, {0.5, 0.5}, 0.5});
    {
        std::lock_guard guard(f.detector.lock);
        f.detector.smallestFace = 0.2;
    }
    f.analysis->queue({face(0.1, 0.1, 0.3, 0.3, 30)});  // far from neutral: the mirror runs too
    f.analysis->queue({}, true);
    f.detect(0);
    // The fake records one height per call, the normal pass first, so two entries also show that
    // the mirrored pass ran.
    EXPECT_EQ(f.analysis->minimumHeights, (std::vector<double>{0.2, 0.2}));
}

TEST(FaceDetector, MirroredPoseIsTakenWhenItReadsTheLargerTurn) {
    const Calibration neutral{0, 0, {0.5, 0.5}, 0.4};
    // The mirrored image's box of a face at x 0.3 (width 0.4) lies at 1 − 0.7 = 0.3 there too.
    struct Case {
        double normalYaw;
        double mirroredYaw;  // as the mirror reports it
        double mirroredX;
        double expectedYaw;
    } cases[] = {
        {12, -30, 0.3, 30},   // mirror reads 30 off neutral: adopted, sign flipped back
        {12, -8, 0.3, 12},    // mirror within 10 degrees: kept
        {12, -11, 0.3, 12},   // mirror 11 against 12: kept
        {12, -30, 0.9, 12},   // no overlap: kept
    };
    // The normal yaw of 12 is past 10 degrees, so the mirror runs in all cases. Its yaw is negated
    // before the comparison: -30 becomes 30 and wins, -11 becomes 11 and loses to 12. In the last
    // case x 0.9 reflects to 1 - 0.9 - 0.4 = -0.3, a box that ends at 0.1, left of the face at
    // 0.3.
    for (const auto& c : cases) {
        Fixture f;
        f.setNeutral(neutral);
        f.analysis->queue({face(0.3, 0.3, 0.4, 0.4, c.normalYaw, 1, 2)});
        f.analysis->queue({face(c.mirroredX, 0.3, 0.4, 0.4, c.mirroredYaw, 5, 6)}, true);
        const auto snapshot = f.detect(0);
        ASSERT_EQ(snapshot.faces.size(), 1u);
        const auto& d = snapshot.faces[0];
        EXPECT_EQ(d.yaw, c.expectedYaw);
        if (c.expectedYaw == 30) {
            // The pose is taken over as a whole: pitch as the mirror reads it, roll with its sign
            // turned. The box still comes from the normal pass.
            EXPECT_EQ(d.pitch, 5);
            EXPECT_EQ(d.roll, -6);
        } else {
            EXPECT_EQ(d.pitch, 1);
            EXPECT_EQ(d.roll, 2);
        }
        EXPECT_EQ(d.box, (Rect{0.3, 0.3, 0.4, 0.4}));
    }
}

TEST(FaceDetector, MirroredBoxesAreReflectedAndOverlapMustExceedThreeTenths) {
    const Calibration neutral{0, 0, {0.5, 0.5}, 0.3};
    Fixture f;
    f.setNeutral(neutral);
    // Mirror box x 0.1, width 0.3 maps back to x 0.6. The first face overlaps it fully, the second
    // (x 0.6 + 0.15) exactly by a third of their union... 0.15·h / (0.45·h) = 1/3 > 0.3, so use a
    // shift giving exactly 0.3: overlap w/(0.6 − w) = 0.3 → w = 0.6·0.3/1.3.
    const double w = 0.6 * 0.3 / 1.3;
    // Here w is about 0.138, so the second face starts at about 0.762 and shares 0.138 of a 0.462
    // wide union with the reflected box. That is the limit itself, so this face keeps its yaw of
    // 20 while the first takes 40.
    f.analysis->queue({face(0.6, 0.2, 0.3, 0.3, 20), face(0.6 + 0.3 - w, 0.2, 0.3, 0.3, 20)});
    f.analysis->queue({face(0.1, 0.2, 0.3, 0.3, -40)}, true);
    const auto snapshot = f.detect(0);
    ASSERT_EQ(snapshot.faces.size(), 2u);
    EXPECT_EQ(snapshot.faces[0].yaw, 40);
    EXPECT_EQ(snapshot.faces[1].yaw, 20);
    EXPECT_NEAR(overlapRatio({0.6, 0.2, 0.3, 0.3}, {0.6 + 0.3 - w, 0.2, 0.3, 0.3}), 0.3, 1e-12);
}

TEST(FaceDetector, MirroredFailureKeepsTheNormalPoses) {
    Fixture f;
    f.setNeutral({0, 0, {0.5, 0.5}, 0.4});
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4, 25)});
    f.analysis->queueError("busy", true);
    // A failed mirrored pass costs only the correction: the snapshot still arrives with the poses
    // of the normal pass.
    const auto snapshot = f.detect(0);
    ASSERT_EQ(snapshot.faces.size(), 1u);
    EXPECT_EQ(snapshot.faces[0].yaw, 25);
}

// ---- Scores and the recent-face cache

TEST(FaceDetector, CosineDistanceAndOverlap) {
    // The distance is one minus the cosine: 0 for the same direction whatever the length, 1 at a
    // right angle, 2 for opposite vectors. Zero vectors, unequal lengths and empty input give no
    // value.
    EXPECT_NEAR(*cosineDistance({1, 2, 3}, {2, 4, 6}), 0, 1e-12);
    EXPECT_NEAR(*cosineDistance({1, 0}, {0, 1}), 1, 1e-12);
    EXPECT_NEAR(*cosineDistance({1, 2}, {-1, -2}), 2, 1e-12);
    EXPECT_FALSE(cosineDistance({0, 0}, {1, 1}));
    EXPECT_FALSE(cosineDistance({1, 1}, {1}));
    EXPECT_FALSE(cosineDistance({}, {}));
    EXPECT_EQ(overlapRatio({0, 0, 1, 1}, {2, 2, 1, 1}), 0);
    // The shared area is 1 and the union 2 + 2 - 1 = 3.
    EXPECT_NEAR(overlapRatio({0, 0, 2, 1}, {1, 0, 2, 1}), 1.0 / 3, 1e-12);
}

TEST(FaceDetector, ScoresAreScaledNearestDistancesWithQualityAndTurn) {
    Fixture f(6.4);
    f.setNeutral({0, 0, {0.5, 0.5}, 0.4});
    // Lengths 2 and 3: only the first is comparable; an all-zero one is skipped.
    f.enrol({{0, 1}, {1, 1, 1}, {0, 0}, {1, 0.1f}});
    f.embedder->result = {std::vector<float>{1, 0}, 0.8};
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4, -20, 5)});
    f.analysis->queue({}, true);
    const auto snapshot = f.detect(0);
    ASSERT_EQ(snapshot.faces.size(), 1u);
    const auto& d = snapshot.faces[0];
    EXPECT_EQ(snapshot.isOwnerEnrolled, true);
    ASSERT_TRUE(d.sfaceMatch);
    // The nearest print decides. {0, 1} is at distance 1, while {1, 0.1} has a cosine of about
    // 0.99504 and so a distance of 0.00496, which times 6.4 gives about 0.0318.
    EXPECT_NEAR(*d.sfaceMatch, (1 - 1 / std::sqrt(1.01)) * 6.4, 1e-6);
    EXPECT_EQ(d.quality, 0.8);
    // The turn is the larger of the two angles off neutral without its sign, here 20 from a yaw of
    // -20 and a pitch of 5, not their sum.
    EXPECT_EQ(d.matchTurn, 20);
    EXPECT_FALSE(d.match);

    // Nothing comparable: no distance, the rest still there.
    Fixture g;
    g.enrol({{1, 1, 1}});
    g.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    const auto lone = g.detect(0).faces.at(0);
    EXPECT_FALSE(lone.sfaceMatch);
    EXPECT_EQ(lone.quality, 0.9);
    EXPECT_FALSE(lone.matchTurn);  // no neutral pose
}

TEST(FaceDetector, CachedScoresLastASecondOrAQuarterAtPoorQuality) {
    struct Case {
        double quality;
        double second;
        bool reused;
    } cases[] = {{0.9, 0.5, true}, {0.9, 0.999, true}, {0.9, 1.0, false},
                 {0.25, 0.2, true}, {0.25, 0.25, false}, {0.9, -0.1, false}};
    // An age equal to the window has already expired, and a negative age, when time runs
    // backwards, is not reused either.
    for (const auto& c : cases) {
        Fixture f;
        f.enrol({{1, 0}});
        f.embedder->result = {std::vector<float>{1, 0}, c.quality};
        f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
        f.detect(10);
        // Moved a little: overlap 0.6 with the cached box.
        f.analysis->queue({face(0.3 + 0.4 * 0.25, 0.3, 0.4, 0.4)});
        // The second result differs from the first, so the quality in the snapshot tells whether
        // it was cached or measured anew.
        f.embedder->result = {std::vector<float>{0, 1}, 0.5};
        const auto d = f.detect(10 + c.second).faces.at(0);
        EXPECT_EQ(f.embedder->runs, c.reused ? 1 : 2) << c.quality << " " << c.second;
        EXPECT_EQ(d.quality, c.reused ? c.quality : 0.5);
    }
}

TEST(FaceDetector, CacheCandidatesNeedMoreThanATwoTenthsOverlapAndTheFirstWinsTies) {
    Fixture f;
    f.enrol({{1, 0}});
    int next = 0;
    const double qualities[] = {0.5, 0.6, 0.7, 0.8};
    f.embedder->script = [&](const FaceObservation&) { return FaceEmbedder::Result{std::vector<float>{1, 0}, qualities[next++]}; };
    // Two cached faces side by side, both overlapping the later box by the same ratio.
    f.analysis->queue({face(0.0, 0.25, 0.5, 0.5), face(0.5, 0.25, 0.5, 0.5)});
    f.detect(0);
    f.analysis->queue({face(0.25, 0.25, 0.5, 0.5)});
    // Both cached boxes share 0.25 of a 0.75 wide union with the new one, a ratio of 1/3. The
    // first was scored 0.5 and the second 0.6; a new run would have given 0.7.
    EXPECT_EQ(f.detect(0.1).faces.at(0).quality, 0.5);

    // Overlap of exactly 0.2 is not enough: w / (0.8 − w) = 0.2 → w = 0.8/6.
    Fixture g;
    g.enrol({{1, 0}});
    g.analysis->queue({face(0.0, 0.3, 0.4, 0.4)});
    g.detect(0);
    // The box starts at about 0.267 and shares 0.133 of a 0.667 wide union, which is 0.2.
    g.analysis->queue({face(0.4 - 0.8 / 6, 0.3, 0.4, 0.4)});
    g.detect(0.1);
    EXPECT_EQ(g.embedder->runs, 2);
}

TEST(FaceDetector, ReusedScoresKeepTheirTimeAndTurn) {
    Fixture f;
    f.setNeutral({0, 0, {0.5, 0.5}, 0.4});
    f.enrol({{1, 0}});
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4, 0, 4)});
    f.detect(0);
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4, 0, 8)});
    EXPECT_EQ(f.detect(0.6).faces.at(0).matchTurn, 4);
    // Still printed at 0: a second after that the model runs again.
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4, 0, 9)});
    // Had the reuse at 0.6 renewed the time, the entry would be only 0.4 seconds old here and the
    // turn would still read 4. The pitches stay below 10 degrees, so the mirrored pass plays no
    // part.
    EXPECT_EQ(f.detect(1.0).faces.at(0).matchTurn, 9);
    EXPECT_EQ(f.embedder->runs, 2);
}

TEST(FaceDetector, WhenTheEmbedderGivesNothingAStaleEntryIsCarriedOn) {
    Fixture f;
    f.enrol({{1, 0}});
    f.embedder->result = {std::vector<float>{1, 0}, 0.9};
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    const auto first = f.detect(0).faces.at(0);
    f.embedder->result = {};
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    const auto stale = f.detect(2).faces.at(0);
    EXPECT_EQ(stale.sfaceMatch, first.sfaceMatch);
    EXPECT_EQ(stale.quality, 0.9);
    // Carried with its old time, so the next frame tries the model again.
    f.detect(2.1);
    // Had the entry been stamped anew at 2, it would be 0.1 seconds old at 2.1 and the count would
    // stay at 2.
    EXPECT_EQ(f.embedder->runs, 3);

    // Quality without an embedding is cached as it is.
    Fixture g;
    g.enrol({{1, 0}});
    g.embedder->result = {std::nullopt, 0.4};
    g.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    const auto noMatch = g.detect(0).faces.at(0);
    EXPECT_FALSE(noMatch.sfaceMatch);
    EXPECT_EQ(noMatch.quality, 0.4);
    g.detect(0.5);
    EXPECT_EQ(g.embedder->runs, 1);
}

TEST(FaceDetector, NothingIsScoredOrCachedWithoutEnrolledEmbeddings) {
    Fixture f;
    f.enrol({{1, 0}});
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    f.detect(0);
    f.detector.forgetEnrolment();
    // This frame has to run while nobody is enrolled. The print enrolled afterwards is the same
    // and only 0.2 seconds have passed, so a surviving cache entry would have saved the second
    // run.
    const auto after = f.detect(0.1);
    EXPECT_EQ(after.isOwnerEnrolled, false);
    EXPECT_FALSE(after.faces.at(0).sfaceMatch);
    f.enrol({{1, 0}});
    f.detect(0.2);
    EXPECT_EQ(f.embedder->runs, 2);  // the cache was dropped while nothing was enrolled
}

TEST(FaceDetector, WithoutARecognitionModelNobodyIsEnrolled) {
    Fixture f(1, false);
    // The store holds a valid print, so the empty list after loading is due to the missing model
    // and not to missing data.
    f.store->write(*FaceStore::encode({{1, 0}}), FaceStore::kEmbeddingsAccount);
    f.detector.loadStoredPrints();
    EXPECT_TRUE(f.detector.enrolledEmbeddings.empty());
    EXPECT_EQ(f.detector.recognitionUnavailableReason(), "model file is not installed");
    // Even prints set past the loading step do not count as an enrolled owner while there is no
    // model.
    f.enrol({{1, 0}});
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    const auto snapshot = f.detect(0);
    EXPECT_EQ(snapshot.isOwnerEnrolled, false);
    EXPECT_FALSE(snapshot.faces.at(0).quality);
    // Nor does an enrolment advance (it could only end by storing nothing).
    f.detector.startEnrolment();
    f.detect(0.1);
    EXPECT_TRUE(f.detector.enrolment->straightAhead.empty());
}

// ---- Still pictures

TEST(FaceDetector, AStillPictureGetsTheLastSnapshotAgainAtItsOwnTime) {
    Fixture f;
    f.setNeutral({0, 0, {0.5, 0.5}, 0.4});
    f.analysis->unchanged = true;
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4, 3, 1, 2)});
    const auto analysed = f.detect(0);
    // A repeated snapshot carries the time of the new frame, but the faces and enrolment state of
    // the analysed one. These times are exact in binary, so the comparisons involve no rounding.
    for (double t : {0.125, 0.5, 0.875}) {
        const auto again = f.detect(t);
        EXPECT_EQ(again.timestamp, t);
        EXPECT_EQ(again.faces, analysed.faces);
        EXPECT_EQ(again.isOwnerEnrolled, analysed.isOwnerEnrolled);
    }
    EXPECT_EQ(f.analysis->normalCalls, 1);
    // The backstop: analysed again a second after the last analysed frame.
    f.detect(FaceDetector::kStillBackstop);
    EXPECT_EQ(f.analysis->normalCalls, 2);
    // The backstop counts from the last analysed frame, so the analysis just made starts a new
    // period.
    f.detect(FaceDetector::kStillBackstop + 0.125);
    EXPECT_EQ(f.analysis->normalCalls, 2);
}

TEST(FaceDetector, AStillFrameIsAnalysedWhenAnythingTheSnapshotDependsOnChanged) {
    const Calibration neutral{0, 0, {0.5, 0.5}, 0.4};
    struct Case {
        const char* what;
        std::function<void(Fixture&)> change;
        bool analysed;
    } cases[] = {
        {"nothing", [](Fixture&) {}, false},
        {"the picture", [](Fixture& f) { f.analysis->unchanged = false; }, true},
        {"every frame asked for", [](Fixture& f) { f.detector.analyseEveryFrame = true; }, true},
        {"an enrolment started", [](Fixture& f) { f.detector.startEnrolment(); }, true},
        {"the owner enrolled", [](Fixture& f) { f.enrol({{1, 0}}); }, true},
        {"the smallest face", [](Fixture& f) { std::lock_guard g(f.detector.lock); f.detector.smallestFace = 0.17; }, true},
        {"the smallest face drifted a little", [](Fixture& f) { std::lock_guard g(f.detector.lock); f.detector.smallestFace = 0.161; }, false},
        {"the neutral pose turned by 2 degrees", [&](Fixture& f) { f.setNeutral({2, 0, {0.5, 0.5}, 0.4}); }, true},
        {"the neutral pose moved by 0.01", [&](Fixture& f) { f.setNeutral({0, 0, {0.51, 0.5}, 0.4}); }, true},
        {"the neutral pose drifted a little", [&](Fixture& f) { f.setNeutral({0.5, -0.5, {0.502, 0.5}, 0.402}); }, false},
    };
    // The change is made between two frames 0.125 seconds apart, well inside the backstop, so a
    // second analysis can only come from the change. Small drifts are tolerated: the smallest face
    // may go from 0.16 to 0.161, but not to 0.17.
    for (const auto& c : cases) {
        Fixture f;
        f.setNeutral(neutral);
        {
            std::lock_guard g(f.detector.lock);
            f.detector.smallestFace = 0.16;  // as the model derives it from the neutral pose
        }
        f.analysis->unchanged = true;
        f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
        f.detect(0);
        c.change(f);
        f.detect(0.125);
        EXPECT_EQ(f.analysis->normalCalls, c.analysed ? 2 : 1) << c.what;
    }
}

TEST(FaceDetector, AStillPictureIsAnalysedAfterAFailureAndWhenTimeGoesBack) {
    Fixture f;
    f.analysis->unchanged = true;
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    f.detect(5);
    f.detect(4);  // a replay started over
    EXPECT_EQ(f.analysis->normalCalls, 2);
    // A changed frame that fails: the still frame after it has nothing to repeat.
    f.analysis->unchanged = false;
    f.analysis->queueError("busy");
    EXPECT_FALSE(f.detector.detect(blankFrame(), 4.125));
    f.analysis->unchanged = true;
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    f.detect(4.25);
    // Frames at 5, 4, 4.125 and 4.25 make four calls, the failed one included. The last is within
    // the backstop of the success at 4, so it is analysed only because the failure left nothing to
    // repeat.
    EXPECT_EQ(f.analysis->normalCalls, 4);
}

TEST(FaceDetector, ScoresOfAStillFaceAreMeasuredOnTheirOwnCadence) {
    // Good quality: measured once a second; poor: every quarter second.
    for (double quality : {0.9, 0.25}) {
        Fixture f;
        f.enrol({{1, 0}});
        f.embedder->result = {std::vector<float>{1, 0}, quality};
        f.analysis->unchanged = true;
        f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
        // Seventeen frames cover 0 to 2 seconds. Good scores are measured at 0, 1 and 2, which
        // makes 3 runs; poor ones at each quarter second, which makes 9. The analysis count
        // matches, because an expired score also ends the repeating of snapshots.
        for (int i = 0; i <= 16; ++i) f.detect(i * 0.125);
        const int expected = quality < 0.3 ? 9 : 3;  // at 0, every window, until 2 s
        EXPECT_EQ(f.embedder->runs, expected) << quality;
        EXPECT_EQ(f.analysis->normalCalls, expected) << quality;
    }
}

TEST(FaceDetector, AnEnrolmentAnalysesEveryFrame) {
    Fixture f;
    f.analysis->unchanged = true;
    f.detector.startEnrolment();
    f.analysis->queue({face(0.3, 0.3, 0.4, 0.4)});
    for (int i = 0; i < 4; ++i) f.detect(i * 0.125);
    EXPECT_EQ(f.analysis->normalCalls, 4);
    // Each frame has to add its own sample, even though the picture counts as unchanged and the
    // frames are only 0.125 seconds apart.
    EXPECT_EQ(f.detector.enrolment->straightAhead.size(), 4u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Qt takes a plain function pointer as its message handler, which cannot capture anything, so the
// list is reached through this global. Null means that nothing is collected.
std::vector<std::string>* capturedLog = nullptr;
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (capturedLog && type == QtCriticalMsg)
        capturedLog->push_back(std::string(context.category) + ": " + message.toStdString());
}

TEST(FaceDetector, FailuresAreLoggedWithTheirTexts) {
    std::vector<std::string> log;
    capturedLog = &log;
    // The previous handler is restored before the pointer is cleared and the list goes out of
    // scope. Until then only EXPECT checks are used, since a failing ASSERT would return and leave
    // this handler installed.
    const auto previous = qInstallMessageHandler(captureMessage);
    {
        Fixture f;
        f.setNeutral({0, 0, {0.5, 0.5}, 0.4});
        f.analysis->queueError("camera gone");
        EXPECT_FALSE(f.detector.detect(blankFrame(), 0));
        // A yaw of 25 is far enough from neutral to start the mirrored pass, whose error is then
        // logged with a text of its own.
        f.analysis->queue({face(0.3, 0.3, 0.4, 0.4, 25)});
        f.analysis->queueError("out of memory", true);
        f.detect(0.1);
    }
    qInstallMessageHandler(previous);
    capturedLog = nullptr;
    EXPECT_EQ(log, (std::vector<std::string>{
                       "com.tamsivorell.Corvane.FaceDetector: Face detection failed: camera gone",
                       "com.tamsivorell.Corvane.FaceDetector: Mirrored face detection failed: out of memory",
                   }));
}

}  // namespace
}  // namespace corvane
