#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/RawValue.h"
#include "engine/SignalSample.h"

namespace corvane {

// How a device's signal can be used: measured as a distance, or only as being heard.
enum class SignalQuality { regular, quiet, connection };

std::string_view rawValue(SignalQuality quality);
template <>
std::optional<SignalQuality> fromRawValue<SignalQuality>(std::string_view text);

void to_json(nlohmann::json& j, SignalQuality q);
void from_json(const nlohmann::json& j, SignalQuality& q);

// The paired device's signal at the desk.
struct DeskMeasurement {
    double rssi = 0;  // dBm, a median
    SignalQuality quality = SignalQuality::regular;

    // Learns a measurement from a window of samples; none when nothing in it was heard.
    static std::optional<DeskMeasurement> fromSamples(const std::vector<SignalSample>& samples);
    static std::optional<double> median(std::vector<double> values);

    bool operator==(const DeskMeasurement&) const = default;
};

// Both keys are required; an unknown quality text fails.
void to_json(nlohmann::json& j, const DeskMeasurement& d);
void from_json(const nlohmann::json& j, DeskMeasurement& d);

}  // namespace corvane
