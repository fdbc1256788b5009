#pragma once

// Strict JSON reading and writing shared by every stored or recorded value.
// Decoders reject wrong types (nlohmann would quietly turn true into 1.0); encoders refuse
// non-finite numbers instead of writing null.
// A to_json that can throw builds into a local json and assigns it last: nlohmann leaks a partly
// built value when the to_json behind one of its constructors throws.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::jsonio {

using nlohmann::json;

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

template <class Int>
Int integer(const json& value) {
    if (!value.is_number_integer() && !(value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>()))
        throw DecodingError("expected an integer");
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
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
        throw DecodingError("integer out of range");
    return static_cast<Int>(v);
}

inline double requiredNumber(const json& object, std::string_view key) { return number(required(object, key)); }
inline bool requiredBool(const json& object, std::string_view key) { return boolean(required(object, key)); }
inline std::string requiredString(const json& object, std::string_view key) { return string(required(object, key)); }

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
    if (value) object[key] = finite(*value);
}
inline void put(json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}
inline void put(json& object, const char* key, const std::optional<bool>& value) {
    if (value) object[key] = *value;
}

// Dates are ISO 8601 text in UTC with whole seconds, "2024-03-05T14:07:09Z".
using Date = std::chrono::system_clock::time_point;

inline std::string isoDate(Date date) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (static_cast<decltype(seconds)>(t) != seconds || !gmtime_r(&t, &tm)) throw EncodingError("date out of range");
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) throw EncodingError("date out of range");
    return text;
}

// Reads "YYYY-MM-DDTHH:MM:SS" with optional fractional seconds and a "Z" or ±HH:MM offset.
inline Date parseIsoDate(std::string_view text) {
    auto fail = [&]() -> Date { throw DecodingError("expected an ISO 8601 date"); };
    std::size_t pos = 0;
    auto digits = [&](std::size_t count) {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i, ++pos) {
            if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') fail();
            value = value * 10 + (text[pos] - '0');
        }
        return value;
    };
    auto expect = [&](char c) {
        if (pos >= text.size() || text[pos] != c) fail();
        ++pos;
    };
    std::tm tm{};
    tm.tm_year = digits(4) - 1900;
    expect('-');
    tm.tm_mon = digits(2) - 1;
    expect('-');
    tm.tm_mday = digits(2);
    expect('T');
    tm.tm_hour = digits(2);
    expect(':');
    tm.tm_min = digits(2);
    expect(':');
    tm.tm_sec = digits(2);
    std::chrono::nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        long long nanos = 0, scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos++] - '0') * scale;
            scale /= 10;
        }
        if (pos == start) fail();
        fraction = std::chrono::nanoseconds(nanos);
    }
    int offsetMinutes = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos++] == '-' ? -1 : 1;
        int hours = digits(2);
        expect(':');
        int minutes = digits(2);
        if (hours > 23 || minutes > 59) fail();
        offsetMinutes = sign * (hours * 60 + minutes);
    } else {
        fail();
    }
    if (pos != text.size()) fail();
    // timegm normalises out-of-range fields; a date that changes on the way round is not a date.
    std::tm check = tm;
    std::time_t t = timegm(&check);
    if (check.tm_year != tm.tm_year || check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday ||
        check.tm_hour != tm.tm_hour || check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec)
        fail();
    auto utc = std::chrono::system_clock::from_time_t(t) - std::chrono::minutes(offsetMinutes);
    return utc + std::chrono::duration_cast<Date::duration>(fraction);
}

inline Date date(const json& value) { return parseIsoDate(string(value)); }

}  // namespace corvane::jsonio
