/*
 * Checks the numbers behind the interface's look: spring motion, text styles and the icon artwork.
 * The spring tests sample value() over time and compare it with the known behaviour of a damped
 * spring, then follow a SpringAnimation that moves a size along the same curve. The theme tests
 * compare fonts and colours with fixed values. The symbol tests draw every icon found in the
 * resources and inspect the pixels.
 */
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QSize>

#include <gtest/gtest.h>

#include "ui/Spring.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane::ui {
namespace {

TEST(SpringTest, StartsAtRestAndSettlesOnTarget) {
    for (Spring spring : {Spring{0.42, 0.78}, Spring{0.42, 1.0}, Spring{0.5, 0.85}}) {
        EXPECT_DOUBLE_EQ(spring.value(0), 0);
        const double settle = spring.settlingTime();
        EXPECT_GT(settle, spring.response / 2);
        EXPECT_LT(settle, 3 * spring.response);
        // Samples two more seconds, because a spring that still swings also passes through 1 and a
        // single reading could hit that moment.
        for (double t = settle; t < settle + 2; t += 0.01) EXPECT_NEAR(spring.value(t), 1, 0.001) << t;
    }
}

TEST(SpringTest, OvershootsOnlyBelowCriticalDamping) {
    auto peak = [](Spring spring) {
        double most = 0;
        // Three seconds cover the first and highest peak, which comes after about 0.34 s for
        // {0.42, 0.78}. Steps of 1 ms find its height well within the 1e-4 allowed below.
        for (double t = 0; t < 3; t += 0.001) most = std::max(most, spring.value(t));
        return most;
    };
    // An underdamped spring's overshoot is exp(-pi * zeta / sqrt(1 - zeta^2)).
    EXPECT_NEAR(peak({0.42, 0.78}), 1 + std::exp(-M_PI * 0.78 / std::sqrt(1 - 0.78 * 0.78)), 1e-4);
    // The overshoot depends on the damping and not on the response: 0.85 gives about 1.006, and
    // 0.78 above gives about 1.020.
    EXPECT_NEAR(peak({0.5, 0.85}), 1 + std::exp(-M_PI * 0.85 / std::sqrt(1 - 0.85 * 0.85)), 1e-4);
    EXPECT_LE(peak({0.42, 1.0}), 1.0);
}

TEST(SpringTest, ShorterResponseIsFaster) {
    EXPECT_GT(Spring({0.2, 1.0}).value(0.1), Spring({0.42, 1.0}).value(0.1));
    EXPECT_LT(Spring({0.2, 1.0}).settlingTime(), Spring({0.42, 1.0}).settlingTime());
}

TEST(SpringAnimationTest, InterpolatesSizesAlongTheSpringAndEndsExactly) {
    SpringAnimation animation({0.42, 0.78});
    animation.setStartValue(QSize(100, 6));
    animation.setEndValue(QSize(368, 106));
    // Rounded up to whole milliseconds, so the animation does not end before the spring has
    // settled.
    EXPECT_EQ(animation.duration(), int(std::ceil(animation.spring().settlingTime() * 1000)));
    animation.setCurrentTime(0);
    EXPECT_EQ(animation.currentValue().toSize(), QSize(100, 6));
    // Past the first peak the shape is larger than its target, as a spring overshoots.
    const int peak = int(1000 * animation.spring().response / 2 / std::sqrt(1 - 0.78 * 0.78));
    // For this spring the peak is at 335 ms. The width is then about 100 + 268 × 1.02 = 373, past
    // the target of 368.
    animation.setCurrentTime(peak);
    EXPECT_GT(animation.currentValue().toSize().width(), 368);
    animation.setCurrentTime(animation.duration());
    // The settled spring may still be 0.001 off, about a quarter of a pixel in width, but the
    // animation must end on the exact size.
    EXPECT_EQ(animation.currentValue().toSize(), QSize(368, 106));
}

TEST(ThemeTest, TextStylesMapToSizesAndWeights) {
    struct Row {
        TextStyle style;
        int size;
        QFont::Weight weight;
    };
    for (Row row : {Row{TextStyle::largeTitle, 26, QFont::Bold}, Row{TextStyle::title1, 22, QFont::Normal},
                    Row{TextStyle::title2, 17, QFont::Normal}, Row{TextStyle::title3, 15, QFont::Normal},
                    Row{TextStyle::headline, 13, QFont::DemiBold}, Row{TextStyle::body, 13, QFont::Normal},
                    Row{TextStyle::callout, 12, QFont::Normal}, Row{TextStyle::subheadline, 11, QFont::Normal},
                    Row{TextStyle::footnote, 10, QFont::Normal}, Row{TextStyle::caption, 10, QFont::Normal}}) {
        const QFont f = font(row.style);
        // Qt returns -1 here for a font sized in points, so this also holds the styles to pixel
        // sizes.
        EXPECT_EQ(f.pixelSize(), row.size);
        EXPECT_EQ(f.weight(), row.weight);
    }
    EXPECT_NEAR(secondary(darkPalette()).alphaF(), 0.55, 0.001);
    // rgb() leaves the alpha out, so together the two checks say that secondary text is white made
    // partly transparent.
    EXPECT_EQ(secondary(darkPalette()).rgb(), QColor(Qt::white).rgb());
}

TEST(ThemeTest, MonospacedDigitsHaveOneWidth) {
    const QFontMetrics metrics(monospacedDigits(font(TextStyle::title1)));
    for (char digit = '1'; digit <= '9'; ++digit)
        EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char(digit)), metrics.horizontalAdvance(QLatin1Char('0')));
}

