#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using Date = std::chrono::system_clock::time_point;

// ISO 8601 in UTC with whole seconds, "2026-03-01T14:05:09Z"; fractions of a second are dropped
// (rounded down).
std::string formatIsoDate(Date date);

// Accepts "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM" / "-HH:MM"; nothing else.
std::optional<Date> parseIsoDate(std::string_view text);

}  // namespace corvane
