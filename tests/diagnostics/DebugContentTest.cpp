/*
 * Checks the text and geometry helpers behind the debug window, then the stats rows and face rows
 * built from a live model. The first tests pass literal values straight to the helpers. The
 * fixture tests script the camera, detector, CPU reading and clock of the model harness, so a
 * frame rate or a percentage comes out as an exact string. Rows are compared by position, which
 * makes their order part of the contract.
 */
#include <gtest/gtest.h>

#include "app/AppModelHarness.h"
#include "diagnostics/DebugContent.h"
#include "ui/Theme.h"

namespace corvane {
namespace {

using namespace debug;

// The box holds fractions of the frame with its origin at the bottom left; the expected rectangle
// is in view units with its origin at the top left.
struct BoxCase {
    const char* name;
    Rect box;
    QSizeF size;
    QRectF expected;
};

TEST(FaceBoxesGeometry, MirroredWithTheOriginTopLeft) {
    // In the first case the left edge is (1 - 0.1 - 0.2) * 640 = 448 because x is mirrored, and
    // the top is (1 - 0.4 - 0.3) * 480 = 144 because y is flipped.
    const BoxCase cases[] = {
        // A face on the left of the camera's own view lands on the right of the preview.
        {"left in the camera", {0.1, 0.4, 0.2, 0.3}, {640, 480}, {448, 144, 128, 144}},
        {"right in the camera", {0.7, 0.4, 0.2, 0.3}, {640, 480}, {64, 144, 128, 144}},
        // Low in the frame (small y, bottom-left origin) is low on screen.
        {"bottom edge", {0.4, 0.0, 0.2, 0.25}, {400, 300}, {160, 225, 80, 75}},
        {"top edge", {0.4, 0.75, 0.2, 0.25}, {400, 300}, {160, 0, 80, 75}},
        {"whole frame", {0, 0, 1, 1}, {1024, 576}, {0, 0, 1024, 576}},
        {"scales with the view", {0.25, 0.25, 0.5, 0.5}, {1000, 500}, {250, 125, 500, 250}},
    };
    for (const auto& c : cases) {
        const QRectF r = faceBoxRect(c.box, c.size);
        // A tolerance is needed because fractions such as 0.1 and 0.7 have no exact binary form.
        EXPECT_NEAR(r.x(), c.expected.x(), 1e-9) << c.name;
        EXPECT_NEAR(r.y(), c.expected.y(), 1e-9) << c.name;
        EXPECT_NEAR(r.width(), c.expected.width(), 1e-9) << c.name;
        EXPECT_NEAR(r.height(), c.expected.height(), 1e-9) << c.name;
    }
}

TEST(FaceBoxesGeometry, FirstFaceGreenOthersOrange) {
    EXPECT_EQ(faceColour(0), ui::colors::green);
    EXPECT_EQ(faceColour(1), ui::colors::orange);
    EXPECT_EQ(faceColour(5), ui::colors::orange);
}

TEST(DebugTimers, CountdownAndElapsedTexts) {
    // The first argument is the end time and the second is now, so 30 seconds remain.
    EXPECT_EQ(countdownText(130, 100), "0:30");
    EXPECT_EQ(countdownText(130, 100.2), "0:30");  // counts up to the next whole second
    EXPECT_EQ(countdownText(130, 101), "0:29");
    // Past the end the text stays at zero instead of going negative.
    EXPECT_EQ(countdownText(130, 131), "0:00");
    // Elapsed time rounds down, the opposite of the countdown: 5.9 s has completed five seconds.
    EXPECT_EQ(timerText(5.9), "0:05");
    EXPECT_EQ(timerText(61), "1:01");
    // 3723 = 3600 + 2 * 60 + 3; once there is an hour, the minutes are padded to two digits.
    EXPECT_EQ(timerText(3723), "1:02:03");
    EXPECT_EQ(recordTitle(), "Record 30 s");
    EXPECT_EQ(fileName("/home/a/.local/share/Corvane/Recordings/snapshots-x.json"), "snapshots-x.json");
}

class StatsAndFaces : public ModelHarness {};

TEST_F(StatsAndFaces, OffBeforeTheFirstFrame) {
    make();
    scheduler.runPending();
    const auto rows = statsRows(*model);
    std::vector<QString> labels, values;
    for (const auto& row : rows) {
        labels.push_back(row.label);
        values.push_back(row.value);
    }
    EXPECT_EQ(labels, (std::vector<QString>{"Status", "Frame rate", "CPU", "Frame", "Faces", "Detection failures",
                                            "Desktop Reactions", "Calibration"}));
    // With no frame delivered, the frame size still reads 640 × 480 rather than zero.
    EXPECT_EQ(values, (std::vector<QString>{"Off", "0.0 fps", "0.0 %", "640 × 480", "0", "0", "Off", "None"}));
    EXPECT_EQ(statusText(*model), "Switch on the shield to see the camera.");
    EXPECT_TRUE(faceRows(model->latestSnapshot()).empty());
}

TEST_F(StatsAndFaces, ScriptedSnapshotsFillTheStatsAndTheTable) {
    reactions.effects = true;
    reactions.gestures = false;
    watching();
    DetectedFace second;
    second.box = Rect{0.05, 0.1, 0.2, 0.25};
    second.yaw = -31.6;
    second.pitch = 4.4;
    second.roll = 2.6;
    second.confidence = 0.5;
    DetectedFace first = ownerFace(true);
    first.yaw = 12.2;
    // Nine frames in the second of the tick, one of them without a snapshot; 0.125 s of CPU.
    detector->snapshot = FaceSnapshot{0, {first}, true};
    for (int i = 0; i < 9; ++i) {
        // The fifth frame fails in the detector but still counts towards the 9.0 fps expected
        // below.
        detector->failing = i == 4;
        camera().deliver(1 + i * 0.1, 1280, 720);
    }
    detector->failing = false;
    // 0.125 s of CPU time over the one second advanced next gives 12.5 %.
    cpu.seconds += 0.125;
    scheduler.advance(1.0);

    const auto rows = statsRows(*model);
    EXPECT_EQ(rows[0].value, "Watching");
    EXPECT_EQ(rows[1].value, "9.0 fps");
    EXPECT_EQ(rows[2].value, "12.5 %");
    EXPECT_EQ(rows[3].value, "1280 × 720");
    EXPECT_EQ(rows[4].value, "1");
    EXPECT_EQ(rows[6].value, "On, gestures off");
    EXPECT_EQ(rows[7].value, "yaw 0°, pitch 0°, height 0.30");

    frame(3, {first, second}, true);
    const auto table = faceRows(model->latestSnapshot());
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0], (FaceRow{"1", "12°", "0°", "0°", "0.30", "0.90", "0.20", "0.90"}));
    // Not scored: dashes for the recognition columns.
    EXPECT_EQ(table[1], (FaceRow{"2", "-32°", "4°", "3°", "0.25", "0.50", "–", "–"}));
    EXPECT_EQ(faceHeader(), (FaceRow{"#", "Yaw", "Pitch", "Roll", "Height", "Conf.", "SFace", "Quality"}));
}

}  // namespace
}  // namespace corvane
