/*
 * Checks the progress of a face enrolment in which the head is turned once around a circle of 32
 * sectors. The first four poses fix a neutral pose, and later ones are measured from it: a large
 * enough turn picks a sector, a smaller one picks none. A sector is captured when the head is in
 * it, but completed also when a short step between two poses passes over it. The last sector links
 * one call to the next, so the order of poses matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/FaceEnrolment.h"

using namespace corvane;
using Capture = FaceEnrolment::Capture;

namespace {

// Sets the neutral pose directly, so a test can turn at once without using up the four samples
// that would set it.
FaceEnrolment withNeutral(double yaw = 0, double pitch = 0) {
    FaceEnrolment e;
    e.neutral = FaceEnrolment::Pose{yaw, pitch};
    return e;
}

// A pose 20 degrees from a (0, 0) neutral pose, in the middle of the sector's direction.
std::pair<double, double> poseIn(int sector) {
    // A sector spans 360 / 32 = 11.25 degrees. The added half puts the pose in its middle, 5.625
    // degrees for sector 0, where rounding cannot tip it into a neighbour.
    double angle = (sector + 0.5) / 32 * 2 * std::numbers::pi;
    // The minus signs fit the sector numbering, in which sector 0 starts at negative yaw and
    // sector 8 at negative pitch.
    return {-20 * std::cos(angle), -20 * std::sin(angle)};
}

std::optional<Capture> turnTo(FaceEnrolment& e, int sector) {
    auto [yaw, pitch] = poseIn(sector);
    return e.registerPose(yaw, pitch);
}

std::set<int> sectors(std::initializer_list<int> list) { return list; }

}  // namespace

TEST(FaceEnrolment, FirstFourSamplesSetTheNeutralPose) {
    FaceEnrolment e;
    // The neutral pose is the median, not the mean: the yaws give (2 + 3) / 2 = 2.5 where the mean
    // would be 4, so the stray 10 hardly counts.
    const double yaws[] = {1, 2, 3, 10}, pitches[] = {0, 0, 2, 4};
    for (int i = 0; i < 4; ++i) {
        // Also holds before the fourth call, which sets the neutral pose and still reports a
        // neutral sample.
        EXPECT_FALSE(e.neutral);
        EXPECT_EQ(e.registerPose(yaws[i], pitches[i]), Capture::neutralSample());
    }
    ASSERT_TRUE(e.neutral);
    EXPECT_EQ(*e.neutral, (FaceEnrolment::Pose{2.5, 1}));
    EXPECT_TRUE(e.completedSectors.empty());
}

TEST(FaceEnrolment, SectorsAroundTheNeutralPose) {
    struct Case {
        double yaw, pitch;
        std::optional<Capture> expected;
    };
    // The size of the turn is the length of both angles together: (5, 5) is about 7.1 degrees and
    // falls short of 12. The last two rows straddle the seam of the circle, where a tiny change in
    // pitch switches between sectors 31 and 0.
    const Case cases[] = {
        {5, 5, std::nullopt},
        {-20, 0, Capture::sector(0)},
        {0, -12, Capture::sector(8)},  // exactly 12 degrees counts as turned
        {20, 0, Capture::sector(16)},
        {0, 20, Capture::sector(24)},
        {-20, 0.001, Capture::sector(31)},
        {-20, -0.001, Capture::sector(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.yaw << ", " << c.pitch);
        auto e = withNeutral();
        // Starts with some sector, so the row without a turn shows that it gets cleared.
        e.lastSector = 3;
        EXPECT_EQ(e.registerPose(c.yaw, c.pitch), c.expected);
        EXPECT_EQ(e.lastSector, c.expected ? std::optional(c.expected->index) : std::nullopt);
    }
    // Relative to the neutral pose, not to zero.
    auto e = withNeutral(10, -5);
    // (-10, -5) less the neutral (10, -5) is a turn of (-20, 0), hence sector 0.
    EXPECT_EQ(e.registerPose(-10, -5), Capture::sector(0));
}

TEST(FaceEnrolment, FillsShortGapsTheShorterWayRound) {
    struct Case {
        int from, to;
        std::set<int> completed;
    };
    // Up to 8 steps are filled, 9 are not. Distance is taken round the circle, so 30 to 2 is 4
    // steps over the seam, not 28 back.
    const Case cases[] = {
        {0, 5, sectors({0, 1, 2, 3, 4, 5})},
        {0, 8, sectors({0, 1, 2, 3, 4, 5, 6, 7, 8})},
        {0, 9, sectors({0, 9})},
        {30, 2, sectors({30, 31, 0, 1, 2})},
        {2, 30, sectors({2, 1, 0, 31, 30})},
        {0, 16, sectors({0, 16})},
        {7, 7, sectors({7})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
        auto e = withNeutral();
        EXPECT_EQ(turnTo(e, c.from), Capture::sector(c.from));
        auto second = turnTo(e, c.to);
        // Staying in a sector that is already captured reports nothing.
        EXPECT_EQ(second, c.from == c.to ? std::nullopt : std::optional(Capture::sector(c.to)));
        EXPECT_EQ(e.completedSectors, c.completed);
        // Filled sectors count as completed only; captured ones are just those the head was really
        // in.
        EXPECT_EQ(e.capturedSectors, sectors({c.from, c.to}));
        EXPECT_EQ(e.lastSector, c.to);
    }
}

TEST(FaceEnrolment, FilledSectorsAreStillCapturedLater) {
    auto e = withNeutral();
    turnTo(e, 0);
    turnTo(e, 5);
    // Sector 3 was filled on the way from 0 to 5, but it has not been captured yet, so it still is
    // now.
    EXPECT_EQ(turnTo(e, 3), Capture::sector(3));
    // Back in a captured sector: no capture, but it fills from the last one and moves on.
    EXPECT_EQ(turnTo(e, 0), std::nullopt);
    EXPECT_EQ(e.lastSector, 0);
    EXPECT_EQ(turnTo(e, 30), Capture::sector(30));
    EXPECT_EQ(e.completedSectors, sectors({0, 1, 2, 3, 4, 5, 31, 30}));
}

TEST(FaceEnrolment, SmallTurnBreaksTheChain) {
    auto e = withNeutral();
    turnTo(e, 0);
    // Too small a turn forgets the last sector. The next step to 4 therefore has nothing to fill
    // from, and 1 to 3 stay open.
    EXPECT_EQ(e.registerPose(1, 1), std::nullopt);
    EXPECT_EQ(e.lastSector, std::nullopt);
    turnTo(e, 4);
    EXPECT_EQ(e.completedSectors, sectors({0, 4}));
}

TEST(FaceEnrolment, FullCircleCompletesTheRing) {
    auto e = withNeutral();
    // Nine turns: the last, 32 % 32, goes back to sector 0 and fills 29 to 31, without which the
    // ring would stay open. It captures nothing new, so 8 sectors are captured.
    for (int s = 0; s <= 32; s += 4) turnTo(e, s % 32);
    EXPECT_TRUE(e.isComplete());
    EXPECT_EQ(e.capturedSectors.size(), 8u);
}

TEST(FaceEnrolment, EqualityComparesVisibleProgressOnly) {
    auto a = withNeutral(), b = withNeutral(3, 3);
    turnTo(a, 0);
    turnTo(a, 2);
    // Equal to what a reached by turning from 0 to 2. The neutral poses differ as well, so only
    // whether one exists is compared, not its value.
    b.completedSectors = {0, 1, 2};
    EXPECT_EQ(a, b);  // captured sectors, samples and last sector differ
    b.neutral.reset();
    EXPECT_NE(a, b);
    EXPECT_EQ(FaceEnrolment{}, FaceEnrolment{});
}
