#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// A 128-bit identifier, written as upper-case hyphenated text (8-4-4-4-12).
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    // Accepts either case; anything but the 36-character hyphenated form is rejected.
    static std::optional<Uuid> parse(std::string_view text);
    std::string toString() const;

    auto operator<=>(const Uuid&) const = default;
};

void to_json(nlohmann::json& j, const Uuid& u);
void from_json(const nlohmann::json& j, Uuid& u);

}  // namespace corvane
