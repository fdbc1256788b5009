#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TestImages.h"
#include "vision/DlibFaceAnalysis.h"
#include "vision/FaceDetector.h"

namespace corvane {
namespace {

using namespace testing_images;

// A 640 × 480 scene on a plain background with johns crops pasted in as faces.
struct Scene {
    struct Person {
        std::size_t who;  // index into johns()
        cv::Rect at;
    };
    std::vector<Person> people;

    cv::Mat render() const {
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(150, 160, 170));
        static const auto crops = johns();
        for (const auto& p : people) {
            cv::Mat face;
            cv::resize(load(crops[p.who].second[0]), face, p.at.size(), 0, 0, cv::INTER_AREA);
            face.copyTo(frame(p.at));
        }
        return frame;
    }
};

// HOG boxes come in the sizes of its pyramid: a face a few pixels to the side can come out one
// level (a fifth) larger or smaller from any scan. Two findings of one face agree to that step,
// and their head turns as far as the landmarks of a face that size allow.
void expectSameFace(const FaceObservation& a, const FaceObservation& b, const std::string& where,
                    double yawTolerance = 4) {
    EXPECT_GT(overlapRatio(a.box, b.box), 0.6) << where;
    const double ratio = a.box.height / b.box.height;
    EXPECT_TRUE(ratio > 0.8 && ratio < 1.25) << where << ": heights " << a.box.height << ", " << b.box.height;
    EXPECT_NEAR(a.yaw, b.yaw, yawTolerance) << where;
}

// Frames 0.125 s apart through one analysis, as the camera delivers them. The landmark model
// takes a while to load, so the suite shares two analyses: each test starts long after the last
// frame of the one before (nothing tracked carries over), and frames at time 0 are never
// consecutive, so the other one always scans them whole.
class FaceTrackingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tracking = std::make_unique<DlibFaceAnalysis>();
        reference = std::make_unique<DlibFaceAnalysis>();
    }
    static void TearDownTestSuite() {
        tracking.reset();
        reference.reset();
    }
    void SetUp() override { time += 100; }

    std::vector<FaceObservation> next(const Scene& scene) {
        time += 0.125;
        const auto before = tracking->scanCounts();
        auto faces = tracking->detectFaces(toFrame(scene.render(), time), false, 0);
        lastWasWhole = tracking->scanCounts().whole > before.whole;
        return faces;
    }
    static std::vector<FaceObservation> whole(const Scene& scene, bool mirrored = false, double minimumHeight = 0) {
        return reference->detectFaces(toFrame(scene.render()), mirrored, minimumHeight);
    }

    static inline std::unique_ptr<DlibFaceAnalysis> tracking, reference;
    static inline double time = 0;
    bool lastWasWhole = false;
};

const Scene kOwner{{{0, cv::Rect(220, 120, 200, 200)}}};

// The scene a little brighter everywhere: a change too faint for the change test, but more than
// the camera's noise.
Frame fainter(const Scene& scene, double time) {
    cv::Mat frame = scene.render();
    frame += cv::Scalar::all(DlibFaceAnalysis::kStillThreshold + 2);
    return toFrame(frame, time);
}

TEST_F(FaceTrackingTest, AStillSceneIsScannedAroundItsFacesWithAWholeFrameScanNowAndThen) {
    const auto expected = whole(kOwner);
    ASSERT_EQ(expected.size(), 1u);

    int wholeScans = 0;
    const int frames = static_cast<int>(DlibFaceAnalysis::kFullScanInterval / 0.125) + 4;
    for (int i = 0; i < frames; ++i) {
        const auto faces = next(kOwner);
        ASSERT_EQ(faces.size(), 1u) << "frame " << i;
        wholeScans += lastWasWhole;
        // Regional scans see the face where and as large as a whole scan does.
        expectSameFace(faces[0], expected[0], "frame " + std::to_string(i));
        EXPECT_EQ(faces[0].landmarks.size(), 68u);
    }
    // The first frame only: an unchanged picture holds nothing a new whole scan could find.
    EXPECT_EQ(wholeScans, 1);

    // Changed, however faintly, the picture is scanned whole once the interval has passed.
    for (int i = 0; i < 4; ++i) {
        time += 0.125;
        const auto before = tracking->scanCounts();
        ASSERT_EQ(tracking->detectFaces(fainter(kOwner, time), false, 0).size(), 1u);
        EXPECT_EQ(tracking->scanCounts().whole - before.whole, i == 0 ? 1 : 0) << "frame " << i;
    }
}

TEST_F(FaceTrackingTest, FacesThatMoveFarOrLeaveAreNotMissedOrKept) {
    ASSERT_EQ(next(kOwner).size(), 1u);
    ASSERT_EQ(next(kOwner).size(), 1u);
    EXPECT_FALSE(lastWasWhole);

    // A jump out of the tracked region: the frame is scanned whole and the face found there.
    const Scene moved{{{0, cv::Rect(20, 40, 200, 200)}}};
    auto faces = next(moved);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_TRUE(lastWasWhole);
    EXPECT_LT(faces[0].box.x + faces[0].box.width, 240.0 / 640);

    // Gone: nothing stays behind from the tracked face.
    EXPECT_TRUE(next(Scene{}).empty());
    EXPECT_TRUE(next(Scene{}).empty());
}

