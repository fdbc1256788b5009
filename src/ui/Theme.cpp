/*
 * Supplies the views' fonts and colours. A text style maps to a size and weight, which are applied
 * to the application's font family; monospacedDigits can then swap that font for one whose digits
 * share a width. The colour helpers derive a fainter text colour from a given palette and build a
 * complete dark one.
 */
#include "ui/Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

namespace corvane::ui {

namespace {

struct StyleMetrics {
    int pointSize;
    QFont::Weight weight;
};

StyleMetrics metrics(TextStyle style) {
    switch (style) {
    case TextStyle::largeTitle: return {26, QFont::Bold};
    case TextStyle::title1: return {22, QFont::Normal};
    case TextStyle::title2: return {17, QFont::Normal};
    case TextStyle::title3: return {15, QFont::Normal};
    case TextStyle::headline: return {13, QFont::DemiBold};
    case TextStyle::body: return {13, QFont::Normal};
    case TextStyle::callout: return {12, QFont::Normal};
    case TextStyle::subheadline: return {11, QFont::Normal};
    case TextStyle::footnote: return {10, QFont::Normal};
    case TextStyle::caption: return {10, QFont::Normal};
    }
    // Reached only by a value that no case lists, which then looks like body text. Leaving out a
    // default label lets compilers warn about an enumerator without a case.
    return {13, QFont::Normal};
}

}  // namespace

QFont font(TextStyle style) {
    const StyleMetrics m = metrics(style);
    // Only the family is taken over, so the application font's own size and weight have no effect
    // here.
    QFont f(QApplication::font().family());
    // Sizes are in logical pixels, the unit every view is laid out in.
    f.setPixelSize(m.pointSize);
    f.setWeight(m.weight);
    return f;
}

QFont monospacedDigits(QFont font) {
    // Most desktop fonts already draw digits at one width; otherwise take the fixed-width font for them.
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        // One digit that differs from the width of 0 is enough to switch fonts.
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != width) {
            QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            // pixelSize() is -1 for a font sized in points; QFontInfo then gives the size in
            // actual use.
            fixed.setPixelSize(font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize());
            fixed.setWeight(font.weight());
            return fixed;
        }
    }
    return font;
}

QColor secondary(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.55);
    return c;
}

QPalette darkPalette() {
    QPalette p;
    const QColor text(Qt::white);
    const QColor base(0x1E, 0x1E, 0x1E);
    p.setColor(QPalette::Window, Qt::black);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
    p.setColor(QPalette::Highlight, colors::blue);
    p.setColor(QPalette::HighlightedText, text);
    p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 140));
    // setColor without a group sets all groups, so the Disabled colours must come after the
    // general ones or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 90));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 90));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(255, 255, 255, 90));
    return p;
}

}  // namespace corvane::ui
