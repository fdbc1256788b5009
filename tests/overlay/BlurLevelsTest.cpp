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
    EXPECT_EQ(medium, QColor(160, 100, 60));
    EXPECT_GT(heavy.hsvSaturationF(), medium.hsvSaturationF());
    EXPECT_GT(heavy.red(), medium.red());
    EXPECT_LT(heavy.blue(), medium.blue());
}

}  // namespace
}  // namespace corvane
