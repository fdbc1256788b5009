#pragma once

#include <optional>
#include <vector>

#include "engine/DeskMeasurement.h"
#include "engine/ProximitySettings.h"
#include "engine/SignalSample.h"

namespace corvane {

// Turns the followed device's RSSI, one step per Bluetooth tick, into a distance and a near/away
// state. Learns the desk level and the signal quality on the way for its owner to store.
struct ProximityTracker {
    struct Reading {
        double time = 0;  // s
        double rssi = 0;  // dBm
        bool operator==(const Reading&) const = default;
    };

    ProximitySettings settings;
    ProximityState state = ProximityState::unknown;
    std::optional<double> estimatedDistance;  // m; absent when no distance is measured
    double deskLevel = 0;                     // dBm expected at deskDistance
    std::optional<SignalQuality> learnedQuality;
    std::vector<SignalSample> learning;  // gathered to learn a first quality, at most 30
    std::vector<SignalSample> recent;    // the last 60 samples
    std::vector<Reading> readings;       // the median window
    std::optional<double> lastTime;
    std::optional<double> lastHeard;
    std::optional<double> ownerLastPresent;
    std::optional<double> farSince;
    std::optional<double> closeSince;

    explicit ProximityTracker(const ProximitySettings& settings);

    // New settings for the same device; the adapted desk level stays unless the desk changed.
    void update(const ProximitySettings& newSettings);
    // One step: `rssi` absent when the device was not heard; times must not decrease.
    ProximityState process(std::optional<double> rssi, bool ownerPresent, double at);

    // The desk level the settings start from: the measured desk RSSI, else the path-loss model
    // (−59 dBm at 1 m, exponent 2.5) at deskDistance.
    static double initialDeskLevel(const ProximitySettings& settings);

    bool operator==(const ProximityTracker&) const = default;

  private:
    std::optional<SignalQuality> signalQuality() const;
    bool isDistanceMeasured() const;
    void learnQuality(std::optional<double> rssi, double at);
    std::optional<double> currentDistance() const;
    bool isSilentAndUnattended(double at) const;
};

}  // namespace corvane
