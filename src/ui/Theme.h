#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// One visual vocabulary for every window and the top panel: the text styles and named colours the
// views are written in, mapped once onto the system font and fixed colour values.
namespace corvane::ui {

enum class TextStyle { largeTitle, title1, title2, title3, headline, body, callout, subheadline, footnote, caption };

// The application font's family at the style's size and weight.
QFont font(TextStyle style);
// The font, or one like it, whose digits all have one width, so counting numbers don't jitter.
QFont monospacedDigits(QFont font);

namespace colors {
inline const QColor green{0x34, 0xC7, 0x59};
inline const QColor yellow{0xFF, 0xCC, 0x00};
inline const QColor orange{0xFF, 0x95, 0x00};
inline const QColor red{0xFF, 0x3B, 0x30};
inline const QColor blue{0x00, 0x7A, 0xFF};
inline const QColor indigo{0x58, 0x56, 0xD6};
inline const QColor teal{0x30, 0xB0, 0xC7};
inline const QColor purple{0xAF, 0x52, 0xDE};
inline const QColor gray{0x8E, 0x8E, 0x93};
}  // namespace colors

// The palette's text colour at 55 % opacity.
QColor secondary(const QPalette& palette);
// The top panel always draws in the dark scheme, whatever the desktop's palette.
QPalette darkPalette();

}  // namespace corvane::ui
