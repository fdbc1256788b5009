/*
 * Converts a DetectedFace to and from a JSON object, one key per field. Both directions finish the
 * whole value before assigning it, so a field that throws leaves the caller's target as it was.
 */
#include "engine/DetectedFace.h"

#include <utility>

#include "engine/Json.h"

namespace corvane {

void to_json(nlohmann::json& j, const DetectedFace& face) {
    using namespace jsonio;
    json object = json::object();
    object["box"] = face.box;
    object["yaw"] = finite(face.yaw);
    object["pitch"] = finite(face.pitch);
    object["roll"] = finite(face.roll);
    object["confidence"] = finite(face.confidence);
    // Optional fields go through put rather than finite, matching the optionalNumber reads in
    // from_json.
    put(object, "match", face.match);
    put(object, "sfaceMatch", face.sfaceMatch);
    put(object, "quality", face.quality);
    put(object, "matchTurn", face.matchTurn);
    j = std::move(object);
}

void from_json(const nlohmann::json& j, DetectedFace& face) {
    using namespace jsonio;
    // The right-hand side is complete before the assignment, so nothing of the old face survives a
    // successful read.
    face = DetectedFace{
        .box = required(j, "box").get<Rect>(),
        .yaw = requiredNumber(j, "yaw"),
        .pitch = requiredNumber(j, "pitch"),
        .roll = requiredNumber(j, "roll"),
        .confidence = requiredNumber(j, "confidence"),
        .match = optionalNumber(j, "match"),
        .sfaceMatch = optionalNumber(j, "sfaceMatch"),
        .quality = optionalNumber(j, "quality"),
        .matchTurn = optionalNumber(j, "matchTurn"),
    };
}

}  // namespace corvane
