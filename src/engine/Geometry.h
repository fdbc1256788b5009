/*
 * Holds double-precision value types for points, sizes, rectangles and affine maps, compared
 * member by member with exact equality, so values that differ by a rounding error are unequal.
 */
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // A negative width means the rectangle extends to the left of x, so the smaller edge is x +
    // width: x = 10 and width = -4 give minX 6 and maxX 10.
    double minX() const { return width < 0 ? x + width : x; }
    double maxX() const { return width < 0 ? x : x + width; }
    double midX() const { return x + width / 2; }
    double minY() const { return height < 0 ? y + height : y; }
    double maxY() const { return height < 0 ? y : y + height; }
    double midY() const { return y + height / 2; }
    // The stored corner, which is not the minimum one when width or height is negative.
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }

    bool operator==(const Rect&) const = default;
};

// Maps (x, y) to (a·x + c·y + tx, b·x + d·y + ty).
struct AffineTransform {
    // The defaults form the identity, so a fresh transform maps a point to itself.
    double a = 1;
    double b = 0;
    double c = 0;
    double d = 1;
    double tx = 0;
    double ty = 0;

    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool operator==(const AffineTransform&) const = default;
};

// JSON: a point is [x, y], a size [width, height], a rectangle [[x, y], [width, height]].
void to_json(nlohmann::json& j, const Point& p);
void from_json(const nlohmann::json& j, Point& p);
void to_json(nlohmann::json& j, const Size& s);
void from_json(const nlohmann::json& j, Size& s);
void to_json(nlohmann::json& j, const Rect& r);
void from_json(const nlohmann::json& j, Rect& r);

}  // namespace corvane
