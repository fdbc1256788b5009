/*
 * Holds the scan reasons and followed device last requested, and lets a test play the monitor by
 * changing radio or service state or reporting proximity. State is stored before the callback
 * runs, so a handler that queries back sees the new values.
 */
#pragma once

#include <optional>
#include <set>
#include <string>

#include "app/ports/Proximity.h"

namespace corvane {

// Records what the model asks of the proximity monitor; the test reports device states.
class FakeProximity final : public Proximity {
  public:
    // A set, so starting twice for one reason needs just one stop.
    void startScanning(ScanReason reason) override { scanReasons.insert(reason); }
    void stopScanning(ScanReason reason) override { scanReasons.erase(reason); }
    void follow(const PairedDevice& device, const ProximitySettings& with) override {
        followed = device;
        settings = with;
        ++followCalls;
    }
    void unfollow() override {
        // followCalls is kept, so it counts follows across unfollows.
        followed.reset();
        settings.reset();
    }
    BluetoothAvailability availability() const override { return available; }
    BluetoothService service() const override { return serviceState; }
    std::optional<std::string> serviceError() const override { return serviceErrorName; }

    void setAvailability(BluetoothAvailability value) {
        available = value;
        if (onAvailabilityChange) onAvailabilityChange();
    }
    void setService(BluetoothService value, std::optional<std::string> error = std::nullopt) {
        serviceState = value;
        // Leaving out the error clears the previous one.
        serviceErrorName = std::move(error);
        // Service changes are announced through the availability callback as well.
        if (onAvailabilityChange) onAvailabilityChange();
    }
    void report(ProximityState state) {
        // The state is passed on but not stored.
        if (onStateChange) onStateChange(state);
    }

    std::set<ScanReason> scanReasons;
    std::optional<PairedDevice> followed;
    std::optional<ProximitySettings> settings;
    int followCalls = 0;
    BluetoothAvailability available = BluetoothAvailability::on;
    BluetoothService serviceState = BluetoothService::running;
    std::optional<std::string> serviceErrorName;
};

}  // namespace corvane
