/*
 * Checks the JSON form of points and rectangles and the text form of identifiers, by round trips
 * and by inputs that must be refused. A rectangle travels as two nested number pairs, origin and
 * then size, and non-finite numbers make encoding throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/Geometry.h"
#include "engine/Json.h"
#include "engine/Uuid.h"

using namespace corvane;
using nlohmann::json;

TEST(Geometry, RectJsonRoundTripAndShape) {
    Rect r{0.25, 0.5, 0.1, 0.2};
    json j = r;
    EXPECT_EQ(j.dump(), "[[0.25,0.5],[0.1,0.2]]");
    EXPECT_EQ(j.get<Rect>(), r);
    EXPECT_DOUBLE_EQ(r.maxX(), 0.35);
    EXPECT_DOUBLE_EQ(r.midY(), 0.6);
}

TEST(Geometry, DecodingRejectsWrongShapesAndTypes) {
    for (const char* text : {"[1, 2, 3]", "[true, 2]", "[\"1\", 2]", "{\"x\": 1}", "[[1, 2], [3]]"}) {
        SCOPED_TRACE(text);
        auto j = json::parse(text);
        EXPECT_ANY_THROW((void)j.get<Rect>());
    }
    EXPECT_ANY_THROW((void)json::parse("[null, 1]").get<Point>());
}

TEST(Geometry, EncodingNonFiniteFails) {
    json j;
    EXPECT_THROW((j = Point{std::nan(""), 0}), jsonio::EncodingError);
    EXPECT_THROW((j = Rect{0, 0, std::numeric_limits<double>::infinity(), 1}), jsonio::EncodingError);
}

TEST(Uuid, TextFormRoundTrips) {
    auto u = Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->toString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(json(*u).get<Uuid>(), *u);
    // After the empty text come one digit too few, the right length of 36 without hyphens, a
    // letter that is no hex digit, and a plus where the first hyphen belongs.
    for (const char* bad : {"", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "3F2504E04F8941D39A0C0305E82C3301xxxx",
                            "3F2504E0-4F89-41D3-9A0C-0305E82C33G1", "3F2504E0+4F89-41D3-9A0C-0305E82C3301"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
    EXPECT_NE(Uuid::random(), Uuid::random());
}
