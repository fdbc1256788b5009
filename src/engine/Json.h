/*
 * Gives the decoders one set of checked accessors over nlohmann values. A lookup by key (required
 * or optional) yields a value, a typed reader checks its kind before converting it, and the
 * combined helpers chain the two. Failures leave as DecodingError or EncodingError, so a caller
 * chooses whether one bad value spoils the whole or only its own key.
 */
#pragma once

// Strict JSON reading and writing shared by every stored or recorded value.
// Decoders reject wrong types (nlohmann would quietly turn true into 1.0); encoders refuse
// non-finite numbers instead of writing null.
// A to_json that can throw builds into a local json and assigns it last: nlohmann leaks a partly
// built value when the to_json behind one of its constructors throws.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::jsonio {

using nlohmann::json;

// Kept apart from DecodingError so that a caller can tell a value that cannot be written from
// input that cannot be read; both are also caught as std::exception.
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline double finite(double value) {
    if (!std::isfinite(value)) throw EncodingError("cannot encode a non-finite number");
    return value;
}

// The result refers into `object` and lives only as long as that element does. A key holding null
// counts as present, so the typed reader that follows is what rejects it.
inline const json& required(const json& object, std::string_view key) {
    if (!object.is_object()) throw DecodingError("expected an object");
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError("missing key \"" + std::string(key) + "\"");
    return *it;
}

// Absent and null both read as "no value".
inline const json* optional(const json& object, std::string_view key) {
    if (!object.is_object()) throw DecodingError("expected an object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Integers pass as well and are converted to double; a boolean does not.
inline double number(const json& value) {
    if (!value.is_number()) throw DecodingError("expected a number");
    return value.get<double>();
}

inline bool boolean(const json& value) {
    if (!value.is_boolean()) throw DecodingError("expected a boolean");
    return value.get<bool>();
}

inline std::string string(const json& value) {
    if (!value.is_string()) throw DecodingError("expected a string");
    return value.get<std::string>();
}

inline const json& array(const json& value) {
    if (!value.is_array()) throw DecodingError("expected an array");
    return value;
}

// Accepts a float token without a fraction, so 3.0 reads as 3 while 3.5 is refused. Each of the
// three number forms nlohmann keeps is range-checked in its own type before the cast.
template <class Int>
Int integer(const json& value) {
    if (!value.is_number_integer() && !(value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>()))
        throw DecodingError("expected an integer");
    // The parser stores non-negative integers as unsigned, so values above the signed 64-bit
    // maximum arrive here intact.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) throw DecodingError("integer out of range");
        return static_cast<Int>(v);
    }
    if (value.is_number_float()) {
        double v = value.get<double>();
        if (v < static_cast<double>(std::numeric_limits<Int>::min()) || v > static_cast<double>(std::numeric_limits<Int>::max()))
            throw DecodingError("integer out of range");
        return static_cast<Int>(v);
    }
    auto v = value.get<std::int64_t>();
    // The upper bound is compared as unsigned because the maximum of an unsigned 64-bit Int would
    // turn negative as int64_t. For a 32-bit unsigned Int the lower bound is 0, so -1 is refused.
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
        throw DecodingError("integer out of range");
    return static_cast<Int>(v);
}

inline double requiredNumber(const json& object, std::string_view key) { return number(required(object, key)); }
inline bool requiredBool(const json& object, std::string_view key) { return boolean(required(object, key)); }
inline std::string requiredString(const json& object, std::string_view key) { return string(required(object, key)); }

// Only absence or null gives no value; a present value of the wrong type still throws.
inline std::optional<double> optionalNumber(const json& object, std::string_view key) {
    if (auto* v = optional(object, key)) return number(*v);
    return std::nullopt;
}
inline std::optional<bool> optionalBool(const json& object, std::string_view key) {
    if (auto* v = optional(object, key)) return boolean(*v);
    return std::nullopt;
}
inline std::optional<std::string> optionalString(const json& object, std::string_view key) {
    if (auto* v = optional(object, key)) return string(*v);
    return std::nullopt;
}

// Writes the key only when the value is present.
inline void put(json& object, const char* key, const std::optional<double>& value) {
    // An empty value leaves the object untouched, so a key already there is not removed. A present
    // but non-finite one throws.
    if (value) object[key] = finite(*value);
}
inline void put(json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}
inline void put(json& object, const char* key, const std::optional<bool>& value) {
    if (value) object[key] = *value;
}

}  // namespace corvane::jsonio
