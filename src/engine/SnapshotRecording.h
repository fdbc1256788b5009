#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/FaceSnapshot.h"
#include "engine/IsoDate.h"

namespace corvane {

// A labelled series of snapshots, written once as a JSON file for study outside the application.
struct SnapshotRecording {
    std::string label;
    // When the recording started; written as ISO 8601 text.
    Date recordedAt;
    // Camera frame size in pixels when the recording started.
    int frameWidth = 0;
    int frameHeight = 0;
    std::vector<FaceSnapshot> snapshots;
};

void to_json(nlohmann::json& j, const SnapshotRecording& recording);
void from_json(const nlohmann::json& j, SnapshotRecording& recording);

}  // namespace corvane
