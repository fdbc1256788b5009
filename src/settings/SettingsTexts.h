#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "engine/BluetoothDevice.h"
#include "engine/Preferences.h"
#include "engine/ProximitySettings.h"

// What the settings pages show, as pure functions of what they read, so the texts and tables are
// checked without pixels.
namespace corvane::settings {

// "1.4 (27)"; a missing part reads "?".
QString bundleVersion(std::string_view shortVersion, std::string_view build);
// "Version 1.4 (27)."
QString versionSubtitle(const QString& version);
QString onSubtitle(Preferences::DetectionMode mode);
// The dimming as whole per cent: "35 %".
QString percentText(double dimming);

// Sensitivity page.
QString degreesText(double degrees);
QString lockDelayText(double seconds);
QString reachText(double reach);
QString delayText(double seconds);
// The delay slider's logarithmic scale over 0.1 ... 10 s.
double delayPosition(double seconds);
double delayFromPosition(double position);

// What the Bluetooth views read of the proximity monitor.
struct ProximityView {
    std::optional<Uuid> followedDeviceID;
    ProximityState deviceState = ProximityState::unknown;
    std::optional<double> estimatedDistance;   // metres
    std::map<std::string, double> lastHeard;   // radio identifier → uptime seconds
    double now = 0;                            // uptime seconds of the last tick
    std::vector<BluetoothDevice> devices;
    BluetoothAvailability availability = BluetoothAvailability::unknown;
};

// Why the lock distance cannot be set, if it cannot.
std::optional<QString> distanceNote(const std::optional<PairedDevice>& device);
std::string pairedDeviceSymbol(const PairedDevice& device);
QString heardText(const PairedDevice& device, const ProximityView& proximity);
std::optional<QString> whereText(const PairedDevice& device, const ProximityView& proximity);
QString pairedDeviceSubtitle(const PairedDevice& device, const ProximityView& proximity);
// "2 hr 3 min 4 s": every unit that is not zero, hours the largest.
QString abbreviatedDuration(double seconds);

// The add-device sheet.
inline constexpr double nearSignal = -55;   // dBm
inline constexpr double heardRecently = 15;  // s
std::vector<BluetoothDevice> addDeviceCandidates(const ProximityView& proximity, bool showAll);
QString addDeviceExplanation(bool showAll, const std::optional<std::string>& replacing);
QString categoryTitle(DeviceCategory category);

// The acknowledgements page: the text of a link is the address's host, or the whole address.
QString linkText(const QString& address);

}  // namespace corvane::settings
