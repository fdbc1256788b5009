#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

// The X keysym of the key a Carbon virtual key code names (US layout positions), if we know it.
std::optional<std::uint32_t> keysymForCarbonKeyCode(std::uint32_t keyCode);

// The Carbon virtual key code of the key that types `keysym`, the inverse of the table above. A
// letter is found in either case, and a symbol typed with Shift on a US layout ("!", "{", ...) by
// its key, so a shortcut held with Shift names the key itself.
std::optional<std::uint32_t> carbonKeyCodeForKeysym(std::uint32_t keysym);

}  // namespace corvane
