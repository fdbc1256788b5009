#include "engine/SnapshotRecording.h"

#include <utility>

#include "engine/Json.h"

namespace corvane {

void to_json(nlohmann::json& j, const SnapshotRecording& recording) {
    using namespace jsonio;
    json object = json::object();
    object["label"] = recording.label;
    object["recordedAt"] = isoDate(recording.recordedAt);
    object["frameWidth"] = recording.frameWidth;
    object["frameHeight"] = recording.frameHeight;
    object["snapshots"] = recording.snapshots;
    j = std::move(object);
}

void from_json(const nlohmann::json& j, SnapshotRecording& recording) {
    using namespace jsonio;
    recording = SnapshotRecording{
        .label = requiredString(j, "label"),
        .recordedAt = date(required(j, "recordedAt")),
        .frameWidth = integer<int>(required(j, "frameWidth")),
        .frameHeight = integer<int>(required(j, "frameHeight")),
        .snapshots = array(required(j, "snapshots")).get<std::vector<FaceSnapshot>>(),
    };
}

}  // namespace corvane
