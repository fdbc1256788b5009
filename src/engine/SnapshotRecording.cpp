/*
 * Converts a labelled series of face snapshots to and from JSON. Both directions finish the whole
 * value before assigning it, so a decoding error leaves the caller's recording unchanged.
 */
#include "engine/SnapshotRecording.h"

#include <utility>

#include "engine/IsoDate.h"
#include "engine/Json.h"

namespace corvane {

void to_json(nlohmann::json& j, const SnapshotRecording& recording) {
    using namespace jsonio;
    json object = json::object();
    object["label"] = recording.label;
    object["recordedAt"] = formatIsoDate(recording.recordedAt);
    object["frameWidth"] = recording.frameWidth;
    object["frameHeight"] = recording.frameHeight;
    object["snapshots"] = recording.snapshots;
    j = std::move(object);
}

void from_json(const nlohmann::json& j, SnapshotRecording& recording) {
    using namespace jsonio;
    auto recordedAt = parseIsoDate(requiredString(j, "recordedAt"));
    if (!recordedAt) throw DecodingError("\"recordedAt\" is not an ISO 8601 date");
    // Braced initialisers are evaluated in the order written: when several fields are bad, the
    // first one listed decides which error is thrown.
    recording = SnapshotRecording{
        .label = requiredString(j, "label"),
        .recordedAt = *recordedAt,
        .frameWidth = integer<int>(required(j, "frameWidth")),
        .frameHeight = integer<int>(required(j, "frameHeight")),
        .snapshots = array(required(j, "snapshots")).get<std::vector<FaceSnapshot>>(),
    };
}

}  // namespace corvane
