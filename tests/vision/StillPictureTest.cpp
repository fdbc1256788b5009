// Frames whose picture did not change are given the last analysed snapshot again: replayed camera
// sequences lead the shield engine to the same decisions, frame for frame, as analysing every frame.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestImages.h"
#include "engine/ShieldEngine.h"
#include "fakes/FakeSecureStore.h"
#include "vision/DlibFaceAnalysis.h"
#include "vision/FaceDetector.h"

namespace corvane {
namespace {

using namespace testing_images;

constexpr double kFramePeriod = 0.125;

// What a camera makes of a scene: sensor-like noise (shot noise over a floor, about 3.5 grey levels
// at mid grey), then MJPEG's compression.
class Camera {
public:
    Frame film(const cv::Mat& scene) {
        cv::Mat noisy(scene.size(), scene.type());
        for (int y = 0; y < scene.rows; ++y) {
            const auto* in = scene.ptr<cv::Vec3b>(y);
            auto* out = noisy.ptr<cv::Vec3b>(y);
            for (int x = 0; x < scene.cols; ++x)
                for (int c = 0; c < 3; ++c)
                    out[x][c] = cv::saturate_cast<std::uint8_t>(in[x][c] + rng_.gaussian(std::sqrt(4 + 0.05 * in[x][c])));
        }
        std::vector<std::uint8_t> jpeg;
        cv::imencode(".jpg", noisy, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
        time_ += kFramePeriod;
        return toFrame(cv::imdecode(jpeg, cv::IMREAD_COLOR), time_);
    }

private:
    cv::RNG rng_{5};
    double time_ = 100;
};

const cv::Scalar kWall(150, 160, 170);

// A face photo pasted at `at` (which may reach past the frame's edges), turned about its vertical
// axis by `turn` degrees as a flat picture would be.
void paste(cv::Mat& frame, const cv::Mat& photo, cv::Rect at, double turn = 0) {
    cv::Mat face;
    cv::resize(photo, face, at.size(), 0, 0, cv::INTER_AREA);
    const double a = turn * CV_PI / 180, half = at.width / 2.0, depth = 2.5 * at.width;
    std::vector<cv::Point2f> from, to;
    for (auto [sx, sy] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
        const double px = sx * half, scale = depth / (depth + px * std::sin(a));
        from.emplace_back(float(half + px), float(sy < 0 ? 0 : at.height));
        to.emplace_back(float(at.x + half + px * std::cos(a) * scale),
                        float(at.y + at.height / 2.0 + sy * at.height / 2.0 * scale));
    }
    cv::warpPerspective(face, frame, cv::getPerspectiveTransform(from, to), frame.size(), cv::INTER_LINEAR,
                        cv::BORDER_TRANSPARENT);
}

// One detector and the shield engine it feeds, stepped as the application model steps them.
struct Watcher {
    Watcher(std::shared_ptr<DlibFaceAnalysis> analysis, const ShieldSettings& settings, bool everyFrame)
        : analysis(analysis),
          detector(analysis, std::make_shared<FaceEmbedder>(analysis, FaceModelProfile::standard()),
                   std::make_shared<FakeSecureStore>()),
          settings(settings) {
        detector.analyseEveryFrame = everyFrame;
    }

    std::optional<Calibration> measure(const std::vector<Frame>& frames) {
        std::vector<FaceSnapshot> snapshots;
        for (const auto& frame : frames) snapshots.push_back(*detector.detect(frame, frame.timestamp));
        return Calibration::fromSnapshots(snapshots);
    }
    void start(const Calibration& neutral) {
        engine.emplace(settings, neutral);
        follow();
    }
    // The detector follows the engine's neutral pose after every step.
    void follow() {
        std::lock_guard guard(detector.lock);
        detector.neutral = engine->calibration;
        detector.smallestFace = engine->calibration.height * engine->settings.onlookerMinRelativeHeight;
    }

