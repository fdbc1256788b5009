#pragma once

#include <optional>
#include <string_view>

namespace corvane {

// Enumerations stored or compared as text specialise this next to their rawValue(E) overload.
template <class E>
std::optional<E> fromRawValue(std::string_view text);

}  // namespace corvane
