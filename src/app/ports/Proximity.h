#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/BluetoothDevice.h"
#include "engine/Preferences.h"
#include "engine/ProximitySettings.h"

namespace corvane {

// The Bluetooth proximity monitor as the application model uses it: scanning for the settings
// window and following the paired device. Main thread only; the callbacks are set by the model.
class Proximity {
  public:
    enum class ScanReason { debug, settings, following };

    virtual ~Proximity() = default;

    // Nothing happens when the reason is already in the state asked for.
    virtual void startScanning(ScanReason reason) = 0;
    virtual void stopScanning(ScanReason reason) = 0;
    // Following the same device again only hands over new settings.
    virtual void follow(const PairedDevice& device, const ProximitySettings& settings) = 0;
    virtual void unfollow() = 0;
    virtual BluetoothAvailability availability() const = 0;
    // Why the availability is `unsupported` when the system's Bluetooth service is out of reach.
    virtual BluetoothService service() const = 0;
    // The name of the error the service answered with, while service() is `answeredWithError`.
    virtual std::optional<std::string> serviceError() const = 0;

    // Called after the followed device's state changed.
    std::function<void(ProximityState)> onStateChange;
    // Called with an updated copy (same id) of the followed device.
    std::function<void(const PairedDevice&)> onDeviceChanged;
    // Asked once per tick while following; false when unset.
    std::function<bool()> isOwnerPresent;
    // Called after availability(), service() or serviceError() changed.
    std::function<void()> onAvailabilityChange;
};

}  // namespace corvane