    ShieldState step(const Frame& frame) {
        const auto snapshot = detector.detect(frame, frame.timestamp);
        EXPECT_TRUE(snapshot);
        const auto state = engine->process(snapshot.value_or(FaceSnapshot{frame.timestamp, {}, false}), false);
        follow();
        return state;
    }

    long scans() const {
        const auto counts = analysis->scanCounts();
        return counts.whole + counts.regions;
    }

    std::shared_ptr<DlibFaceAnalysis> analysis;
    FaceDetector detector;
    ShieldSettings settings;
    std::optional<ShieldEngine> engine;
};

// Turns of the owner's photo in degrees, a frame apart; turned by 40 degrees it reads about 30 of
// yaw, so the test narrows the allowance.
constexpr double kTurnStep = 2, kTurnTo = 40, kTurnAllowance = 20;

// The landmark model takes a while to load: the suite shares two analyses. Each test's camera
// starts its clock over, which the analyses take for a new camera.

class StillPictureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        still = std::make_shared<DlibFaceAnalysis>();
        every = std::make_shared<DlibFaceAnalysis>();
    }
    static void TearDownTestSuite() {
        still.reset();
        every.reset();
    }

    static cv::Mat owner() {
        static const cv::Mat photo = load(johns()[0].second[0]);
        return photo;
    }
    static cv::Mat other() {
        static const cv::Mat photo = load(johns()[2].second[0]);
        return photo;
    }
    static cv::Mat wall() { return cv::Mat(360, 640, CV_8UC3, kWall); }
    static cv::Mat ownerAt(cv::Rect at, double turn = 0) {
        cv::Mat frame = wall();
        paste(frame, owner(), at, turn);
        return frame;
    }
    static inline const cv::Rect kOwner{235, 80, 170, 170};

    struct Decisions {
        std::vector<ShieldState> still, every;
        long stillScans = 0, everyScans = 0;
    };

    // Calibrates on the owner sitting still, then plays `scenes` through both watchers.
    Decisions play(const std::vector<cv::Mat>& scenes, const ShieldSettings& settings = {}) {
        Watcher gated(still, settings, false), reference(every, settings, true);
        std::vector<Frame> calibration;
        for (int i = 0; i < 8; ++i) calibration.push_back(camera.film(ownerAt(kOwner)));
        const auto neutral = reference.measure(calibration);
        if (!neutral) {
            ADD_FAILURE() << "the owner was not found";
            return {};
        }
        gated.start(*neutral);
        reference.start(*neutral);
        Decisions d;
        const long stillBefore = gated.scans(), everyBefore = reference.scans();
        for (const auto& scene : scenes) {
            const Frame frame = camera.film(scene);
            d.still.push_back(gated.step(frame));
            d.every.push_back(reference.step(frame));
        }
        d.stillScans = gated.scans() - stillBefore;
        d.everyScans = reference.scans() - everyBefore;
        return d;
    }

    static void expectSameDecisions(const Decisions& d) {
        ASSERT_EQ(d.still.size(), d.every.size());
        for (std::size_t i = 0; i < d.still.size(); ++i)
            EXPECT_EQ(d.still[i], d.every[i]) << "frame " << i << ": " << describe(d.still[i]) << " against "
                                              << describe(d.every[i]);
    }
    static std::string describe(const ShieldState& s) {
        return s.isShielded && s.reason ? "shielded, " + std::string(rawValue(*s.reason)) : "open";
    }
    static bool shows(const std::vector<ShieldState>& states, ShieldReason reason) {
        for (const auto& s : states)
            if (s.isShielded && s.reason == reason) return true;
        return false;
    }

