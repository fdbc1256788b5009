#pragma once

#include <QImage>
#include <vector>

namespace corvane {

// One display's capture in four blur levels, sharp to heavy, all of the capture's pixel size:
// the capture itself, light, medium, and heavy (masked towards the top and saturated).
// `ScreenBackdrop::Levels` names this type.
struct BackdropLevels {
    std::vector<QImage> images;
};

}  // namespace corvane
