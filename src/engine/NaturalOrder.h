#pragma once

#include <compare>
#include <string_view>

namespace corvane {

// File-manager ordering of names, the same in every locale: runs of digits compare by their value
// ("Phone 2" before "Phone 10"), letters without regard to case or Latin-1 accents, spaces and
// punctuation before digits before letters. Names that differ only in case, accents or leading
// zeros still get a fixed order (lower case first), so only identical names compare equal.
std::strong_ordering naturalCompare(std::string_view a, std::string_view b);

inline bool naturalLess(std::string_view a, std::string_view b) { return naturalCompare(a, b) < 0; }

}  // namespace corvane
