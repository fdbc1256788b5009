/*
 * Checks the transform that moves a detected face onto a fixed template of five points: two eyes,
 * the nose tip and two mouth corners. The fit is tested at three levels: on five point pairs
 * directly, on points already picked from a face, and on whole landmark regions from which the
 * points must first be picked. Most cases move the template in a known way and expect the opposite
 * motion back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/FaceAlignment.h"

using namespace corvane;

namespace {

constexpr double tolerance = 1e-9;

// Passes each template point through f, keeping the order, so that point i of the result still
// pairs with template point i.
std::vector<Point> mapped(auto f) {
    std::vector<Point> out;
    for (auto p : FaceAlignment::templatePoints) out.push_back(f(p));
    return out;
}

// Only a and b are given because a similarity has no others: rotation with uniform scaling forces
// c = -b and d = a. Checking all four catches a fit that shears or mirrors.
void expectTransform(const AffineTransform& t, double a, double b, double tx, double ty) {
    EXPECT_NEAR(t.a, a, tolerance);
    EXPECT_NEAR(t.b, b, tolerance);
    EXPECT_NEAR(t.c, -b, tolerance);
    EXPECT_NEAR(t.d, a, tolerance);
    EXPECT_NEAR(t.tx, tx, tolerance);
    EXPECT_NEAR(t.ty, ty, tolerance);
}

// Landmark regions around the template's own points, so the aligned face lands on the template.
struct Regions {
    std::vector<Point> leftEye, rightEye, noseCrest, outerLips;
};

Regions templateFace() {
    const auto& t = FaceAlignment::templatePoints;
    // The four points average to c exactly, since their offsets cancel out in x and in y.
    auto around = [](Point c) {
        return std::vector<Point>{{c.x - 2, c.y}, {c.x + 2, c.y}, {c.x, c.y + 1}, {c.x, c.y - 1}};
    };
    // The inner lip points sit midway between the corners in x, so they cannot be mistaken for the
    // outermost ones.
    Point midMouth{(t[3].x + t[4].x) / 2, (t[3].y + t[4].y) / 2};
    // The nose crest runs down from 58 over 50 to t[2], so the template's nose tip is its farthest
    // point from the eyes.
    return {around(t[0]),
            around(t[1]),
            {{56.0252, 58}, {56.0252, 50}, t[2]},
            {t[3], {midMouth.x, midMouth.y + 3}, t[4], {midMouth.x, midMouth.y - 4}}};
}

}  // namespace

TEST(FaceAlignment, TemplateIsThePublishedLayoutFlipped) {
    const auto& t = FaceAlignment::templatePoints;
    EXPECT_EQ(t[0].x, 38.2946);
    EXPECT_EQ(t[0].y, 60.3037);
    // The flip makes y grow upwards within a height of 112, so the eyes at about 60.3 lie above
    // the nose at 40.3 and the mouth at 19.8.
    EXPECT_EQ(t[2].y, 112.0 - 71.7366);  // computed, not the nearest double to 40.2634
    EXPECT_EQ(t[4].y, 112.0 - 92.2041);
}

TEST(FaceAlignment, SimilarityTransformRecoversKnownMotions) {
    const auto& t = FaceAlignment::templatePoints;
    expectTransform(FaceAlignment::similarityTransform(t, t), 1, 0, 0, 0);
    expectTransform(FaceAlignment::similarityTransform(mapped([](Point p) {
                                                           return Point{2 * p.x, 2 * p.y};
                                                       }),
                                                       t),
                    0.5, 0, 0, 0);
    // The source was moved by (10, -5), so the transform back onto the template has to move by
    // (-10, 5).
    expectTransform(FaceAlignment::similarityTransform(mapped([](Point p) {
                                                           return Point{p.x + 10, p.y - 5};
                                                       }),
                                                       t),
                    1, 0, -10, 5);
    // The source is the template after a quarter turn anticlockwise. Undoing it takes a turn of
    // -90 degrees, whose cosine is 0 and sine -1.
    auto rotated = FaceAlignment::similarityTransform(mapped([](Point p) { return Point{-p.y, p.x}; }), t);
    EXPECT_NEAR(rotated.a, 0, tolerance);
    EXPECT_NEAR(rotated.b, -1, tolerance);

    // Five equal points have no spread from which to work out a scale or an angle, so the result
    // is the default transform.
    std::vector<Point> same(5, Point{3, 4});
    EXPECT_EQ(FaceAlignment::similarityTransform(same, t), AffineTransform{});
}

TEST(FaceAlignment, LandmarksOnTheTemplateAlignToIdentity) {
    auto r = templateFace();
    auto t = FaceAlignment::transform(r.leftEye, r.rightEye, r.noseCrest, r.outerLips);
    ASSERT_TRUE(t);
    expectTransform(*t, 1, 0, 0, 0);

    // A face twice as large and shifted maps back onto the template.
    auto grow = [](std::vector<Point> v) {
        for (auto& p : v) p = {2 * p.x + 100, 2 * p.y + 40};
        return v;
    };
    // Traced for x: a point x became 2x + 100, and 0.5 * (2x + 100) - 50 is x again. For y, 0.5 *
    // (2y + 40) - 20 is y.
    auto scaled = FaceAlignment::transform(grow(r.leftEye), grow(r.rightEye), grow(r.noseCrest), grow(r.outerLips));
    ASSERT_TRUE(scaled);
    expectTransform(*scaled, 0.5, 0, -50, -20);
}

TEST(FaceAlignment, SwappedRegionsGiveTheSameTransform) {
    auto r = templateFace();
    auto straight = FaceAlignment::transform(r.leftEye, r.rightEye, r.noseCrest, r.outerLips);
    auto swapped = FaceAlignment::transform(r.rightEye, r.leftEye, r.noseCrest, r.outerLips);
    ASSERT_TRUE(straight && swapped);
    // Compared without tolerance: which eye is which has to come from the points themselves, so
    // swapped arguments must lead to the very same calculation.
    EXPECT_EQ(*straight, *swapped);
    const Point a{1, 2}, b{9, 3}, n{5, -4}, m1{2, -9}, m2{8, -9};
    EXPECT_EQ(FaceAlignment::transform({a, b}, n, {m1, m2}), FaceAlignment::transform({b, a}, n, {m2, m1}));
}

TEST(FaceAlignment, MissingRegionsCannotAlign) {
    auto r = templateFace();
    const std::vector<Point> none;
    // One region is emptied at a time, so each has to be checked on its own; the result is empty,
    // not a fit to fewer points.
    EXPECT_FALSE(FaceAlignment::transform(none, r.rightEye, r.noseCrest, r.outerLips));
    EXPECT_FALSE(FaceAlignment::transform(r.leftEye, none, r.noseCrest, r.outerLips));
    EXPECT_FALSE(FaceAlignment::transform(r.leftEye, r.rightEye, none, r.outerLips));
    EXPECT_FALSE(FaceAlignment::transform(r.leftEye, r.rightEye, r.noseCrest, none));
}

TEST(FaceAlignment, PicksNoseTipAndMouthCorners) {
    // Compare against the pair form given the points the alignment should pick: nose tip, mouth corners.
    const std::vector<Point> leftEye{{-5, 10}}, rightEye{{5, 10}};
    // The middle between the eyes is (0, 10), so these lie 10 and 20 away and the second is the
    // tip.
    const std::vector<Point> nose{{0, 0}, {0, -10}};
    // The corners are the outermost points in x, -3 and 3; the one between them must not influence
    // the fit.
    const std::vector<Point> lips{{-3, 0}, {0, -1}, {3, 0}};
    auto expected = FaceAlignment::transform({Point{-5, 10}, Point{5, 10}}, Point{0, -10}, {Point{-3, 0}, Point{3, 0}});
    EXPECT_EQ(FaceAlignment::transform(leftEye, rightEye, nose, lips), expected);

    // A lone lip point serves as both mouth corners instead of making the alignment fail.
    const std::vector<Point> oneLip{{0, -12}};
    auto single =
        FaceAlignment::transform({Point{-5, 10}, Point{5, 10}}, Point{0, -10}, {Point{0, -12}, Point{0, -12}});
    EXPECT_EQ(FaceAlignment::transform(leftEye, rightEye, nose, oneLip), single);

    // Equally far nose points: the first one wins.
    const std::vector<Point> tie{{-1, 0}, {1, 0}};
    auto first = FaceAlignment::transform({Point{-5, 10}, Point{5, 10}}, Point{-1, 0}, {Point{-3, 0}, Point{3, 0}});
    EXPECT_EQ(FaceAlignment::transform(leftEye, rightEye, tie, lips), first);
}
