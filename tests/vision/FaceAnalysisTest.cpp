/*
 * Runs the real dlib analysis on photographs and checks the boxes, poses, quality and recognition
 * scores that follow. A picture is placed in a frame and given to detectFaces; the face found then
 * goes on, with its own frame, to details or to the embedder. The last test puts analysis and
 * embedder behind a FaceDetector and reads whole snapshots. One analysis object serves the whole
 * suite.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "TestImages.h"
#include "vision/DlibFaceAnalysis.h"
#include "vision/FaceEmbedder.h"
#include "fakes/FakeSecureStore.h"
#include "vision/FaceDetector.h"

namespace corvane {
namespace {

using namespace testing_images;

class FaceAnalysisTest : public ::testing::Test {
protected:
    // Built once before the first test and dropped after the last, so state that one test leaves
    // in the object is there for the next.
    static void SetUpTestSuite() { analysis = std::make_shared<DlibFaceAnalysis>(); }
    static void TearDownTestSuite() { analysis.reset(); }
    static inline std::shared_ptr<DlibFaceAnalysis> analysis;
};

TEST_F(FaceAnalysisTest, FindsEveryFaceOfTheGroupDownToFiftyPixels) {
    const cv::Mat frame = inFrame(load("group.jpg"), 640.0 / 500.0);
    const auto faces = analysis->detectFaces(toFrame(frame), false, 0);
    ASSERT_EQ(faces.size(), 6u);
    // Box heights are shares of the frame height, so times 360 gives pixels: 0.14 is 50.4.
    double smallest = 360;
    for (const auto& face : faces) {
        smallest = std::min(smallest, face.box.height * 360);
        EXPECT_GT(face.confidence, 0.5);
        EXPECT_EQ(face.landmarks.size(), 68u);
        EXPECT_GE(face.box.x, 0);
        EXPECT_LE(face.box.x + face.box.width, 1);
    }
    // At this scale the two smallest faces are about 50 pixels tall.
    EXPECT_LE(smallest, 52);
}

TEST_F(FaceAnalysisTest, BoxesAreNormalisedFromTheBottomLeft) {
    // One face in the upper left quarter.
    cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(110, 120, 130));
    // The picture fills rows 10 to 160 from the top, which is 200 to 350 counted from the bottom.
    // It has to be 150 by 150 itself, because copying into a view of the frame cannot resize that
    // view.
    load(johns()[0].second[0]).copyTo(frame(cv::Rect(20, 10, 150, 150)));
    const auto faces = analysis->detectFaces(toFrame(frame), false, 0);
    ASSERT_EQ(faces.size(), 1u);
    const auto& box = faces[0].box;
    EXPECT_LT(box.x + box.width, 170.0 / 640);
    EXPECT_GT(box.y, 0.5);  // near the top, so far from the bottom edge
    EXPECT_LT(box.y + box.height, 1.0);
    for (const auto& p : faces[0].landmarks) EXPECT_GT(p.y, 180);  // y grows upwards
}

TEST_F(FaceAnalysisTest, MirroringFlipsYawAndRollButNotPitch) {
    for (const auto& [person, files] : johns()) {
        const cv::Mat frame = inFrame(load(files[0]), 1.5);
        cv::Mat flipped;
        cv::flip(frame, flipped, 1);
        const auto normal = analysis->detectFaces(toFrame(frame), false, 0);
        const auto mirrored = analysis->detectFaces(toFrame(frame), true, 0);
        const auto flippedFaces = analysis->detectFaces(toFrame(flipped), false, 0);
        ASSERT_EQ(normal.size(), 1u) << person;
        ASSERT_EQ(mirrored.size(), 1u) << person;
        ASSERT_EQ(flippedFaces.size(), 1u) << person;
        // The mirrored pass has to match a frame flipped beforehand exactly. Against the unflipped
        // frame only a tolerance holds, as the detector sees other pixels: x 0.3 with width 0.4
        // reflects to 1 - 0.3 - 0.4 = 0.3, give or take 0.04.
        EXPECT_EQ(mirrored[0].box, flippedFaces[0].box) << person;
        EXPECT_NEAR(mirrored[0].box.x, 1 - normal[0].box.x - normal[0].box.width, 0.04) << person;
        EXPECT_NEAR(mirrored[0].yaw, -normal[0].yaw, 4) << person;
        EXPECT_NEAR(mirrored[0].roll, -normal[0].roll, 3) << person;
        EXPECT_NEAR(mirrored[0].pitch, normal[0].pitch, 4) << person;
    }
}

TEST_F(FaceAnalysisTest, PoseFollowsTheHead) {
    // Rotating the image turns the roll by the same angle; a frontal crop reads a small yaw.
    const cv::Mat photo = inFrame(load(johns()[1].second[0]), 1.5);
    const auto upright = analysis->detectFaces(toFrame(photo), false, 0);
    ASSERT_EQ(upright.size(), 1u);
    cv::Mat rotated;
    // Positive angles turn the image anticlockwise on screen: the face's right-hand side rises.
    cv::warpAffine(photo, rotated, cv::getRotationMatrix2D({320, 180}, 15, 1), photo.size(), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    const auto turned = analysis->detectFaces(toFrame(rotated), false, 0);
    ASSERT_EQ(turned.size(), 1u);
    // Roll falls when the face's right-hand side rises: an upright reading of 2 degrees has to
    // become about -13.
    EXPECT_NEAR(turned[0].roll - upright[0].roll, -15, 4);
    EXPECT_LT(std::abs(upright[0].yaw), 25);
}

TEST_F(FaceAnalysisTest, QualityDropsForBlurredDarkAndTurnedFaces) {
    const cv::Mat frame = inFrame(load(johns()[2].second[0]), 1.5);
    const auto faces = analysis->detectFaces(toFrame(frame), false, 0);
    ASSERT_EQ(faces.size(), 1u);
    const auto good = analysis->details(toFrame(frame), faces[0]);
    ASSERT_TRUE(good.quality);
    EXPECT_GT(*good.quality, 0.5);
    ASSERT_TRUE(good.landmarks);
    EXPECT_EQ(good.landmarks->leftEye.size(), 6u);
    EXPECT_EQ(good.landmarks->noseCrest.size(), 4u);
    EXPECT_EQ(good.landmarks->outerLips.size(), 12u);

    cv::Mat blurred, dark;
    cv::GaussianBlur(frame, blurred, cv::Size(), 4);
    frame.convertTo(dark, -1, 0.12);
    // The face found in the good frame is reused, so a lower quality comes from the pixels alone
    // and not from another detection. At the factor 0.12 a pixel of 200 becomes 24.
    EXPECT_LT(*analysis->details(toFrame(blurred), faces[0]).quality, 0.3);
    EXPECT_LT(*analysis->details(toFrame(dark), faces[0]).quality, 0.3);
    auto turned = faces[0];
    // Only the reported angle changes, not the picture, so the drop shows that quality takes yaw
    // from the observation.
    turned.yaw = 55;
    EXPECT_LT(*analysis->details(toFrame(frame), turned).quality, 0.3);
}

TEST_F(FaceAnalysisTest, EmbeddingsTellTheJohnsApart) {
    FaceEmbedder embedder(analysis, FaceModelProfile::standard());
    ASSERT_FALSE(embedder.modelError()) << *embedder.modelError();
    std::vector<std::pair<std::string, std::vector<float>>> embeddings;
    for (const auto& [person, files] : johns())
        for (const auto& file : files) {
            const Frame frame = toFrame(inFrame(load(file), 1.5));
            const auto faces = analysis->detectFaces(frame, false, 0);
            ASSERT_EQ(faces.size(), 1u) << file;
            const auto result = embedder.embed(faces[0], frame);
            ASSERT_TRUE(result.embedding) << file;
            ASSERT_EQ(result.embedding->size(), 128u);
            embeddings.emplace_back(person, *result.embedding);
        }
    const double scale = FaceModelProfile::standard().distanceScale;
    // Both start at the favourable end, so a pair can only worsen them. Starting the inner loop at
    // i + 1 takes each pair once and never compares a print with itself.
    double worstSame = 0, bestOther = 2;
    for (std::size_t i = 0; i < embeddings.size(); ++i)
        for (std::size_t j = i + 1; j < embeddings.size(); ++j) {
            // cosineDistance gives no value for unequal lengths, which the size check above rules
            // out. The conditional below yields one of the two variables itself, so the assignment
            // updates the one that fits the pair.
            const double d = *cosineDistance(embeddings[i].second, embeddings[j].second) * scale;
            (embeddings[i].first == embeddings[j].first ? worstSame : bestOther) =
                embeddings[i].first == embeddings[j].first ? std::max(worstSame, d) : std::min(bestOther, d);
        }
    std::cout << "scaled distances: same person <= " << worstSame << ", other people >= " << bestOther << "\n";
    EXPECT_LT(worstSame, 0.55);
    EXPECT_GT(bestOther, 0.6);
}

TEST_F(FaceAnalysisTest, EnrolledOwnerIsRecognisedAndAStrangerIsNot) {
    auto embedder = std::make_shared<FaceEmbedder>(analysis, FaceModelProfile::standard());
    FaceDetector detector(analysis, embedder, std::make_shared<FakeSecureStore>());
    const auto people = johns();
    const Frame owner = toFrame(inFrame(load(people[3].second[0]), 1.5));
    const auto ownerFaces = analysis->detectFaces(owner, false, 0);
    ASSERT_EQ(ownerFaces.size(), 1u);
    {
        std::lock_guard guard(detector.lock);
        // The print is set directly, without an enrolment run or the store. It comes from the
        // owner's first photo and is matched against the second, so a good score cannot come from
        // identical pixels.
        detector.enrolledEmbeddings = {*embedder->embed(ownerFaces[0], owner).embedding};
    }
    const auto same = detector.detect(toFrame(inFrame(load(people[3].second[1]), 1.5)), 0);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->isOwnerEnrolled, true);
    ASSERT_EQ(same->faces.size(), 1u);
    EXPECT_LT(same->faces[0].sfaceMatch.value(), 0.55);
    EXPECT_GT(same->faces[0].quality.value(), 0.3);
    // Two seconds later, so the cached score has expired.
    const auto other = detector.detect(toFrame(inFrame(load(people[4].second[0]), 1.5)), 2);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->faces.size(), 1u);
    EXPECT_GT(other->faces[0].sfaceMatch.value(), 0.6);
}

}  // namespace
}  // namespace corvane
