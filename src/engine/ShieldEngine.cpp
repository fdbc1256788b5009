/*
 * Turns a stream of face snapshots into a decision to shield the screen and the reason for it.
 * Each processed frame first settles which face is the owner, by tracking, recognition or
 * position, and which others may be onlookers. Three independent updates then start, stop and
 * check their timers and edit the shared set of active reasons, from which publish picks the one
 * to show. The neutral pose in the calibration drifts with the owner and is the reference for head
 * angles, reacquisition and onlooker size. Frames must arrive in time order, because the timers
 * use their timestamps.
 */
#include "engine/ShieldEngine.h"

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

// Boxes are measured as rectangles: a negative width or height describes the same area.
double widthOf(const Rect& r) { return std::abs(r.width); }
double heightOf(const Rect& r) { return std::abs(r.height); }

double centreDistance(const Rect& r, Point p) { return std::hypot(r.midX() - p.x, r.midY() - p.y); }

// Intersection over union; 0 when the rectangles do not intersect.
double overlap(const Rect& a, const Rect& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // Returning here also keeps empty boxes out of the division below, where the union could be
    // zero.
    if (w <= 0 || h <= 0) return 0;
    const double intersection = w * h;
    // Two 0.2 × 0.2 boxes shifted sideways by 0.1 share 0.02 of a union of 0.06, giving about
    // 0.33.
    return intersection / (widthOf(a) * heightOf(a) + widthOf(b) * heightOf(b) - intersection);
}

// Timers fire once at least their delay has passed.
bool reached(double since, double t, double delay) { return t - since >= delay; }

}  // namespace

ShieldEngine::ShieldEngine(const ShieldSettings& settings, const Calibration& calibration)
    : settings(settings), calibration(calibration) {}

ShieldState ShieldEngine::process(const FaceSnapshot& snapshot, bool userIsActive) {
    const double t = snapshot.timestamp;

    if (lastTimestamp && t - *lastTimestamp > settings.gapReset) {
        // Frames stalled: nothing measured before the gap still describes the scene.
        *this = ShieldEngine(settings, calibration);
    }
    // Taken after the gap check, so it is empty following a reset and no drift is computed across
    // the gap.
    const std::optional<double> previous = lastTimestamp;
    lastTimestamp = t;

    // A new or reset engine does not judge its first frame. The frame's timestamp is already
    // stored, so the next one has a valid elapsed time.
    if (skipNextFrame) {
        skipNextFrame = false;
        return state;
    }

    // suppress() has no clock, so the deadline is set from the first frame processed afterwards:
    // at t = 10 with the default 3 s it becomes 13.
    if (suppressionPending) {
        suppressionPending = false;
        suppressedUntil = t + settings.manualSuppression;
    }

    const auto& faces = snapshot.faces;
    // When the snapshot does not say whether an owner is enrolled, any face carrying a match
    // distance shows that recognition is in use.
    const bool recognising = snapshot.isOwnerEnrolled.value_or(
        std::any_of(faces.begin(), faces.end(), [](const DetectedFace& f) { return f.sfaceMatch.has_value(); }));

    const OwnerSearch search = findOwner(faces, recognising, t);
    // Points into the snapshot's own list, so it must not be kept beyond this call.
    const DetectedFace* owner = search.owner ? &faces[*search.owner] : nullptr;
    isOwnerRecognised = owner && isRecognised(*owner);

    // Faces still waiting for recognition are neither the owner nor onlookers.
    std::vector<const DetectedFace*> others;
    others.reserve(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (i == search.owner) continue;
        if (std::find(search.awaiting.begin(), search.awaiting.end(), i) != search.awaiting.end()) continue;
        others.push_back(&faces[i]);
    }

    // Runs before the updates, so they measure angles and sizes against the pose already shifted
    // by this frame.
    if (owner && previous) adaptNeutral(*owner, t - *previous);

    updateLookAway(owner, t);
    updateAbsent(owner, t, userIsActive);
    updateOnlooker(others, owner != nullptr, t);

    publish();
    return state;
}

