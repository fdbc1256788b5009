#pragma once

#include <optional>
#include <string_view>

#include "engine/DeskMeasurement.h"

namespace corvane {

enum class ProximityState { unknown, near, away };

std::string_view rawValue(ProximityState state);

// Tuning of the proximity tracker; the member defaults are the values the preferences give.
struct ProximitySettings {
    std::optional<DeskMeasurement> desk;
    double deskDistance = 0.6;          // m, assumed while the owner is at the desk
    double awayDistance = 4.0;          // m, beyond this the device is far
    double nearShare = 0.7;             // below awayDistance × nearShare it is close
    double medianWindow = 8;            // s
    double deskAdaptationTime = 120;    // s
    double awayDelay = 3;               // s
    double nearDelay = 2;               // s
    double regularSilence = 20;         // s
    double quietSilence = 60;           // s
    double connectionLostSilence = 10;  // s
    bool isConnectionOnly = false;      // only being heard counts
    double gapReset = 5;                // s

    bool operator==(const ProximitySettings&) const = default;
};

}  // namespace corvane
