#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/Geometry.h"

namespace corvane {

// Brings a face onto the five-point layout of a 112 x 112 recognition crop. Points are y-up
// (origin bottom-left); inputs in frame pixels, output in crop pixels.
class FaceAlignment {
  public:
    FaceAlignment() = delete;

    // The ArcFace 112 x 112 template (eyes, nose tip, mouth corners; each pair by ascending x),
    // flipped from its published y-down form.
    static constexpr std::array<Point, 5> templatePoints{{
        {38.2946, 112.0 - 51.6963},
        {73.5318, 112.0 - 51.5014},
        {56.0252, 112.0 - 71.7366},
        {41.5493, 112.0 - 92.3655},
        {70.7299, 112.0 - 92.2041},
    }};

    // From the landmark regions; none when an eye, the nose crest or the outer lips are missing.
    // `layout` replaces the template for a network that expects another crop.
    static std::optional<AffineTransform> transform(std::span<const Point> leftEye, std::span<const Point> rightEye,
                                                    std::span<const Point> noseCrest, std::span<const Point> outerLips,
                                                    std::span<const Point, 5> layout = templatePoints);

    // Each pair may come in either order.
    static AffineTransform transform(std::pair<Point, Point> eyes, Point nose, std::pair<Point, Point> mouth,
                                     std::span<const Point, 5> layout = templatePoints);

    // Least-squares rotation, uniform scale and translation from `from` onto `to` (equal lengths,
    // at least two points); the identity when all source points coincide.
    static AffineTransform similarityTransform(std::span<const Point> from, std::span<const Point> to);

  private:
    static std::optional<Point> centroid(std::span<const Point> points);
};

}  // namespace corvane