    static inline std::shared_ptr<DlibFaceAnalysis> still, every;
    Camera camera;
};

TEST_F(StillPictureTest, AHeadTurnPastTheAllowanceIsSeenOnTheSameFrames) {
    // The owner sits still, turns away slowly, holds, and turns back.
    ShieldSettings settings;
    settings.lookAwayYaw = kTurnAllowance;
    std::vector<cv::Mat> scenes(16, ownerAt(kOwner));
    for (double turn = kTurnStep; turn <= kTurnTo; turn += kTurnStep) scenes.push_back(ownerAt(kOwner, turn));
    for (int i = 0; i < 16; ++i) scenes.push_back(ownerAt(kOwner, kTurnTo));
    for (double turn = kTurnTo; turn >= 0; turn -= 2 * kTurnStep) scenes.push_back(ownerAt(kOwner, turn));
    for (int i = 0; i < 16; ++i) scenes.push_back(ownerAt(kOwner));

    const auto d = play(scenes, settings);
    EXPECT_TRUE(shows(d.every, ShieldReason::lookAway));
    EXPECT_FALSE(d.every.back().isShielded);
    expectSameDecisions(d);
    EXPECT_LT(d.stillScans, d.everyScans * 2 / 3);
}

TEST_F(StillPictureTest, ASecondFaceEnteringAtTheEdgeIsSeenOnTheSameFrames) {
    std::vector<cv::Mat> scenes(16, ownerAt(kOwner));
    // Someone leans in from the right-hand edge and stays beside the owner.
    for (int i = 0; i <= 40; ++i) {
        cv::Mat frame = ownerAt(kOwner);
        paste(frame, other(), cv::Rect(640 - 10 * std::min(i, 18), 100, 120, 120));
        scenes.push_back(frame);
    }
    const auto d = play(scenes);
    EXPECT_TRUE(shows(d.every, ShieldReason::onlooker));
    expectSameDecisions(d);
    EXPECT_LT(d.stillScans, d.everyScans * 2 / 3);
}

TEST_F(StillPictureTest, TheOwnerLeavingIsSeenOnTheSameFrames) {
    std::vector<cv::Mat> scenes(16, ownerAt(kOwner));
    for (int i = 1; i <= 6; ++i) scenes.push_back(ownerAt(kOwner - cv::Point(60 * i, 0)));
    scenes.insert(scenes.end(), 24, wall());
    const auto d = play(scenes);
    EXPECT_TRUE(shows(d.every, ShieldReason::absent));
    expectSameDecisions(d);
    EXPECT_LT(d.stillScans, d.everyScans * 2 / 3);
}

TEST_F(StillPictureTest, PhotosGiveTheSameFacesAndDistances) {
    // Every picture is new: nothing may be repeated, and with the owner enrolled each photo's faces
    // and distances are those of analysing every frame.
    Watcher gated(still, {}, false), reference(every, {}, true);
    if (reference.detector.recognitionUnavailableReason()) GTEST_SKIP() << "no recognition model";
    const auto people = johns();
    {
        // Earlier than any frame before, so both analyses start over alike with a whole scan.
        const Frame photo = toFrame(inFrame(load(people[0].second[0]), 1.0));
        still->detectFaces(photo, false, 0);
        const auto faces = every->detectFaces(photo, false, 0);
        ASSERT_EQ(faces.size(), 1u);
        const auto owner = FaceEmbedder(every, FaceModelProfile::standard()).embed(faces[0], photo).embedding;
        ASSERT_TRUE(owner);
        for (auto* detector : {&gated.detector, &reference.detector}) {
            std::lock_guard guard(detector->lock);
            detector->enrolledEmbeddings = {*owner};
        }
    }
    double time = 1;
    for (const auto& [name, files] : people) {
        for (const auto& file : files) {
            const Frame frame = toFrame(inFrame(load(file), 1.0), time += kFramePeriod);
            const auto a = gated.detector.detect(frame, frame.timestamp);
            const auto b = reference.detector.detect(frame, frame.timestamp);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(*a, *b) << file;
            for (const auto& face : a->faces) EXPECT_TRUE(face.sfaceMatch) << file;
        }
    }
}

}  // namespace
}  // namespace corvane
