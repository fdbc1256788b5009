#pragma once

#include <QImage>
#include <QRgb>
#include <vector>

namespace corvane {

// One display's capture in four blur levels, sharp to heavy, all of the capture's pixel size:
// the capture itself, light, medium, and heavy (masked towards the top and saturated).
// `ScreenBackdrop::Levels` names this type.
struct BackdropLevels {
    std::vector<QImage> images;
};

// The panels' own dark material. Parts of the screen that cannot be read are drawn in it, so they
// look like the panel rather than like a black hole in the picture.
inline constexpr QRgb kShieldMaterial = 0xff1c1c1e;

}  // namespace corvane
