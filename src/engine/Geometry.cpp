/*
 * Stores points and sizes as two-number arrays and a rectangle as a point followed by a size. Rect
 * reuses the Point and Size conversions, so a change to either format changes it too.
 */
#include "engine/Geometry.h"

#include "engine/Json.h"

namespace corvane {

namespace {

std::pair<double, double> readPair(const nlohmann::json& j) {
    // The exact length is required, so extra elements are rejected rather than ignored.
    if (!j.is_array() || j.size() != 2) throw jsonio::DecodingError("expected a pair of numbers");
    return {jsonio::number(j[0]), jsonio::number(j[1])};
}

}  // namespace

void to_json(nlohmann::json& j, const Point& p) { j = nlohmann::json::array({jsonio::finite(p.x), jsonio::finite(p.y)}); }

void from_json(const nlohmann::json& j, Point& p) {
    auto [x, y] = readPair(j);
    p = {x, y};
}

void to_json(nlohmann::json& j, const Size& s) {
    j = nlohmann::json::array({jsonio::finite(s.width), jsonio::finite(s.height)});
}

void from_json(const nlohmann::json& j, Size& s) {
    auto [w, h] = readPair(j);
    s = {w, h};
}

void to_json(nlohmann::json& j, const Rect& r) { j = nlohmann::json::array({Point{r.x, r.y}, Size{r.width, r.height}}); }

void from_json(const nlohmann::json& j, Rect& r) {
    if (!j.is_array() || j.size() != 2) throw jsonio::DecodingError("expected [[x, y], [width, height]]");
    // Both halves are decoded before r is written, so a bad size cannot leave a half-updated
    // rectangle.
    auto origin = j[0].get<Point>();
    auto size = j[1].get<Size>();
    r = {origin.x, origin.y, size.width, size.height};
}

}  // namespace corvane
