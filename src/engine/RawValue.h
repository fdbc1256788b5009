#pragma once

#include <optional>
#include <string_view>

namespace corvane {

// Enumerations stored or compared as text specialise this next to their rawValue(E) overload.
template <class E>
std::optional<E> fromRawValue(std::string_view text);

// Finds the case whose raw value is exactly `text` (case-sensitive); a helper for the specialisations.
template <class E, class Cases>
std::optional<E> findRawValue(const Cases& cases, std::string_view text) {
    for (E value : cases) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

}  // namespace corvane
