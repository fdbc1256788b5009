#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "app/ports/Proximity.h"
#include "bluetooth/ProximityMonitor.h"
#include "engine/BluetoothDevice.h"

// What the Bluetooth debug panel shows, as texts, apart from the widgets that show them. Fixed
// English texts, not translated.
namespace corvane::bluetoothdebug {

inline constexpr double freshSeconds = 3;
inline constexpr double staleOpacity = 0.4;

// The availability problem while something scans, or why the radio refuses to scan or cannot read
// the followed device's signal; none otherwise.
std::optional<QString> problem(const std::set<Proximity::ScanReason>& reasons, BluetoothAvailability availability,
                               BluetoothService service = BluetoothService::running,
                               const std::optional<std::string>& scanError = std::nullopt,
                               const std::optional<std::string>& signalError = std::nullopt,
                               const std::optional<std::string>& serviceError = std::nullopt);

// The devices after the names-only filter; the selected one always stays.
std::vector<BluetoothDevice> visibleDevices(const std::vector<BluetoothDevice>& devices, bool namedOnly,
                                            const std::optional<std::string>& selection);

struct DeviceRow {
    std::string id;
    QString name;
    QString details;
    QString signal;
    QString age;
    bool dimmed = false;
    bool operator==(const DeviceRow&) const = default;
};
// `lastHeard`: seconds since the device was last heard, absent when never.
DeviceRow deviceRow(const BluetoothDevice& device, std::optional<double> lastHeard);
QString details(const BluetoothDevice& device);

struct Section {
    QString title;
    std::vector<DeviceRow> rows;
};
// "My Devices" (paired or connected), then "Nearby Devices"; an empty section is left out.
std::vector<Section> sections(const ProximityMonitor& monitor, bool namedOnly,
                              const std::optional<std::string>& selection);

QString followingText(const ProximityMonitor& monitor);

}  // namespace corvane::bluetoothdebug
