#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// One Bluetooth tick's reading of one device.
struct SignalSample {
    double timestamp = 0;              // seconds of system uptime
    std::optional<double> rssi;        // dBm; absent when the device was not heard
    std::optional<bool> ownerPresent;  // absent when not recorded

    bool operator==(const SignalSample&) const = default;
};

// Absent fields are left out; "timestamp" is required when reading.
void to_json(nlohmann::json& j, const SignalSample& s);
void from_json(const nlohmann::json& j, SignalSample& s);

}  // namespace corvane