// Every drawing in resources/icons is valid artwork, reachable by its symbol name.
TEST(SymbolsTest, EveryIconFileIsASymbol) {
    const QStringList files = QDir(":/symbols").entryList({"*.svg"});
    // Without this the loop would pass with no icon checked, for instance if the resources were
    // not linked in.
    ASSERT_FALSE(files.isEmpty());
    for (const QString& file : files) {
        // Cuts off ".svg" alone. Symbol names contain dots themselves, as in "eye.circle", so
        // cutting at the first dot would be wrong.
        const std::string name = file.chopped(4).toStdString();
        ASSERT_TRUE(hasSymbol(name)) << name;
        EXPECT_FALSE(symbolIcon(name).pixmap(22, 22).toImage().isNull()) << name;
        const QImage image = symbolPixmap(name, QSize(24, 24), colors::green, 2).toImage();
        // 24 × 24 at a scale of 2 gives 48 × 48 real pixels.
        EXPECT_EQ(image.size(), QSize(48, 48));
        // Drawn, and drawn only in the tint.
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Skips the soft edges, where the colour read back from a nearly transparent pixel
                // is rounded and may differ from the tint.
                if (pixel.alpha() < 250) continue;
                ++drawn;
                EXPECT_EQ(pixel.rgb(), colors::green.rgb()) << name;
            }
        }
        EXPECT_GT(drawn, 0) << name;
    }
}

TEST(SymbolsTest, UnknownNamesDrawNothing) {
    // An unknown name, an empty one and a path that leads out of the symbols folder are all
    // treated alike.
    for (const char* name : {"no.such.symbol", "", "../icons/eye.circle"}) {
        EXPECT_FALSE(hasSymbol(name)) << name;
        EXPECT_TRUE(symbolIcon(name).isNull()) << name;
        const QImage image = symbolPixmap(name, QSize(10, 10), Qt::white).toImage();
        // An unknown name still gives a pixmap of the size asked for, only fully transparent, so
        // the space it takes up stays the same.
        EXPECT_EQ(image.size(), QSize(10, 10));
        EXPECT_EQ(image.pixelColor(5, 5).alpha(), 0);
    }
}

}  // namespace
}  // namespace corvane::ui
