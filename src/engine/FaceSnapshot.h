#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/DetectedFace.h"

namespace corvane {

// One analysed camera frame.
struct FaceSnapshot {
    // Presentation time of the frame in seconds (capture clock, not wall-clock).
    double timestamp = 0;
    // In the detector's order; an index means nothing outside this snapshot.
    std::vector<DetectedFace> faces;
    // Whether enrolled embeddings existed when the frame was analysed.
    std::optional<bool> isOwnerEnrolled;

    // The face that clearly belongs to the person at the screen, if any (see dominantIndex).
    std::optional<DetectedFace> dominantFace() const;

    // The tallest face (first among equals) when every other face is under half its height.
    static std::optional<std::size_t> dominantIndex(const std::vector<double>& heights);

    bool operator==(const FaceSnapshot&) const = default;
};

void to_json(nlohmann::json& j, const FaceSnapshot& snapshot);
void from_json(const nlohmann::json& j, FaceSnapshot& snapshot);

}  // namespace corvane