TEST_F(FaceTrackingTest, ANewFaceIsFoundWithinHalfASecond) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(next(kOwner).size(), 1u);

    // Someone comes into view beside the owner while the owner's face is tracked.
    const Scene both{{{0, cv::Rect(220, 120, 200, 200)}, {1, cv::Rect(480, 60, 110, 110)}}};
    double waited = 0;
    std::size_t found = 0;
    while (waited <= DlibFaceAnalysis::kChangeScanInterval && found < 2) {
        found = next(both).size();
        waited += 0.125;
    }
    EXPECT_EQ(found, 2u);

    // From then on both are followed without whole scans.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(next(both).size(), 2u);
        EXPECT_FALSE(lastWasWhole);
    }
}

TEST_F(FaceTrackingTest, MovementBesideTheFacesBringsAWholeScanButTheirOwnBodiesDoNot) {
    // A dark block (an arm, a passer-by) moving for two seconds below or beside the owner's face.
    const auto wholeScansWithBlockAt = [&](int x, int y) {
        int scans = 0;
        for (int i = 0; i < 16; ++i) {
            time += 0.125;
            cv::Mat frame = kOwner.render();
            cv::rectangle(frame, cv::Rect(x + (i % 2) * 30, y, 60, 60), cv::Scalar(20, 20, 20), cv::FILLED);
            const auto before = tracking->scanCounts();
            EXPECT_EQ(tracking->detectFaces(toFrame(frame, time), false, 0).size(), 1u);
            scans += tracking->scanCounts().whole - before.whole;
        }
        return scans;
    };
    ASSERT_EQ(next(kOwner).size(), 1u);
    EXPECT_EQ(wholeScansWithBlockAt(280, 400), 0);
    // At most one whole scan per half second while the change lasts.
    EXPECT_EQ(wholeScansWithBlockAt(20, 100), 4);
}

TEST_F(FaceTrackingTest, AnEmptySceneIsScannedWhenItChangesAndAtTheBackstop) {
    // Still and empty for 2.5 s: the first frame only.
    int wholeScans = 0;
    for (int i = 0; i <= 20; ++i) {
        EXPECT_TRUE(next(Scene{}).empty());
        wholeScans += lastWasWhole;
    }
    EXPECT_EQ(wholeScans, 1);
    // Changes too faint for the change test are scanned at the backstop: brighter for half a second
    // (its interval has passed: scanned at once), then back (scanned a backstop interval later).
    std::vector<int> scannedAt;
    for (int i = 0; i <= 20; ++i) {
        time += 0.125;
        const Frame frame = i < 4 ? fainter(Scene{}, time) : toFrame(Scene{}.render(), time);
        const auto before = tracking->scanCounts();
        EXPECT_TRUE(tracking->detectFaces(frame, false, 0).empty());
        if (tracking->scanCounts().whole > before.whole) scannedAt.push_back(i);
    }
    EXPECT_EQ(scannedAt, (std::vector<int>{0, static_cast<int>(DlibFaceAnalysis::kEmptyScanInterval / 0.125)}));

    // Someone steps into view half a second after the last scan: found on that very frame.
    const auto faces = next(kOwner);
    EXPECT_TRUE(lastWasWhole);
    ASSERT_EQ(faces.size(), 1u);
    expectSameFace(faces[0], whole(kOwner)[0], "arrival");

    // And once they leave, the empty scene changes every frame something moves in it.
    EXPECT_TRUE(next(Scene{}).empty());
    for (int i = 0; i < 3; ++i) {
        time += 0.125;
        cv::Mat frame = Scene{}.render();
        cv::rectangle(frame, cv::Rect(100 + 60 * i, 300, 60, 60), cv::Scalar(20, 20, 20), cv::FILLED);
        const auto before = tracking->scanCounts();
        EXPECT_TRUE(tracking->detectFaces(toFrame(frame, time), false, 0).empty());
        EXPECT_EQ(tracking->scanCounts().whole, before.whole + 1) << "frame " << i;
    }
}

TEST_F(FaceTrackingTest, FacesAsTallAsTheMinimumAreFoundByTheWholeScan) {
    // Each face alone in a first frame, asked for with a minimum just below its height.
    for (int size = 60; size <= 300; size += 12) {
        const Scene scene{{{2, cv::Rect(320 - size / 2, 240 - size / 2, size, size)}}};
        const auto expected = whole(scene);
        ASSERT_EQ(expected.size(), 1u) << size;
        const auto faces = whole(scene, false, expected[0].box.height * 0.95);
        ASSERT_EQ(faces.size(), 1u) << size;
        expectSameFace(faces[0], expected[0], "size " + std::to_string(size), size < 100 ? 8 : 4);
    }
}

TEST_F(FaceTrackingTest, TheMirroredPassOfAFrameFindsItsFacesMirrored) {
    const Scene two{{{3, cv::Rect(60, 150, 160, 160)}, {4, cv::Rect(380, 100, 190, 190)}}};
    ASSERT_EQ(next(two).size(), 2u);
    time += 0.125;
    const Frame frame = toFrame(two.render(), time);
    const auto normal = tracking->detectFaces(frame, false, 0);
    const auto before = tracking->scanCounts();
    const auto mirrored = tracking->detectFaces(frame, true, 0);
    EXPECT_EQ(tracking->scanCounts().whole, before.whole);

    const auto expected = whole(two, true);
    ASSERT_EQ(normal.size(), 2u);
    ASSERT_EQ(mirrored.size(), 2u);
    ASSERT_EQ(expected.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) expectSameFace(mirrored[i], expected[i], "face " + std::to_string(i));
}

}  // namespace
}  // namespace corvane
