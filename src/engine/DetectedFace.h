#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "engine/Geometry.h"

namespace corvane {

// One face in one camera frame. Box normalised to the frame, origin bottom-left; angles in degrees.
struct DetectedFace {
    Rect box;
    double yaw = 0;
    double pitch = 0;
    double roll = 0;
    double confidence = 0;
    // Image-feature-print distance; never filled on this platform.
    std::optional<double> match;
    // Cosine distance to the nearest enrolled embedding; absent when the face was not scored.
    std::optional<double> sfaceMatch;
    std::optional<double> quality;
    // Head turn from the neutral pose when the face was scored.
    std::optional<double> matchTurn;

    // Field by field; a NaN equals nothing, itself included.
    bool operator==(const DetectedFace&) const = default;
};

void to_json(nlohmann::json& j, const DetectedFace& face);
void from_json(const nlohmann::json& j, DetectedFace& face);

}  // namespace corvane
