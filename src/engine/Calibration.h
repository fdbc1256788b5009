#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/FaceSnapshot.h"
#include "engine/Geometry.h"

namespace corvane {

// The owner's neutral pose: angles in degrees, centre and height normalised to the frame
// (origin bottom-left).
struct Calibration {
    double yaw = 0;
    double pitch = 0;
    Point centre;
    double height = 0;

    // Medians over the dominant faces of the snapshots; none with fewer than six of them.
    static std::optional<Calibration> fromSnapshots(const std::vector<FaceSnapshot>& snapshots);

    // The median of a non-empty list (the mean of the middle two for an even count).
    static double median(std::vector<double> values);

    bool operator==(const Calibration&) const = default;
};

void to_json(nlohmann::json& j, const Calibration& calibration);
void from_json(const nlohmann::json& j, Calibration& calibration);

}  // namespace corvane
