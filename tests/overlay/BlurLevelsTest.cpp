/*
 * Checks how a screen capture is sized, blurred into four images and gathered per display. The
 * first tests call the static size and blur functions directly, with synthetic pictures whose
 * blurred outcome can be worked out by hand. The later ones run the whole capture step against a
 * fake source that can also return a null picture or throw, while a temporary Qt message handler
 * collects what is logged.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <cmath>

#include "overlay/ScreenBackdrop.h"

namespace corvane {
namespace {

TEST(BlurLevelsTest, CaptureIsAQuarterOfTheDisplayAndNeverEmpty) {
    struct Case {
        int points;
        int pixels;
    };
    // Lengths are divided by four and rounded down, then raised to at least 1: 7 gives 1.75 and so
    // 1, while 3 and 0 would give 0, a size no picture can have.
    for (const Case c : {Case{1512, 378}, Case{2560, 640}, Case{3144, 786}, Case{7, 1}, Case{3, 1}, Case{4, 1}, Case{0, 1}}) {
        EXPECT_EQ(ScreenBackdrop::captureLength(c.points), c.pixels) << c.points;
    }
}

TEST(BlurLevelsTest, BlurUnitGrowsWithTheCaptureWidth) {
    struct Case {
        int width;
        double scale;
        double light, medium, heavy;
    };
    // The expected figures fit a unit of width / 786 * scale. For 378 and 1.5 that is 0.721, so
    // the 6, 16 and 36 blurs become 4.3, 11.5 and 26.0.
    for (const Case c : {Case{378, 1.0, 2.9, 7.7, 17.3}, Case{378, 1.5, 4.3, 11.5, 26.0}, Case{786, 1.0, 6, 16, 36}}) {
        const double s = ScreenBackdrop::blurUnit(c.width, c.scale);
        EXPECT_NEAR(6 * s, c.light, 0.05);
        EXPECT_NEAR(16 * s, c.medium, 0.05);
        EXPECT_NEAR(36 * s, c.heavy, 0.05);
    }
}

QImage filled(int w, int h, QColor color) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

TEST(BlurLevelsTest, FourLevelsOfTheCaptureSizeAndAConstantPictureStaysConstant) {
    const QImage grey = filled(640, 360, QColor(90, 90, 90));
    auto levels = ScreenBackdrop::blurLevels(grey, 1.5);
    ASSERT_TRUE(levels);
    ASSERT_EQ(levels->images.size(), 4u);
    for (const QImage& image : levels->images) {
        EXPECT_EQ(image.size(), grey.size());
        // The corners matter because a blur that mixed in black from beyond the border would
        // darken them first. Grey also passes the heavy level's saturation boost unchanged, having
        // no colour to strengthen.
        for (QPoint p : {QPoint(0, 0), QPoint(639, 0), QPoint(320, 180), QPoint(0, 359), QPoint(639, 359)}) {
            EXPECT_EQ(image.pixel(p), grey.pixel(0, 0)) << p.x() << "," << p.y();
        }
    }
    EXPECT_FALSE(ScreenBackdrop::blurLevels(QImage(), 1.0));
    // The smallest capture still blurs.
    EXPECT_TRUE(ScreenBackdrop::blurLevels(filled(1, 1, Qt::red), 1.0));
}

// Distance between the 16 % and 84 % points of a blurred step edge: twice the sigma.
double stepWidth(const QImage& image, int row) {
    // The first crossing of each threshold counts, so the row must rise from dark to light, left
    // to right. An unblurred edge crosses both at the same x and gives 0.
    double lo = -1, hi = -1;
    for (int x = 0; x < image.width(); ++x) {
        const double v = qRed(image.pixel(x, row)) / 255.0;
        if (lo < 0 && v >= 0.159) lo = x;
        if (hi < 0 && v >= 0.841) hi = x;
    }
    return hi - lo;
}

TEST(BlurLevelsTest, LevelsBlurByTheirSigmas) {
    QImage step = filled(786, 200, Qt::black);
    for (int y = 0; y < step.height(); ++y)
        for (int x = step.width() / 2; x < step.width(); ++x) step.setPixel(x, y, qRgb(255, 255, 255));
    auto levels = ScreenBackdrop::blurLevels(step, 1.0);  // s = 1
    ASSERT_TRUE(levels);
    EXPECT_LE(stepWidth(levels->images[0], 100), 1);
    EXPECT_NEAR(stepWidth(levels->images[1], 100), 2 * 6, 2 * 6 * 0.15);
    EXPECT_NEAR(stepWidth(levels->images[2], 100), 2 * 16, 2 * 16 * 0.15);
    // The heavy level is the 36 blur at the top, the 16 blur at the bottom.
    EXPECT_NEAR(stepWidth(levels->images[3], 0), 2 * 36, 2 * 36 * 0.15);
    EXPECT_NEAR(stepWidth(levels->images[3], 199), 2 * 16, 2 * 16 * 0.15);
}

TEST(BlurLevelsTest, HeavyLevelIsMoreSaturatedThanTheMedium) {
    auto levels = ScreenBackdrop::blurLevels(filled(200, 100, QColor(160, 100, 60)), 1.0);
    ASSERT_TRUE(levels);
    const QColor medium = levels->images[2].pixelColor(100, 50);
    const QColor heavy = levels->images[3].pixelColor(100, 50);
    // In a flat picture blurring changes nothing, so any difference between the two levels comes
    // from the heavy level's colour treatment.
    EXPECT_EQ(medium, QColor(160, 100, 60));
    EXPECT_GT(heavy.hsvSaturationF(), medium.hsvSaturationF());
    EXPECT_GT(heavy.red(), medium.red());
    EXPECT_LT(heavy.blue(), medium.blue());
}

class FakeSource : public ScreenBackdrop::Source {
public:
    std::vector<DisplayInfo> displays() override { return screens; }
    QImage capture(const Rect& frame, const void*) override {
        // Counting starts at 1, so the default failOnCall of 0 never matches.
        if (++calls == failOnCall) throw std::runtime_error("The display went away");
        if (frame.width == 0) return QImage();
        return filled(ScreenBackdrop::captureLength(int(frame.width)), ScreenBackdrop::captureLength(int(frame.height)),
                      Qt::darkCyan);
    }
    std::vector<DisplayInfo> screens{{1u, {0, 0, 1512, 982}}, {2u, {1512, 0, 800, 600}}};
    int calls = 0;
    int failOnCall = 0;
};

struct LogCapture {
    LogCapture() {
        messages().clear();
        // Qt takes a plain function pointer, so the lambda can capture nothing and the messages
        // live in a static list, which the constructor empties. A missing category becomes an
        // empty string because a std::string cannot be built from null.
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            messages().push_back({type, context.category ? context.category : "", text});
        });
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    struct Message {
        QtMsgType type;
        std::string category;
        QString text;
    };
    static std::vector<Message>& messages() {
        static std::vector<Message> m;
        return m;
    }
    QtMessageHandler previous;
};

TEST(ScreenCaptureTest, EveryDisplayHasLevelsUnderItsNumber) {
    FakeSource source;
    source.screens.push_back({std::nullopt, {0, 0, 100, 100}});  // no number: left out
    const CaptureResult result = ScreenBackdrop::capture(source, 1.0);
    ASSERT_EQ(result.size(), 2u);
    // 982 / 4 is 245.5, rounded down to 245.
    EXPECT_EQ(result.at(1).images.at(3).size(), QSize(378, 245));
    EXPECT_EQ(result.at(2).images.at(0).size(), QSize(200, 150));
}

TEST(ScreenCaptureTest, AFailureForOneDisplayEmptiesTheWholeResultAndIsLogged) {
    LogCapture log;
    FakeSource source;
    source.failOnCall = 2;
    // The first display was captured before the second one threw, yet its levels are discarded
    // too, and the exception does not leave capture().
    EXPECT_TRUE(ScreenBackdrop::capture(source, 1.0).empty());
    ASSERT_EQ(LogCapture::messages().size(), 1u);
    EXPECT_EQ(LogCapture::messages()[0].type, QtCriticalMsg);
    EXPECT_EQ(LogCapture::messages()[0].category, "com.tamsivorell.Corvane.ScreenBackdrop");
    EXPECT_EQ(LogCapture::messages()[0].text, "Screen capture failed: The display went away");
}

TEST(ScreenCaptureTest, ADisplayWithoutAPictureIsLeftOut) {
    FakeSource source;
    // A zero width makes the fake return a null image instead of throwing, so display 1 keeps its
    // levels.
    source.screens[1].frame = {0, 0, 0, 0};
    const CaptureResult result = ScreenBackdrop::capture(source, 1.0);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(result.count(1), 1u);
}

}  // namespace
}  // namespace corvane
