#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "engine/Calibration.h"
#include "engine/FaceSnapshot.h"
#include "engine/Geometry.h"
#include "engine/ShieldSettings.h"
#include "engine/ShieldState.h"

namespace corvane {

// Decides frame by frame whether the screens must be shielded and why. A plain value: no clocks,
// no locks; every timer runs on the snapshots' timestamps (seconds). An optional time that is
// present marks a running timer.
class ShieldEngine {
  public:
    ShieldEngine(const ShieldSettings& settings, const Calibration& calibration);

    // One camera frame. Returns the state after the step.
    ShieldState process(const FaceSnapshot& snapshot, bool userIsActive);
    // Derives the shown state from the active reasons and the manual suppression.
    void publish();
    // The user asked to see the screen: hide the shield for a while from the next frame on.
    void suppress();
    // No timer that could change the shown state soon is running.
    bool isSettled() const;

    // Never changed after construction; not const so that the engine stays assignable.
    ShieldSettings settings;
    // The neutral pose; drifts slowly with the owner.
    Calibration calibration;
    ShieldState state;
    bool isOwnerRecognised = false;
    std::set<ShieldReason> active;
    std::optional<double> lastTimestamp;
    bool skipNextFrame = true;
    std::optional<Rect> ownerBox;
    std::optional<double> ownerHeight;
    std::optional<double> ownerLastSeen;
    std::optional<double> lookAwaySince;
    std::optional<double> lookBackSince;
    std::optional<double> absentSince;
    std::optional<double> absentWhileUserActiveSince;
    std::optional<double> onlookerSince;
    std::optional<double> onlookerLastSeen;
    int onlookerSightings = 0;
    bool onlookerLingers = false;
    bool suppressionPending = false;
    std::optional<double> suppressedUntil;

  private:
    using Indices = std::vector<std::size_t>;
    struct OwnerSearch {
        std::optional<std::size_t> owner;
        Indices awaiting;
    };

    OwnerSearch findOwner(const std::vector<DetectedFace>& faces, bool recognising, double t);
    std::optional<std::size_t> bestMatch(const Rect& box, double height, const std::vector<DetectedFace>& faces,
                                         const Indices& among) const;
    std::optional<double> trustedMatch(const DetectedFace& face) const;
    void adaptNeutral(const DetectedFace& owner, double elapsed);
    void updateLookAway(const DetectedFace* owner, double t);
    void updateAbsent(const DetectedFace* owner, double t, bool userIsActive);
    void updateOnlooker(const std::vector<const DetectedFace*>& others, bool ownerPresent, double t);

    bool isRecognised(const DetectedFace& face) const;
    bool isStranger(const DetectedFace& face) const;
    bool isBeyondAllowances(const DetectedFace& face) const;
    bool facesScreen(const DetectedFace& face) const;
    double pitchAllowance(double pitchOffset) const;
    void clearOnlooker();
};

}  // namespace corvane
