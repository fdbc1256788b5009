#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/DeskMeasurement.h"
#include "engine/IsoDate.h"
#include "engine/SignalSample.h"

namespace corvane {

// A diagnostics recording of one device's signal, written once as a JSON file.
struct SignalRecording {
    std::string label;  // trimmed; may be empty
    Date recordedAt;    // wall-clock time
    std::string deviceName;
    std::string deviceKind;  // "Bluetooth LE" or "Bluetooth Classic"
    std::vector<SignalSample> samples;
    std::optional<DeskMeasurement> desk;
    std::optional<double> awayDistance;  // m

    bool operator==(const SignalRecording&) const = default;
};

// Absent optionals are left out; "recordedAt" is ISO 8601 text in UTC with whole seconds.
void to_json(nlohmann::json& j, const SignalRecording& r);
void from_json(const nlohmann::json& j, SignalRecording& r);

}  // namespace corvane
