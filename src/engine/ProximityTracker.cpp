/*
 * Follows one device's signal and decides whether it is near or away. Each step stores the
 * reading, trims the median window and learns the signal quality, then judges by distance or, for
 * a device without regular signals, by hearing alone. The level expected at the desk anchors the
 * distance and drifts towards the median while the device is near and the owner present. Steps
 * must come in time order, because the timers are differences between step times.
 */
#include "engine/ProximityTracker.h"

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

constexpr std::size_t recentCount = 60;
constexpr std::size_t learningCount = 30;

}  // namespace

ProximityTracker::ProximityTracker(const ProximitySettings& s) : settings(s), deskLevel(initialDeskLevel(s)) {}

double ProximityTracker::initialDeskLevel(const ProximitySettings& s) {
    if (s.desk) return s.desk->rssi;
    // The level falls by 25 for each tenfold distance, so 0.6 m gives about -53.5.
    return -25 * std::log10(s.deskDistance) - 59;
}

void ProximityTracker::update(const ProximitySettings& newSettings) {
    // This must run before the settings are replaced, or a changed desk would go unnoticed and
    // keep the old level.
    if (newSettings.desk != settings.desk || newSettings.deskDistance != settings.deskDistance)
        deskLevel = initialDeskLevel(newSettings);
    settings = newSettings;
}

std::optional<SignalQuality> ProximityTracker::signalQuality() const {
    // The learned quality outranks the desk's; otherwise the upgrade in learnQuality would have no
    // effect when a desk is set.
    if (learnedQuality) return learnedQuality;
    if (settings.desk) return settings.desk->quality;
    return std::nullopt;
}

bool ProximityTracker::isDistanceMeasured() const {
    auto quality = signalQuality();
    // An unknown quality counts as measurable, so distances are available while the first samples
    // are still being gathered.
    return !settings.isConnectionOnly && (!quality || *quality == SignalQuality::regular);
}

std::optional<double> ProximityTracker::currentDistance() const {
    std::vector<double> values;
    values.reserve(readings.size());
    for (const auto& r : readings) values.push_back(r.rssi);
    auto m = DeskMeasurement::median(std::move(values));
    if (!m) return std::nullopt;
    // A median 25 dB below deskLevel means ten times the desk distance: 0.6 m becomes 6 m.
    return settings.deskDistance * std::pow(10.0, (deskLevel - *m) / 25);
}

bool ProximityTracker::isSilentAndUnattended(double at) const {
    double limit = settings.regularSilence;
    if (settings.isConnectionOnly) {
        limit = settings.connectionLostSilence;
    } else if (auto quality = signalQuality()) {
        if (*quality == SignalQuality::quiet) limit = settings.quietSilence;
        if (*quality == SignalQuality::connection) limit = settings.connectionLostSilence;
    }
    // A device not yet heard has no moment to count silence from, so it is not silent. The owner's
    // last presence must be just as old, so recent presence holds off the change.
    if (!lastHeard || at - *lastHeard < limit) return false;
    return !ownerLastPresent || at - *ownerLastPresent >= limit;
}

void ProximityTracker::learnQuality(std::optional<double> rssi, double at) {
    SignalSample sample{at, rssi, std::nullopt};
    recent.push_back(sample);
    if (recent.size() > recentCount) recent.erase(recent.begin());

    if (settings.isConnectionOnly) return;

    // A quiet device heard regularly over the last minute is upgraded, even over a quiet desk.
    if (signalQuality() == SignalQuality::quiet && recent.size() == recentCount) {
        auto measured = DeskMeasurement::fromSamples(recent);
        if (measured && measured->quality == SignalQuality::regular) {
            learnedQuality = SignalQuality::regular;
            return;
        }
    }

    if (learnedQuality || settings.desk) return;

    learning.push_back(sample);
    if (learning.size() == learningCount) {
        if (auto measured = DeskMeasurement::fromSamples(learning)) learnedQuality = measured->quality;
        // Cleared even when no quality came out, so the next attempt gathers a full new set.
        learning.clear();
    }
}

ProximityState ProximityTracker::process(std::optional<double> rssi, bool ownerPresent, double at) {
    double elapsed = 0;
    if (lastTime) {
        double gap = at - *lastTime;
        if (gap > settings.gapReset) {
            // Too long without steps to trust anything but what was learned about the device.
            auto keptDeskLevel = deskLevel;
            // Both learned values must be copied out before the assignment below wipes them; the
            // state itself falls back to unknown.
            auto keptQuality = learnedQuality;
            *this = ProximityTracker(settings);
            deskLevel = keptDeskLevel;
            learnedQuality = keptQuality;
        } else {
            elapsed = gap;
        }
    }
    lastTime = at;
    const ProximityState previous = state;

    if (ownerPresent) ownerLastPresent = at;
    if (rssi) {
        readings.push_back({at, *rssi});
        lastHeard = at;
    }
    // A reading exactly as old as the window is dropped. With the defaults, 8 s of silence empties
    // the window and leaves no distance.
    std::erase_if(readings, [&](const Reading& r) { return at - r.time >= settings.medianWindow; });

    learnQuality(rssi, at);

    const bool measured = isDistanceMeasured();
    // Runs before currentDistance, so this step's distance already uses the shifted level. With a
    // median 12 dB off, a 1 s step moves it by 12 × 1/120 = 0.1 dB.
    if (previous == ProximityState::near && ownerPresent && measured) {
        std::vector<double> values;
        for (const auto& r : readings) values.push_back(r.rssi);
        if (auto m = DeskMeasurement::median(std::move(values)))
            deskLevel += (*m - deskLevel) * std::min(1.0, elapsed / settings.deskAdaptationTime);
    }

    bool far = false;
    if (!measured) {
        estimatedDistance.reset();
        farSince.reset();
        if (rssi) {
            if (!closeSince) closeSince = at;
        } else {
            closeSince.reset();
        }
    } else {
        estimatedDistance = currentDistance();
        if (!estimatedDistance) {
            farSince.reset();
            closeSince.reset();
        } else {
            double d = *estimatedDistance;
            if (d > settings.awayDistance) {
                far = true;
                if (!farSince) farSince = at;
            } else {
                farSince.reset();
            }
            // With the defaults, close means under 4.0 × 0.7 = 2.8 m and far means over 4.0 m. In
            // between neither timer runs, which keeps the state from flickering around a single
            // limit.
            if (d < settings.awayDistance * settings.nearShare) {
                if (!closeSince) closeSince = at;
            } else {
                closeSince.reset();
            }
        }
    }

    switch (previous) {
        case ProximityState::unknown:
            // Only a device actually heard close enough starts the tracking; unknown never goes away.
            if (rssi && !far) state = ProximityState::near;
            break;
        case ProximityState::near:
            // farSince keeps running while the owner is present, so the change may come on the
            // first step without the owner.
            if (farSince && at - *farSince >= settings.awayDelay && !ownerPresent)
                state = ProximityState::away;
            else if (isSilentAndUnattended(at))
                state = ProximityState::away;
            break;
        case ProximityState::away: {
            // Without a distance, being heard once is enough to return to near.
            double requiredClose = measured ? settings.nearDelay : 0;
            if (closeSince && at - *closeSince >= requiredClose) state = ProximityState::near;
            break;
        }
    }
    return state;
}

}  // namespace corvane
