#pragma once

namespace corvane {

// The shield engine's tuning values. Angles in degrees, times in seconds of frame time, sizes in
// normalised frame units. Preferences derives them; the defaults here are what it derives from
// default preferences, so an engine can be built without any.
struct ShieldSettings {
    double lookAwayYaw = 45;
    double lookAwayPitchUp = 45;
    double lookAwayPitchDown = 35;
    double lookAwayDelay = 0.4;
    double lookBackMargin = 5;
    double lookBackDelay = 0.2;
    double absentDelay = 1.0;
    double lowConfidenceDelay = 60;
    bool onlookerEnabled = true;
    double onlookerMinRelativeHeight = 0.4;
    double onlookerMaxYaw = 25;
    double onlookerDelay = 0.3;
    int onlookerMinSightings = 3;
    double onlookerClearDelay = 1.0;
    double onlookerDropoutTolerance = 0.5;
    double onlookerEdgeLingerClearDelay = 10;
    double onlookerLingerMinimum = 1.0;
    double edgeMargin = 0.03;
    double trackingMinOverlap = 0.3;
    double trackingMaxSizeChange = 1.5;
    double ownerGracePeriod = 1.0;
    double reacquireMaxDistance = 0.15;
    double reacquireMinHeightRatio = 0.6;
    double neutralAdaptationTime = 30;
    double strangerMatchDistance = 0.6;
    double ownerMatchDistance = 0.55;
    double minimumMatchQuality = 0.3;
    double matchTurnLimit = 15;
    double manualSuppression = 3;
    double gapReset = 1.0;

    bool operator==(const ShieldSettings&) const = default;
};

}  // namespace corvane
