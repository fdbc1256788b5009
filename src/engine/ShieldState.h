#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "engine/RawValue.h"

namespace corvane {

// Why the shield is up. When several hold, the engine shows onlooker, then absent, then lookAway;
// deviceAway comes only from the application model.
enum class ShieldReason { lookAway, absent, onlooker, deviceAway };

inline constexpr std::array<ShieldReason, 4> allShieldReasons{ShieldReason::lookAway, ShieldReason::absent,
                                                              ShieldReason::onlooker, ShieldReason::deviceAway};

constexpr std::string_view rawValue(ShieldReason reason) {
    switch (reason) {
        case ShieldReason::lookAway:
            return "lookAway";
        case ShieldReason::absent:
            return "absent";
        case ShieldReason::onlooker:
            return "onlooker";
        case ShieldReason::deviceAway:
            return "deviceAway";
    }
    return {};
}

template <>
inline std::optional<ShieldReason> fromRawValue<ShieldReason>(std::string_view text) {
    return findRawValue<ShieldReason>(allShieldReasons, text);
}

// The engine's answer for one frame. A reason is present exactly while shielded.
struct ShieldState {
    bool isShielded = false;
    std::optional<ShieldReason> reason;
    // Ask the application model to stop the camera (long absence while the user is busy at the computer).
    bool shouldPauseDetection = false;

    static constexpr ShieldState unshielded() { return {}; }

    bool operator==(const ShieldState&) const = default;
};

}  // namespace corvane
