/*
 * Tracks an enrolment frame by frame: the first poses set a neutral pose, and later ones are
 * turned into a direction sector around it. registerPose asks for a sample once per sector, while
 * fill marks the sectors passed on the way as completed.
 */
#include "engine/FaceEnrolment.h"

#include <cmath>
#include <numbers>

#include "engine/Calibration.h"

namespace corvane {

namespace {

constexpr std::size_t neutralSamples = 4;
// Smaller turns count as looking straight ahead.
constexpr double minimumTurn = 12;
// Longer jumps (over 90 degrees of direction) are not filled in.
constexpr int longestFill = 8;

}  // namespace

std::optional<FaceEnrolment::Capture> FaceEnrolment::registerPose(double yaw, double pitch) {
    if (!neutral) {
        straightAhead.push_back({yaw, pitch});
        if (straightAhead.size() == neutralSamples) {
            std::vector<double> yaws, pitches;
            for (const auto& pose : straightAhead) {
                yaws.push_back(pose.yaw);
                pitches.push_back(pose.pitch);
            }
            // The median keeps one stray pose from shifting the centre.
            neutral = Pose{Calibration::median(std::move(yaws)), Calibration::median(std::move(pitches))};
        }
        return Capture::neutralSample();
    }

    double dx = neutral->yaw - yaw;
    double dy = neutral->pitch - pitch;
    if (std::hypot(dx, dy) < minimumTurn) {
        // Forgetting the sector stops the next turn from filling an arc across the centre.
        lastSector.reset();
        return std::nullopt;
    }
    double angle = std::atan2(dy, dx);
    if (angle < 0) angle += 2 * std::numbers::pi;
    // Each sector spans 11.25 degrees; dx = 0, dy = 20 gives sector 8. The modulo covers an angle
    // that rounds up to a full turn.
    int sector = static_cast<int>(angle / (2 * std::numbers::pi) * sectorCount) % sectorCount;

    fill(lastSector, sector);
    lastSector = sector;
    if (capturedSectors.insert(sector).second) return Capture::sector(sector);
    return std::nullopt;
}

void FaceEnrolment::fill(std::optional<int> from, int to) {
    completedSectors.insert(to);
    if (!from) return;
    int forward = (to - *from + sectorCount) % sectorCount;
    int backward = sectorCount - forward;
    bool goForward = forward <= backward;
    if ((goForward ? forward : backward) > longestFill) return;
    // Adding 31 modulo 32 steps back by one without going negative.
    int step = goForward ? 1 : sectorCount - 1;
    for (int s = *from; s != to;) {
        s = (s + step) % sectorCount;
        completedSectors.insert(s);
    }
}

}  // namespace corvane
