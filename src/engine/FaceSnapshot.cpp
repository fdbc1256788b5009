/*
 * Picks the one face that clearly dominates a frame by box height, and converts snapshots to and
 * from JSON. dominantFace collects the heights and dominantIndex decides, returning nothing for an
 * empty frame or a close contest.
 */
#include "engine/FaceSnapshot.h"

#include <cmath>
#include <utility>

#include "engine/Json.h"

namespace corvane {

std::optional<std::size_t> FaceSnapshot::dominantIndex(const std::vector<double>& heights) {
    if (heights.empty()) return std::nullopt;
    std::size_t largest = 0;
    for (std::size_t i = 1; i < heights.size(); ++i) {
        if (heights[i] > heights[largest]) largest = i;
    }
    // Written as "half the largest is greater" so that a NaN height also rules out a dominant face.
    double half = heights[largest] * 0.5;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        // Exactly half is already too tall: beside 0.5, a height of 0.2 passes but 0.25 leaves no
        // dominant face.
        if (i != largest && !(half > heights[i])) return std::nullopt;
    }
    return largest;
}

std::optional<DetectedFace> FaceSnapshot::dominantFace() const {
    std::vector<double> heights;
    heights.reserve(faces.size());
    // The absolute value lets a box with negative height compete by its size.
    for (const auto& face : faces) heights.push_back(std::abs(face.box.height));
    if (auto index = dominantIndex(heights)) return faces[*index];
    return std::nullopt;
}

void to_json(nlohmann::json& j, const FaceSnapshot& snapshot) {
    using namespace jsonio;
    json object = json::object();
    object["timestamp"] = finite(snapshot.timestamp);
    object["faces"] = snapshot.faces;
    put(object, "isOwnerEnrolled", snapshot.isOwnerEnrolled);
    j = std::move(object);
}

void from_json(const nlohmann::json& j, FaceSnapshot& snapshot) {
    using namespace jsonio;
    // Faces are decoded before the assignment, so one bad face fails the whole snapshot and leaves
    // the old one intact.
    snapshot = FaceSnapshot{
        .timestamp = requiredNumber(j, "timestamp"),
        .faces = array(required(j, "faces")).get<std::vector<DetectedFace>>(),
        .isOwnerEnrolled = optionalBool(j, "isOwnerEnrolled"),
    };
}

}  // namespace corvane
