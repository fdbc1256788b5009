#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/DeskMeasurement.h"
#include "engine/DeviceCategory.h"
#include "engine/DeviceSignature.h"
#include "engine/ProximitySettings.h"
#include "engine/RawValue.h"
#include "engine/ShieldSettings.h"
#include "engine/Uuid.h"

namespace corvane {

// One key combination: a virtual key code with the Carbon modifier mask, as stored.
struct Shortcut {
    static constexpr std::uint32_t command = 256;
    static constexpr std::uint32_t shift = 512;
    static constexpr std::uint32_t option = 2048;
    static constexpr std::uint32_t control = 4096;

    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    std::string key;  // as shown: "P"; the space bar is recorded as "Space"

    // The modifiers in the fixed order Ctrl, Alt, Shift, Super, each followed by "+", then the key.
    // `spaceName` is the space bar's name in the user's language, shown for the key "Space".
    std::string displayString(std::string_view spaceName = "Space") const;

    bool operator==(const Shortcut&) const = default;
};

// The paired phone or watch; `id` stays the same while the device is re-found under other radio
// identifiers.
struct PairedDevice {
    Uuid id;
    std::string name;
    std::string radioID;  // "le:<peripheral id>" or "classic:<address>"
    DeviceSignature signature;
    std::optional<DeviceCategory> category;
    std::optional<DeskMeasurement> desk;

    bool operator==(const PairedDevice&) const = default;
};

// Strict: a missing required key or a wrong form anywhere makes the whole device unreadable.
void to_json(nlohmann::json& j, const PairedDevice& device);
void from_json(const nlohmann::json& j, PairedDevice& device);

void to_json(nlohmann::json& j, const Shortcut& shortcut);
void from_json(const nlohmann::json& j, Shortcut& shortcut);

// Every user setting. The member defaults are those of a fresh installation.
struct Preferences {
    enum class DetectionMode { camera, bluetooth, cameraAndBluetooth };
    enum class BlurStrength { standard, strong };

    double headTurnAllowance = 45;  // degrees
    double lookUpAllowance = 45;    // degrees
    double lookDownAllowance = 35;  // degrees
    double lookAwayDelay = 0.4;     // seconds
    double absentDelay = 1.0;       // seconds
    double lockAfterAbsent = 60;    // seconds
    bool onlookersEnabled = true;
    double onlookerReach = 2.5;
    BlurStrength blurStrength = BlurStrength::standard;
    double dimming = 0;
    std::optional<Shortcut> toggleShortcut = Shortcut{35, Shortcut::control | Shortcut::option, "P"};
    bool showInMenuBar = true;
    bool showInNotch = true;
    DetectionMode detectionMode = DetectionMode::camera;
    std::optional<PairedDevice> pairedDevice;
    double proximityDistance = 4.0;  // metres, kept within 2 to 8 when read back

    // The shield engine's tuning: seven values from here, the fixed rest.
    ShieldSettings shieldSettings() const;
    // The proximity tracker's tuning for the paired device.
    ProximitySettings proximitySettings() const;

    // The stored form: compact JSON. Reading never fails: missing, null or unreadable keys take
    // their defaults and older stored forms are migrated. Writing gives none when a value cannot be
    // encoded (a non-finite number), so nothing is stored.
    static Preferences fromStored(std::string_view bytes);
    // Whether `bytes` are in the stored form at all (a JSON object), whatever its fields hold.
    static bool isStoredForm(std::string_view bytes);
    std::optional<std::string> toStored() const;

    bool operator==(const Preferences&) const = default;

    // A stored number outside the range the settings window offers for it.
    struct Limited {
        std::string_view field;
        double stored = 0;
        double used = 0;
    };
    // Brings every number into the settings window's range (a number that is no number takes its
    // default), so that no stored value can switch a behaviour off by being extreme. The stored
    // form itself keeps any number: this is for the values put to use.
    std::vector<Limited> limitToSettingRanges();
};

std::string_view rawValue(Preferences::DetectionMode mode);
std::string_view rawValue(Preferences::BlurStrength strength);
template <>
std::optional<Preferences::DetectionMode> fromRawValue<Preferences::DetectionMode>(std::string_view text);
template <>
std::optional<Preferences::BlurStrength> fromRawValue<Preferences::BlurStrength>(std::string_view text);

}  // namespace corvane
