#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Beacon identities from advertised bytes. Anyone in radio range chooses these bytes, so every
// read is checked against the length first.
struct Beacon {
    using Bytes = std::vector<std::uint8_t>;

    // "iBeacon <UUID> <major>/<minor>", "AltBeacon <UUID> <n>/<n>" or "Eddystone <namespace>/<instance>";
    // `eddystoneData` is the service data advertised for "FEAA".
    static std::optional<std::string> identity(const std::optional<Bytes>& manufacturerData,
                                               const std::optional<Bytes>& eddystoneData);
    // Kind word and the first eight characters of the identity; text without two words unchanged.
    static std::string shortName(std::string_view identity);

    // Two upper-case hex digits per byte.
    static std::string hex(std::span<const std::uint8_t> bytes);
    // 8-4-4-4-12 upper-case groups.
    static std::string uuid(std::span<const std::uint8_t, 16> bytes);
};

}  // namespace corvane
