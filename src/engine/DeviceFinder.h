#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/DeviceSignature.h"

namespace corvane {

// One device heard in one tick, reduced to what re-finding needs.
struct DeviceSighting {
    std::string radioID;
    DeviceSignature signature;
    double rssi = 0;  // dBm

    bool operator==(const DeviceSighting&) const = default;
};

// Re-finds the followed device when its radio identifier changes: after the followed identifier has
// been silent long enough, adopts the one look-alike that appeared since and is heard close by.
struct DeviceFinder {
    std::string radioID;
    DeviceSignature signature;
    std::optional<double> started;
    std::optional<double> lastHeard;
    std::map<std::string, double> lookAlikes;  // radio identifier → first seen
    // The system bonded with the followed device and resolves its private addresses itself: its
    // identifier never changes, so anything that looks like it is another device.
    bool bonded = false;

    DeviceFinder(std::string radioID, DeviceSignature signature)
        : radioID(std::move(radioID)), signature(std::move(signature)) {}

    // One tick; returns the new radio identifier when one is adopted.
    std::optional<std::string> process(const std::vector<DeviceSighting>& sightings, double now);

    static constexpr double silenceBeforeAdopting = 20;  // s
    static constexpr double weakestAdoptedRssi = -70;    // dBm

    bool operator==(const DeviceFinder&) const = default;

  private:
    bool isLookAlike(const DeviceSignature& other) const;
};

}  // namespace corvane
