/*
 * Checks the data that describes the faces in a camera frame, and its JSON form. A snapshot holds
 * detected faces and can name one as dominant if it is clearly taller than the others; a recording
 * wraps snapshots with a label, a date and a frame size. The JSON tests go from the inside out,
 * from face to snapshot to recording. At each level optional values may be missing, while bad
 * required ones must throw.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "engine/FaceSnapshot.h"
#include "engine/Json.h"
#include "engine/SnapshotRecording.h"

using namespace corvane;
using nlohmann::json;

namespace {

// The box is given as x, y, width and height; only the height matters for dominance.
DetectedFace face(double height) { return DetectedFace{.box = {0.2, 0.2, height * 0.8, height}, .confidence = 0.9}; }

}  // namespace

TEST(FaceSnapshot, DominantIndexRule) {
    struct Case {
        std::vector<double> heights;
        std::optional<std::size_t> expected;
    };
    // The tallest face wins only if each other one is less than half its height: 0.2 is below 0.25
    // beside 0.5, but not below 0.2 beside 0.4. Two equally tall faces thus rule each other out,
    // and a single face always wins.
    const Case cases[] = {
        {{0.3}, 0},
        {{}, std::nullopt},
        {{0.2, 0.5, 0.1}, 1},
        {{0.4, 0.2}, std::nullopt},  // exactly half is not less than half
        {{0.4, 0.4}, std::nullopt},
        {{0.4, 0.19, 0.4}, std::nullopt},
        {{0.1, 0.5, 0.5}, std::nullopt},
        {{0.4, 0.1999}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.heights));
        EXPECT_EQ(FaceSnapshot::dominantIndex(c.heights), c.expected);
    }
}

TEST(FaceSnapshot, DominantFaceUsesAbsoluteBoxHeights) {
    FaceSnapshot snapshot{.timestamp = 1, .faces = {face(0.1), face(0.5)}};
    EXPECT_EQ(snapshot.dominantFace(), snapshot.faces[1]);

    // A box with a negative height is as tall as its absolute height.
    snapshot.faces[0].box.height = -0.3;
    // Taken as 0.3, the first face exceeds half of 0.5, so neither dominates. Using the signed
    // value would still have picked the second.
    EXPECT_EQ(snapshot.dominantFace(), std::nullopt);
    EXPECT_EQ(FaceSnapshot{}.dominantFace(), std::nullopt);
}

TEST(DetectedFace, EqualityTreatsOptionalsAndNaNStrictly) {
    DetectedFace a = face(0.3), b = face(0.3);
    EXPECT_EQ(a, b);
    b.sfaceMatch = 0.2;
    // A missing match differs from any number, so it is not treated as zero.
    EXPECT_NE(a, b);
    a.sfaceMatch = 0.2;
    EXPECT_EQ(a, b);
    a.yaw = b.yaw = std::nan("");
    EXPECT_NE(a, b);
    // NaN never equals itself, so a face that holds one is unequal even to its own copy.
    EXPECT_NE(a, a);

    FaceSnapshot s1{.timestamp = 2, .faces = {face(0.3)}}, s2 = s1;
    // Not enrolled and not known are different states; false must not equal an empty value.
    s2.isOwnerEnrolled = false;
    EXPECT_NE(s1, s2);
}

TEST(DetectedFace, JsonForm) {
    DetectedFace f{.box = {0.25, 0.1, 0.5, 0.6}, .yaw = -3, .pitch = 4.5, .roll = 0, .confidence = 1, .quality = 0.7};
    json j = f;
    // The box is written as two pairs, origin first and then size, not as an object with named
    // fields.
    EXPECT_EQ(j["box"].dump(), "[[0.25,0.1],[0.5,0.6]]");
    EXPECT_EQ(j["quality"], 0.7);
    // Unset optionals leave no key behind, not even a null.
    for (const char* absent : {"match", "sfaceMatch", "matchTurn"}) EXPECT_FALSE(j.contains(absent)) << absent;
    EXPECT_EQ(j.get<DetectedFace>(), f);

    // Null reads as absent; a missing optional too.
    j["quality"] = nullptr;
    EXPECT_EQ(j.get<DetectedFace>().quality, std::nullopt);
    j.erase("quality");
    EXPECT_EQ(j.get<DetectedFace>().quality, std::nullopt);
}

TEST(DetectedFace, DecodingFailsOnMissingOrMistypedKeys) {
    // A valid face to start from, so that each failure below comes from the one key that was
    // changed.
    const json good = DetectedFace{.box = {0.1, 0.1, 0.2, 0.2}, .sfaceMatch = 0.3};
    const std::pair<const char*, json> faults[] = {
        {"box", nullptr},     {"box", json::array({1, 2})}, {"yaw", "1"},
        {"confidence", true}, {"sfaceMatch", "0.3"},        {"matchTurn", json::array()},
    };
    for (const auto& [key, value] : faults) {
        json j = good;
        j[key] = value;
        EXPECT_ANY_THROW((void)j.get<DetectedFace>()) << key << " = " << value;
    }
    // These five are required, unlike quality above, which may be erased.
    for (const char* key : {"box", "yaw", "pitch", "roll", "confidence"}) {
        json j = good;
        j.erase(key);
        EXPECT_ANY_THROW((void)j.get<DetectedFace>()) << "without " << key;
    }
}

TEST(FaceSnapshot, JsonForm) {
    json empty = FaceSnapshot{.timestamp = 12.5};
    // The face list is written even when empty, since reading requires it, while the unset owner
    // flag is left out.
    EXPECT_EQ(empty.dump(), R"({"faces":[],"timestamp":12.5})");

    FaceSnapshot s{.timestamp = 3, .faces = {face(0.4), face(0.1)}, .isOwnerEnrolled = true};
    json j = s;
    EXPECT_EQ(j["isOwnerEnrolled"], true);
    EXPECT_EQ(j.get<FaceSnapshot>(), s);

    // In turn: no face list, an object in its place, a number for the flag, and a face that has a
    // box but lacks its other required keys.
    for (const char* bad : {R"({"timestamp": 1})", R"({"timestamp": 1, "faces": {}})",
                            R"({"timestamp": 1, "faces": [], "isOwnerEnrolled": 1})",
                            R"({"timestamp": 1, "faces": [{"box": [[0,0],[1,1]]}]})"}) {
        EXPECT_ANY_THROW((void)json::parse(bad).get<FaceSnapshot>()) << bad;
    }
    // Unknown keys are ignored, and a null flag reads as unset.
    auto decoded = json::parse(R"({"timestamp": 1, "faces": [], "isOwnerEnrolled": null, "extra": "x"})");
    EXPECT_EQ(decoded.get<FaceSnapshot>(), FaceSnapshot{.timestamp = 1});
}

TEST(FaceSnapshot, EncodingNonFiniteNumbersFails) {
    FaceSnapshot s{.timestamp = 1, .faces = {face(0.3)}};
    s.faces[0].matchTurn = std::numeric_limits<double>::infinity();
    json j;
    // The bad number sits in a face inside the list, so the error has to pass up through the
    // snapshot's own conversion.
    EXPECT_THROW(j = s, jsonio::EncodingError);
    // Cleared so that the NaN timestamp is the only possible cause of the second error.
    s.faces[0].matchTurn.reset();
    s.timestamp = std::nan("");
    EXPECT_THROW(j = s, jsonio::EncodingError);
}

TEST(SnapshotRecording, JsonRoundTripWithIsoDate) {
    using namespace std::chrono;
    SnapshotRecording r{
        .label = "desk lamp off",
        .recordedAt = sys_days{year{2024} / March / 5} + hours{14} + minutes{7} + seconds{9},
        .frameWidth = 1280,
        .frameHeight = 720,
        .snapshots = {FaceSnapshot{.timestamp = 1, .faces = {face(0.3)}, .isOwnerEnrolled = false}},
    };
    json j = r;
    EXPECT_EQ(j["recordedAt"], "2024-03-05T14:07:09Z");
    EXPECT_EQ(j["frameWidth"], 1280);
    auto back = j.get<SnapshotRecording>();
    EXPECT_EQ(back.label, r.label);
    EXPECT_EQ(back.recordedAt, r.recordedAt);
    EXPECT_EQ(back.frameHeight, 720);
    EXPECT_EQ(back.snapshots, r.snapshots);

    // The number 1709647629 is the very same moment in Unix seconds, yet only the text form is
    // accepted. The dates in years 9999 and 0000 are well formed but must be refused as out of
    // range, and a frame width of 12.5 must not be cut to 12.
    for (auto [key, value] : {std::pair<const char*, json>{"recordedAt", "yesterday"},
                              {"recordedAt", 1709647629},
                              {"recordedAt", "9999-12-31T23:59:59Z"},
                              {"recordedAt", "0000-01-01T00:00:00Z"},
                              {"frameWidth", 12.5},
                              {"label", nullptr},
                              {"snapshots", json::object()}}) {
        // A fresh copy each time, so that faults do not add up and hide one another.
        json bad = j;
        bad[key] = value;
        EXPECT_ANY_THROW((void)bad.get<SnapshotRecording>()) << key << " = " << value;
    }
}
