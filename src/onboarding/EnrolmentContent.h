#pragma once

#include <optional>
#include <string>

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include "engine/FaceEnrolment.h"
#include "engine/FaceSnapshot.h"

namespace corvane::enrolment {

inline constexpr int tickCount = FaceEnrolment::sectorCount;
inline constexpr double pictureSide = 310;
inline constexpr double previewDiameter = 240;
inline constexpr double tickRadius = 145;  // from the centre to a tick's middle
inline constexpr QSizeF tickSize{4, 18};
inline constexpr int tickAnimationMs = 200;

// One tick of the ring, relative to the picture's centre (screen axes: y grows downwards).
struct Tick {
    QPointF centre;
    // Clockwise turn of the upright capsule.
    double rotation = 0;
    QColor colour;
};

// The tick's place, and its colour: green once its direction is captured, otherwise `secondary`
// at 35 % of its opacity.
Tick tick(int index, bool completed, const QColor& secondary);

bool isComplete(const std::optional<FaceEnrolment>& enrolment);

// The one instruction line for the enrolment's progress and the latest analysed frame; a completed
// enrolment the keyring did not take (`storeProblem`) says so instead of that it is done.
QString instruction(const std::optional<FaceEnrolment>& enrolment, const std::optional<FaceSnapshot>& snapshot,
                    const std::optional<std::string>& storeProblem = std::nullopt);

}  // namespace corvane::enrolment
