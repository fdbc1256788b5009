#include "engine/DeviceFinder.h"

#include <algorithm>

namespace corvane {

bool DeviceFinder::isLookAlike(const DeviceSignature& other) const {
    // A beacon identity is specific enough on its own.
    if (signature.beacon) return other.beacon == signature.beacon;
    if (!other.name || other.name != signature.name) return false;
    if (signature.companyID && other.companyID && signature.companyID != other.companyID) return false;
    if (!signature.serviceUUIDs.empty() && !other.serviceUUIDs.empty() && signature.serviceUUIDs != other.serviceUUIDs)
        return false;
    return true;
}

std::optional<std::string> DeviceFinder::process(const std::vector<DeviceSighting>& sightings, double now) {
    if (!started) started = now;
    // Classic devices keep their address.
    if (radioID.starts_with("classic:")) return std::nullopt;
    if (!signature.name && !signature.beacon) return std::nullopt;

    bool followedHeard = false;
    for (const auto& s : sightings) {
        if (s.radioID == radioID) {
            followedHeard = true;
            continue;
        }
        if (isLookAlike(s.signature)) lookAlikes.try_emplace(s.radioID, now);
    }
    if (followedHeard) lastHeard = now;
    if (followedHeard || bonded) return std::nullopt;

    double silentSince = lastHeard.value_or(*started);
    if (now - silentSince < silenceBeforeAdopting) return std::nullopt;

    // Only look-alikes that appeared no earlier than the tick the followed device was last heard in:
    // a phone that changes its address within a second is heard at both in that tick, while one seen
    // alongside the followed device in an earlier tick is another device. Two or more candidates are
    // no decision.
    const std::string* candidate = nullptr;
    for (const auto& [id, firstSeen] : lookAlikes) {
        if (lastHeard && firstSeen < *lastHeard) continue;
        if (candidate) return std::nullopt;
        candidate = &id;
    }
    if (!candidate) return std::nullopt;

    auto sighting = std::find_if(sightings.begin(), sightings.end(),
                                 [&](const DeviceSighting& s) { return s.radioID == *candidate; });
    if (sighting == sightings.end() || sighting->rssi < weakestAdoptedRssi) return std::nullopt;

    std::string adopted = *candidate;
    radioID = adopted;
    lastHeard = now;
    lookAlikes.erase(adopted);
    return adopted;
}

}  // namespace corvane
