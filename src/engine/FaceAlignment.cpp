/*
 * Computes the transform that moves a face's eyes, nose tip and mouth corners onto a five-point
 * crop layout. The landmark overload reduces each region to single points and passes them to the
 * point overload, which puts each pair in layout order and calls similarityTransform for the
 * least-squares fit. Nothing is kept between calls.
 */
#include "engine/FaceAlignment.h"

#include <cassert>
#include <cmath>

namespace corvane {

std::optional<Point> FaceAlignment::centroid(std::span<const Point> points) {
    if (points.empty()) return std::nullopt;
    double x = 0, y = 0;
    for (auto p : points) {
        x += p.x;
        y += p.y;
    }
    auto n = static_cast<double>(points.size());
    return Point{x / n, y / n};
}

std::optional<AffineTransform> FaceAlignment::transform(std::span<const Point> leftEye, std::span<const Point> rightEye,
                                                        std::span<const Point> noseCrest,
                                                        std::span<const Point> outerLips,
                                                        std::span<const Point, 5> layout) {
    auto left = centroid(leftEye);
    if (!left) return std::nullopt;
    auto right = centroid(rightEye);
    if (!right) return std::nullopt;
    if (noseCrest.empty() || outerLips.empty()) return std::nullopt;

    // The nose tip is the crest point farthest from between the eyes.
    Point between{(left->x + right->x) / 2, (left->y + right->y) / 2};
    // On equal distances the earlier crest point stays the tip.
    Point tip = noseCrest.front();
    double tipDistance = std::hypot(tip.x - between.x, tip.y - between.y);
    for (auto p : noseCrest.subspan(1)) {
        double distance = std::hypot(p.x - between.x, p.y - between.y);
        if (distance > tipDistance) {
            tip = p;
            tipDistance = distance;
        }
    }

    // Mouth corners: the lip points reaching farthest either way along the eye axis.
    Point axis{right->x - left->x, right->y - left->y};
    // A dot product with the line between the eyes, so the corners are found on a tilted head too.
    // The axis needs no normalising because the values are only compared with each other.
    auto project = [&](Point p) { return axis.x * p.x + axis.y * p.y; };
    Point low = outerLips.front(), high = outerLips.front();
    double lowest = project(low), highest = lowest;
    for (auto p : outerLips.subspan(1)) {
        double v = project(p);
        if (v < lowest) {
            low = p;
            lowest = v;
        }
        if (v > highest) {
            high = p;
            highest = v;
        }
    }
    return transform({*left, *right}, tip, {low, high}, layout);
}

AffineTransform FaceAlignment::transform(std::pair<Point, Point> eyes, Point nose, std::pair<Point, Point> mouth,
                                         std::span<const Point, 5> layout) {
    // Ordering by x rather than by region name keeps the result independent of which side is "left".
    if (eyes.second.x < eyes.first.x) std::swap(eyes.first, eyes.second);
    // The layout lists each pair by ascending x, and the fit matches points by index, so a swapped
    // pair would pull the result towards a turned face.
    if (mouth.second.x < mouth.first.x) std::swap(mouth.first, mouth.second);
    const std::array<Point, 5> source{eyes.first, eyes.second, nose, mouth.first, mouth.second};
    return similarityTransform(source, layout);
}

AffineTransform FaceAlignment::similarityTransform(std::span<const Point> from, std::span<const Point> to) {
    assert(from.size() == to.size() && from.size() >= 2);
    // With assertions compiled out, the shorter span limits the loops and an empty one returns
    // early.
    std::size_t n = std::min(from.size(), to.size());
    if (n == 0) return {};
    Point ms{}, md{};
    for (std::size_t i = 0; i < n; ++i) {
        ms.x += from[i].x;
        ms.y += from[i].y;
        md.x += to[i].x;
        md.y += to[i].y;
    }
    auto count = static_cast<double>(n);
    ms = {ms.x / count, ms.y / count};
    md = {md.x / count, md.y / count};

    // Around the centroids, a sums the dot products and b the cross products. Divided by s, the
    // squared spread of the source, they become scale times cosine and scale times sine. Mapping
    // (0,0),(2,0) onto (0,0),(0,4) gives s = 2, a = 0 and b = 4, so b ends as 2: a quarter turn at
    // double size.
    double s = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Point p{from[i].x - ms.x, from[i].y - ms.y};
        Point q{to[i].x - md.x, to[i].y - md.y};
        s += p.x * p.x + p.y * p.y;
        a += p.x * q.x + p.y * q.y;
        b += p.x * q.y - p.y * q.x;
    }
    // Written as a negation so that a NaN spread is caught as well as zero, before the divisions.
    if (!(s > 0)) return {};
    a /= s;
    b /= s;
    // The translation carries the source centroid exactly onto the target centroid. The matrix
    // form allows no mirroring.
    return AffineTransform{a, b, -b, a, md.x - (a * ms.x - b * ms.y), md.y - (b * ms.x + a * ms.y)};
}

}  // namespace corvane
