#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// What identifies a device across changes of its radio identifier.
struct DeviceSignature {
    std::optional<std::string> name;  // its own name, not the display name
    std::optional<std::uint16_t> companyID;
    std::vector<std::string> serviceUUIDs;  // sorted ascending
    std::optional<std::string> beacon;      // beacon identity text

    bool operator==(const DeviceSignature&) const = default;
};

// "serviceUUIDs" is always written and required when reading; the others are left out when absent
// and may be missing or null. A wrong type under any key fails the whole signature.
void to_json(nlohmann::json& j, const DeviceSignature& s);
void from_json(const nlohmann::json& j, DeviceSignature& s);

}  // namespace corvane
