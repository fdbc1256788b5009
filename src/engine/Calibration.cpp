/*
 * Learns a neutral face pose from snapshots and converts it to and from JSON. Each measure gets
 * its own list and its own median, so a few odd frames hardly move the result, and the pose need
 * not match any single snapshot.
 */
#include "engine/Calibration.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/Json.h"

namespace corvane {

namespace {

constexpr std::size_t minimumFaces = 6;

}  // namespace

double Calibration::median(std::vector<double> values) {
    assert(!values.empty());
    // Reached when assertions are compiled out: NaN instead of a read outside the empty list.
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::stable_sort(values.begin(), values.end());
    // Seven values give index 3, the middle one; six also give 3, and the result is the mean of
    // indices 2 and 3.
    std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) return values[middle];
    return (values[middle - 1] + values[middle]) * 0.5;
}

std::optional<Calibration> Calibration::fromSnapshots(const std::vector<FaceSnapshot>& snapshots) {
    std::vector<double> yaws, pitches, xs, ys, heights;
    for (const auto& snapshot : snapshots) {
        auto face = snapshot.dominantFace();
        // A snapshot without a dominant face does not count towards the minimum.
        if (!face) continue;
        yaws.push_back(face->yaw);
        pitches.push_back(face->pitch);
        xs.push_back(face->box.midX());
        ys.push_back(face->box.midY());
        heights.push_back(std::abs(face->box.height));
    }
    // The five lists grow together, so checking one covers all, and median() never gets an empty
    // list from here.
    if (yaws.size() < minimumFaces) return std::nullopt;
    return Calibration{
        .yaw = median(std::move(yaws)),
        .pitch = median(std::move(pitches)),
        .centre = {median(std::move(xs)), median(std::move(ys))},
        .height = median(std::move(heights)),
    };
}

void to_json(nlohmann::json& j, const Calibration& calibration) {
    using namespace jsonio;
    json object = json::object();
    object["yaw"] = finite(calibration.yaw);
    object["pitch"] = finite(calibration.pitch);
    object["centre"] = calibration.centre;
    object["height"] = finite(calibration.height);
    j = std::move(object);
}

void from_json(const nlohmann::json& j, Calibration& calibration) {
    using namespace jsonio;
    // The value is complete before it is assigned, so a read that throws leaves the target
    // unchanged.
    calibration = Calibration{
        .yaw = requiredNumber(j, "yaw"),
        .pitch = requiredNumber(j, "pitch"),
        .centre = required(j, "centre").get<Point>(),
        .height = requiredNumber(j, "height"),
    };
}

}  // namespace corvane
