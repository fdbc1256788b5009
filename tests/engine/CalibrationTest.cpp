/*
 * Checks how a run of face snapshots is reduced to one calibration, and how that is written to and
 * read from JSON. Snapshots count when one face clearly dominates, at least six must count, and
 * each value is the median over them. Small builders make snapshots that differ only in what a
 * test is about.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/Calibration.h"
#include "engine/Json.h"

using namespace corvane;
using nlohmann::json;

namespace {

FaceSnapshot single(double yaw, double pitch = 0, Rect box = {0.4, 0.3, 0.2, 0.3}) {
    return FaceSnapshot{.timestamp = 0, .faces = {DetectedFace{.box = box, .yaw = yaw, .pitch = pitch}}};
}

std::vector<FaceSnapshot> singles(const std::vector<double>& yaws) {
    std::vector<FaceSnapshot> out;
    for (double yaw : yaws) out.push_back(single(yaw));
    return out;
}

}  // namespace

TEST(Calibration, Median) {
    // An even count averages the two middle values, (3 + 4) / 2 = 3.5, and the outlier 100 has no
    // pull. The next line shows that input need not be sorted.
    EXPECT_EQ(Calibration::median({1, 2, 3, 4, 5, 100}), 3.5);
    EXPECT_EQ(Calibration::median({4, 1, 3, 2, 5, 6, 7}), 4);
    EXPECT_EQ(Calibration::median({-2}), -2);
}

TEST(Calibration, NeedsSixDominantFaces) {
    EXPECT_TRUE(Calibration::fromSnapshots(singles({0, 0, 0, 0, 0, 0})));
    EXPECT_FALSE(Calibration::fromSnapshots(singles({0, 0, 0, 0, 0})));
    EXPECT_FALSE(Calibration::fromSnapshots({}));

    // Seven snapshots, two of them with two equally tall faces: only five count.
    auto snapshots = singles({0, 0, 0, 0, 0, 0, 0});
    // Doubling the face makes two of equal height, so neither dominates and 7 - 2 = 5 snapshots
    // are too few.
    for (int i : {1, 4}) snapshots[i].faces.push_back(snapshots[i].faces[0]);
    EXPECT_FALSE(Calibration::fromSnapshots(snapshots));
}

TEST(Calibration, TakesEachMedianIndependently) {
    std::vector<FaceSnapshot> snapshots;
    // The values peak in different snapshots, so no single snapshot could supply the result.
    // Sorted pitches are -5, -4, -4, -4, -3, 9, with median -4. The centre's y is 0.55 - 0.04 * i,
    // whose middle values 0.47 and 0.43 average 0.45.
    const double yaws[] = {1, 2, 3, 4, 5, 100};
    const double pitches[] = {-4, -4, 9, -4, -5, -3};
    for (int i = 0; i < 6; ++i)
        snapshots.push_back(single(yaws[i], pitches[i], {0.1 * i, 0.5 - 0.05 * i, 0.2, 0.1 + 0.02 * i}));
    auto c = Calibration::fromSnapshots(snapshots);
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->yaw, 3.5);
    EXPECT_DOUBLE_EQ(c->pitch, -4);
    EXPECT_DOUBLE_EQ(c->centre.x, 0.35);
    EXPECT_DOUBLE_EQ(c->centre.y, 0.45);
    EXPECT_DOUBLE_EQ(c->height, 0.15);
}

TEST(Calibration, SecondFaceMustBeUnderHalfTheTallest) {
    // Five plain snapshots are one short of the minimum, so the crowded sixth decides whether
    // there is a result at all. At a ratio of exactly 0.5 it is already rejected.
    auto withSecondFace = [](double ratio) {
        auto snapshots = singles({1, 2, 3, 4, 5});
        auto crowded = single(6);
        auto small = crowded.faces[0];
        small.box.height *= ratio;
        small.yaw = -100;
        crowded.faces.push_back(small);
        snapshots.push_back(crowded);
        return Calibration::fromSnapshots(snapshots);
    };
    auto kept = withSecondFace(0.4);
    ASSERT_TRUE(kept);
    EXPECT_DOUBLE_EQ(kept->yaw, 3.5);  // the tall face (yaw 6) counted, not the small one
    EXPECT_FALSE(withSecondFace(0.5));
}

TEST(Calibration, JsonForm) {
    Calibration c{.yaw = 2.5, .pitch = -4, .centre = {0.5, 0.45}, .height = 0.3};
    json j = c;
    // The keys come out in alphabetical order, and a whole number held as a double keeps its ".0".
    EXPECT_EQ(j.dump(), R"({"centre":[0.5,0.45],"height":0.3,"pitch":-4.0,"yaw":2.5})");
    EXPECT_EQ(j.get<Calibration>(), c);

    for (const char* key : {"yaw", "pitch", "centre", "height"}) {
        json missing = j;
        missing.erase(key);
        // There are no defaults: a missing field or one of the wrong type fails the whole read,
        // while an unknown extra field is ignored.
        EXPECT_ANY_THROW((void)missing.get<Calibration>()) << "without " << key;
        json wrong = j;
        wrong[key] = "0";
        EXPECT_ANY_THROW((void)wrong.get<Calibration>()) << key << " as text";
    }
    json extra = j;
    extra["note"] = true;
    EXPECT_EQ(extra.get<Calibration>(), c);

    // JSON has no way to write NaN, so encoding must throw instead of storing something that
    // cannot be read back.
    c.height = std::nan("");
    EXPECT_THROW(j = c, jsonio::EncodingError);
}

TEST(Calibration, EqualityComparesEveryField) {
    Calibration a{.yaw = 1, .pitch = 2, .centre = {0.5, 0.5}, .height = 0.3}, b = a;
    // Changes the most deeply nested value, which a comparison of the top-level numbers alone
    // would miss.
    b.centre.y = 0.51;
    EXPECT_NE(a, b);
}
