#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/DeviceCategory.h"
#include "engine/RawValue.h"

namespace corvane {

// One device heard in one tick.
struct BluetoothDevice {
    enum class Kind { lowEnergy, classic };

    std::string id;  // radio identifier: "le:<UUID>" or "classic:<address>"
    std::optional<std::string> name;
    Kind kind = Kind::lowEnergy;
    std::optional<std::uint16_t> companyID;
    std::vector<std::string> serviceUUIDs;  // sorted ascending
    std::optional<std::uint8_t> appleType;
    std::optional<std::string> beacon;
    std::optional<std::uint32_t> classMajor;
    std::optional<std::uint32_t> classMinor;
    bool isPaired = false;
    bool isConnected = false;
    std::optional<double> rssi;  // dBm

    // English text; views translate the fixed parts ("Unnamed device", "%1 device").
    std::string displayName() const;
    std::optional<std::string> manufacturer() const;
    DeviceCategory category() const;

    bool operator==(const BluetoothDevice&) const = default;
};

// Display texts, also written into signal recordings.
std::string_view rawValue(BluetoothDevice::Kind kind);
template <>
std::optional<BluetoothDevice::Kind> fromRawValue<BluetoothDevice::Kind>(std::string_view text);

enum class BluetoothAvailability { unknown, on, off, denied, unsupported };

// Whether the system's Bluetooth service can be reached at all; when it cannot, the availability
// is `unsupported` and this says why.
// `notAnswering`: it runs, but its calls time out. `answeredWithError`: it answered the listing of
// its adapters with an error, so whether there is one is not known.
enum class BluetoothService { running, noSystemBus, notRunning, notAnswering, answeredWithError };

// One second of the LE scanner's work.
struct BluetoothTick {
    double time = 0;  // s of system uptime
    BluetoothAvailability availability = BluetoothAvailability::unknown;
    std::vector<BluetoothDevice> devices;
    BluetoothService service = BluetoothService::running;
    // Why the radio refused to scan, while it does (it is asked again, less and less often).
    std::optional<std::string> scanError;
    // Why the signal of the connection to the linked device cannot be read, while it cannot; the
    // device is then listened for among the advertisements.
    std::optional<std::string> signalError;
    // The linked device's radio identifier when the system has paired or bonded with it.
    std::optional<std::string> bondedLink;
    // The name of the error the Bluetooth service answered with, while `service` is `answeredWithError`.
    std::optional<std::string> serviceError;

    bool operator==(const BluetoothTick&) const = default;
};

// Company name for a Bluetooth company identifier; "Company 0x%04X" when unlisted.
std::string manufacturerName(std::uint16_t companyID);

}  // namespace corvane
