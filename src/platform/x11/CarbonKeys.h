#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

// The X keysym of the key a Carbon virtual key code names (US layout positions), if we know it.
std::optional<std::uint32_t> keysymForCarbonKeyCode(std::uint32_t keyCode);

}  // namespace corvane