ShieldEngine::OwnerSearch ShieldEngine::findOwner(const std::vector<DetectedFace>& faces, bool recognising, double t) {
    Indices candidates;
    candidates.reserve(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        // Strangers are removed before all three stages, so neither tracking nor position can make
        // one the owner. A face without a trusted distance stays a candidate.
        if (!isStranger(faces[i])) candidates.push_back(i);
    }

    // Tracking: the owner's continuation needs no recognition, only not being a stranger.
    if (ownerBox && ownerLastSeen && t - *ownerLastSeen <= settings.ownerGracePeriod) {
        const double h = ownerHeight.value_or(heightOf(*ownerBox));
        if (auto m = bestMatch(*ownerBox, h, faces, candidates)) {
            const double newHeight = heightOf(faces[*m].box);
            ownerBox = faces[*m].box;
            // Averaging damps jumps in the detected size: 0.30 followed by 0.40 is remembered as
            // 0.35, and the next size check compares against that.
            ownerHeight = 0.5 * ownerHeight.value_or(newHeight) + 0.5 * newHeight;
            ownerLastSeen = t;
            return {m, {}};
        }
    }

    // Recognition: the smallest trusted distance, the first among equals.
    std::optional<std::size_t> best;
    double bestDistance = 0;
    for (std::size_t i : candidates) {
        if (!isRecognised(faces[i])) continue;
        // Safe to dereference, because isRecognised holds only when a trusted distance exists.
        const double d = *trustedMatch(faces[i]);
        if (!best || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    if (best) {
        ownerBox = faces[*best].box;
        ownerHeight = heightOf(faces[*best].box);
        ownerLastSeen = t;
        return {best, {}};
    }

    // Positional reacquisition: faces at the owner's usual place and size, nearest first.
    Indices nearby;
    for (std::size_t i : candidates) {
        const Rect& box = faces[i].box;
        // With a calibrated height of 0.3 and the default ratio 0.6, a face must be at least 0.18
        // high, which leaves out people further back.
        if (centreDistance(box, calibration.centre) <= settings.reacquireMaxDistance &&
            heightOf(box) >= settings.reacquireMinHeightRatio * calibration.height) {
            nearby.push_back(i);
        }
    }
    std::stable_sort(nearby.begin(), nearby.end(), [&](std::size_t a, std::size_t b) {
        return centreDistance(faces[a].box, calibration.centre) < centreDistance(faces[b].box, calibration.centre);
    });

    // With recognition set up, a face in the owner's chair is not trusted until it is scored.
    if (recognising) return {std::nullopt, std::move(nearby)};
    if (!nearby.empty()) {
        const std::size_t first = nearby.front();
        ownerBox = faces[first].box;
        ownerHeight = heightOf(faces[first].box);
        ownerLastSeen = t;
        return {first, {}};
    }
    return {};
}

std::optional<std::size_t> ShieldEngine::bestMatch(const Rect& box, double height,
                                                   const std::vector<DetectedFace>& faces, const Indices& among) const {
    auto sizeFits = [&](std::size_t i) {
        const double ratio = heightOf(faces[i].box) / height;
        // With the default 1.5, a remembered height of 0.3 accepts faces from 0.2 to 0.45. A zero
        // height gives no usable ratio, so nothing matches.
        return ratio >= 1 / settings.trackingMaxSizeChange && ratio <= settings.trackingMaxSizeChange;
    };

    std::optional<std::size_t> best;
    double bestOverlap = 0;
    for (std::size_t i : among) {
        if (!sizeFits(i)) continue;
        const double value = overlap(box, faces[i].box);
        if (value > settings.trackingMinOverlap && (!best || value > bestOverlap)) {
            best = i;
            bestOverlap = value;
        }
    }
    if (best) return best;

    // A fast move can leave too little overlap, so the nearest centre less than one box width away
    // is accepted instead.
    const Point centre{box.midX(), box.midY()};
    double bestDistance = 0;
    for (std::size_t i : among) {
        if (!sizeFits(i)) continue;
        const double distance = centreDistance(faces[i].box, centre);
        if (distance < widthOf(box) && (!best || distance < bestDistance)) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

std::optional<double> ShieldEngine::trustedMatch(const DetectedFace& face) const {
    // A missing quality counts as 1. The negated comparison also rejects NaN, which a plain
    // less-than test would let through.
    if (!(face.quality.value_or(1) >= settings.minimumMatchQuality)) return std::nullopt;
    if (!face.sfaceMatch) return std::nullopt;
    const double d = *face.sfaceMatch;
    // At a large head turn a distance is trusted only when it recognises the owner.
    if (face.matchTurn.value_or(0) > settings.matchTurnLimit && d >= settings.ownerMatchDistance) return std::nullopt;
    return d;
}

bool ShieldEngine::isRecognised(const DetectedFace& face) const {
    const auto d = trustedMatch(face);
    return d && *d < settings.ownerMatchDistance;
}

// Distances from 0.55 to 0.6, with the defaults, are neither recognised nor strange. Such a face
// can still be tracked or found by position.
bool ShieldEngine::isStranger(const DetectedFace& face) const {
    const auto d = trustedMatch(face);
    return d && *d > settings.strangerMatchDistance;
}

double ShieldEngine::pitchAllowance(double pitchOffset) const {
    // A positive offset means the head is lower than neutral, and it has its own limit.
    return pitchOffset >= 0 ? settings.lookAwayPitchDown : settings.lookAwayPitchUp;
}

// Together with facesScreen this forms a band with two limits. With the defaults, a yaw offset of
// 42 degrees is not beyond 45, yet not within 40 either, so it neither starts a look-away nor ends
// one.
bool ShieldEngine::isBeyondAllowances(const DetectedFace& face) const {
    const double yawOffset = face.yaw - calibration.yaw;
    const double pitchOffset = face.pitch - calibration.pitch;
    return std::abs(yawOffset) > settings.lookAwayYaw || std::abs(pitchOffset) > pitchAllowance(pitchOffset);
}

// The stricter test, with the look-back margin taken off each allowance.
bool ShieldEngine::facesScreen(const DetectedFace& face) const {
    const double yawOffset = face.yaw - calibration.yaw;
    const double pitchOffset = face.pitch - calibration.pitch;
    return std::abs(yawOffset) <= settings.lookAwayYaw - settings.lookBackMargin &&
           std::abs(pitchOffset) <= pitchAllowance(pitchOffset) - settings.lookBackMargin;
}

void ShieldEngine::adaptNeutral(const DetectedFace& owner, double elapsed) {
    // A zero or negative time switches the drift off and keeps the division below valid.
    if (!(settings.neutralAdaptationTime > 0)) return;
    // Only a pose well inside the allowances may move the reference; otherwise a long look to the
    // side would slowly become the new neutral.
    if (!facesScreen(owner)) return;
    // With the default 30 s, 0.3 s between frames gives r = 0.01, so an offset of 10 degrees
    // shrinks by 0.1.
    const double r = std::min(1.0, elapsed / settings.neutralAdaptationTime);
    calibration.yaw += r * (owner.yaw - calibration.yaw);
    calibration.pitch += r * (owner.pitch - calibration.pitch);
    calibration.centre.x += r * (owner.box.midX() - calibration.centre.x);
    calibration.centre.y += r * (owner.box.midY() - calibration.centre.y);
    calibration.height += r * (heightOf(owner.box) - calibration.height);
}

void ShieldEngine::updateLookAway(const DetectedFace* owner, double t) {
    if (!owner) {
        // An owner who leaves while looking away stays shown as such until the absence outranks it.
        lookAwaySince.reset();
        lookBackSince.reset();
        return;
    }
    if (!active.contains(ShieldReason::lookAway)) {
        if (isBeyondAllowances(*owner)) {
            // Set only at the start of a run; a single frame back within the allowances clears it,
            // so the delay needs an unbroken look-away.
            if (!lookAwaySince) lookAwaySince = t;
            if (reached(*lookAwaySince, t, settings.lookAwayDelay)) {
                active.insert(ShieldReason::lookAway);
                lookAwaySince.reset();
            }
        } else {
            lookAwaySince.reset();
        }
        return;
    }
    // Being merely within the allowances is not enough to look back: each frame outside the
    // stricter limits restarts the delay.
    if (!facesScreen(*owner)) {
        lookBackSince.reset();
        return;
    }
    if (!lookBackSince) lookBackSince = t;
    if (reached(*lookBackSince, t, settings.lookBackDelay)) {
        active.erase(ShieldReason::lookAway);
        lookBackSince.reset();
    }
}

void ShieldEngine::updateAbsent(const DetectedFace* owner, double t, bool userIsActive) {
    if (!owner) {
        if (!absentSince) absentSince = t;
        // Inserting on every later frame is harmless, because active is a set.
        if (reached(*absentSince, t, settings.absentDelay)) active.insert(ShieldReason::absent);

        // Someone works at the computer, yet the camera keeps missing the owner.
        if (userIsActive && active.contains(ShieldReason::absent)) {
            if (!absentWhileUserActiveSince) absentWhileUserActiveSince = t;
            // publish does not touch this flag, so once raised it stays until a gap resets the
            // engine.
            if (reached(*absentWhileUserActiveSince, t, settings.lowConfidenceDelay)) state.shouldPauseDetection = true;
        } else {
            absentWhileUserActiveSince.reset();
        }
        return;
    }
    absentSince.reset();
    absentWhileUserActiveSince.reset();
    // A returning owner who is still turned away keeps the absence shown.
    if (!isBeyondAllowances(*owner)) active.erase(ShieldReason::absent);
}

void ShieldEngine::updateOnlooker(const std::vector<const DetectedFace*>& others, bool ownerPresent, double t) {
    if (!settings.onlookerEnabled) {
        clearOnlooker();
        return;
    }

    const double minHeight = calibration.height * settings.onlookerMinRelativeHeight;
    bool seen = false;
    bool atEdge = false;
    for (const DetectedFace* face : others) {
        // Small faces are taken as too distant and strongly turned ones as not watching. The yaw
        // is relative to the camera, not to the owner's neutral pose.
        if (!(heightOf(face->box) >= minHeight && std::abs(face->yaw) < settings.onlookerMaxYaw)) continue;
        seen = true;
        atEdge = atEdge || face->box.minX() < settings.edgeMargin || face->box.maxX() > 1 - settings.edgeMargin;
    }

    if (!seen) {
        // An onlooker last seen at the frame's edge may still be just outside it, so the reason is
        // held longer, 10 s instead of 1 s by default.
        const double clearDelay = onlookerLingers ? settings.onlookerEdgeLingerClearDelay : settings.onlookerClearDelay;
        if (onlookerLastSeen && reached(*onlookerLastSeen, t, clearDelay)) clearOnlooker();
        return;
    }

    if (onlookerLastSeen && t - *onlookerLastSeen > settings.onlookerDropoutTolerance) {
        // A broken run starts again; an onlooker already shown stays shown.
        onlookerSince.reset();
        onlookerSightings = 0;
        onlookerLingers = false;
    }
    onlookerLastSeen = t;
    onlookerSightings += 1;
    if (!onlookerSince) onlookerSince = t;
    // Judged anew at each sighting, so moving away from the edge or losing the owner brings back
    // the short clear delay.
    onlookerLingers = atEdge && ownerPresent && reached(*onlookerSince, t, settings.onlookerLingerMinimum);
    // Both conditions matter at low frame rates. With the defaults and frames 0.4 s apart, the
    // second sighting meets the 0.3 s delay but not the count of three, so the reason starts at
    // the third, 0.8 s in.
    if (reached(*onlookerSince, t, settings.onlookerDelay) && onlookerSightings >= settings.onlookerMinSightings) {
        active.insert(ShieldReason::onlooker);
    }
}

void ShieldEngine::clearOnlooker() {
    active.erase(ShieldReason::onlooker);
    onlookerSince.reset();
    // Without this, a later sighting would be measured against the old one and isSettled would
    // still see a running clear delay.
    onlookerLastSeen.reset();
    onlookerSightings = 0;
    onlookerLingers = false;
}

void ShieldEngine::publish() {
    std::optional<ShieldReason> shown;
    // The order is the priority; the first active reason wins, and the others stay in the set to
    // show once it ends.
    for (ShieldReason reason : {ShieldReason::onlooker, ShieldReason::absent, ShieldReason::lookAway}) {
        if (active.contains(reason)) {
            shown = reason;
            break;
        }
    }

    bool suppressed = false;
    if (shown) {
        // A request not yet given a deadline already counts, so the shield drops at once instead
        // of on the next frame.
        if (suppressionPending) {
            suppressed = true;
        } else if (suppressedUntil && lastTimestamp) {
            // The comparison is strict: with a deadline of 13, the frame at 13 may shield again.
            suppressed = *suppressedUntil > *lastTimestamp;
        }
    }
    state.isShielded = shown && !suppressed;
    state.reason = state.isShielded ? shown : std::nullopt;
}

void ShieldEngine::suppress() {
    suppressionPending = true;
    // An onlooker must be sighted anew once the screen has been shown.
    clearOnlooker();
    // Look-away and absence remain active, so the shield can return for them when the suppression
    // ends.
    publish();
}

bool ShieldEngine::isSettled() const {
    // Only the timer that could flip the present state counts: looking back while the reason is
    // active, looking away while it is not.
    const bool lookAwaySettled = active.contains(ShieldReason::lookAway) ? !lookBackSince : !lookAwaySince;
    const bool absentSettled = active.contains(ShieldReason::absent) || !absentSince;
    // Exact equality works because both times are copied from the same frame's timestamp. An
    // active onlooker missing from the latest frame has a clear delay running, so it is not
    // settled.
    const bool onlookerSettled =
        active.contains(ShieldReason::onlooker) ? onlookerLastSeen == lastTimestamp : !onlookerLastSeen;
    const bool suppressionSettled =
        !suppressionPending && (!suppressedUntil || !lastTimestamp || *suppressedUntil <= *lastTimestamp);
    return lookAwaySettled && absentSettled && onlookerSettled && suppressionSettled;
}

}  // namespace corvane
