/*
 * Turns preferences, paired devices and proximity readings into the texts of the settings window,
 * and converts delays to and from slider positions. The functions keep no state: ages are measured
 * against the time carried in the ProximityView, not a clock, so one view gives consistent texts.
 * Where a text is optional, nullopt means there is nothing to say, and the caller leaves the line
 * out or falls back to another. A paired device's line is put together this way from its signal
 * quality, its whereabouts and when it was last heard.
 */
#include "settings/SettingsTexts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QCoreApplication>
#include <QLocale>
#include <QUrl>

namespace corvane::settings {

namespace {

// These are free functions without a class's own tr(), so each call names its translation context,
// which has to match the one in the translation files.
QString tr(const char* context, const char* text) { return QCoreApplication::translate(context, text); }

bool isClassic(const PairedDevice& device) { return device.radioID.starts_with("classic:"); }

}  // namespace

QString bundleVersion(std::string_view shortVersion, std::string_view build) {
    auto part = [](std::string_view text) {
        return text.empty() ? QStringLiteral("?") : QString::fromUtf8(text.data(), qsizetype(text.size()));
    };
    // An empty part shows as a question mark: "1.2" without a build gives "1.2 (?)".
    return part(shortVersion) + QStringLiteral(" (") + part(build) + QStringLiteral(")");
}

QString versionSubtitle(const QString& version) { return tr("MainSettings", "Version %1.").arg(version); }

QString onSubtitle(Preferences::DetectionMode mode) {
    switch (mode) {
    case Preferences::DetectionMode::camera:
        return tr("MainSettings", "Blurs your screens when you look away, leave, or someone else looks.");
    case Preferences::DetectionMode::bluetooth:
        return tr("MainSettings", "Blurs and locks your screens when your phone or watch moves away.");
    case Preferences::DetectionMode::cameraAndBluetooth:
        return tr("MainSettings",
                  "Blurs your screens when you look away, leave, someone else looks, or your phone or watch moves "
                  "away.");
    }
    // Reached only by a value outside the enumeration. Without a default case the compiler can
    // warn when a new mode has no text.
    return {};
}

QString percentText(double dimming) {
    // Rounded, not cut off, because 0.29 * 100 comes out just below 29 in floating point.
    return tr("MainSettings", "%1 %").arg(static_cast<long long>(std::round(dimming * 100)));
}

QString degreesText(double degrees) {
    return QString::number(static_cast<long long>(std::trunc(degrees))) + QStringLiteral("°");
}

QString lockDelayText(double seconds) {
    const long long s = static_cast<long long>(std::trunc(seconds));
    if (s < 60) return tr("SensitivitySettings", "%1 s").arg(s);
    // Whole minutes drop the seconds: 120 gives "2 min", while 75 gives "1 min 15 s" below.
    if (s % 60 == 0) return tr("SensitivitySettings", "%1 min").arg(s / 60);
    return tr("SensitivitySettings", "%1 min %2 s").arg(s / 60).arg(s % 60);
}

QString reachText(double reach) {
    return tr("SensitivitySettings", "%1 × your distance").arg(QLocale().toString(reach, 'f', 1));
}

QString delayText(double seconds) {
    // One decimal is enough for the delays of the slider, which are whole tenths. QLocale supplies
    // the user's decimal separator.
    return tr("SensitivitySettings", "%1 s").arg(QLocale().toString(seconds, 'f', 1));
}

namespace {
constexpr double minDelay = 0.1;
constexpr double maxDelay = 10;
}  // namespace

double delayPosition(double seconds) {
    // Written as a negation so that NaN also ends up at 0, along with everything up to the
    // minimum.
    if (!(seconds > minDelay)) return 0;
    // The range spans a factor of 100, so equal distances on the slider multiply the delay
    // equally: 1 s gives log 10 / log 100 = 0.5. Delays above the maximum stay at 1.
    return std::log(std::min(seconds, maxDelay) / minDelay) / std::log(maxDelay / minDelay);
}

// Undoes delayPosition() and then snaps to a ladder, so many positions share one delay. Position
// 0.2 gives a raw 0.25 s and becomes 0.3; 0.75 gives 3.16 and becomes 3.0; 0.9 gives 6.3 and
// becomes 6.
double delayFromPosition(double position) {
    const double raw = minDelay * std::pow(maxDelay / minDelay, position);
    const double step = raw < 1 ? 0.1 : raw < 5 ? 0.5 : 1.0;
    // Whole tenths, so the ladder's values compare equal to the stored defaults.
    const double value = std::round(std::round(raw / step) * step * 10) / 10;
    // Positions outside 0 to 1 still give a delay within the limits.
    return std::clamp(value, minDelay, maxDelay);
}

std::optional<QString> distanceNote(const std::optional<PairedDevice>& device) {
    if (!device) return std::nullopt;
    // Tested first, so a classic device gets this note whatever its desk reading says.
    if (isClassic(*device))
        return tr("BluetoothSection",
                  "It locks when your device goes out of Bluetooth range: its distance cannot be measured.");
    if (device->desk && device->desk->quality == SignalQuality::quiet)
        return tr("BluetoothSection", "Not available for quiet devices: they only notice that you left.");
    return std::nullopt;
}

// The most explicit source wins: the stored category, then a guess from the name, then the
// advertised services. If none of them helps, the category stays other.
std::string pairedDeviceSymbol(const PairedDevice& device) {
    DeviceCategory category = DeviceCategory::other;
    if (device.category) {
        category = *device.category;
    } else if (auto named = categoryFromName(device.name)) {
        category = *named;
    } else {
        const auto& services = device.signature.serviceUUIDs;
        if (std::find(services.begin(), services.end(), "180D") != services.end()) category = DeviceCategory::band;
    }
    return std::string(symbol(category));
}

QString abbreviatedDuration(double seconds) {
    // A negative duration counts as zero.
    const long long total = static_cast<long long>(std::trunc(std::max(seconds, 0.0)));
    const long long hours = total / 3600, minutes = total % 3600 / 60, rest = total % 60;
    QStringList parts;
    if (hours) parts << tr("Duration", "%1 hr").arg(hours);
    if (minutes) parts << tr("Duration", "%1 min").arg(minutes);
    // Zero parts are left out, so 3600 gives "1 hr" and 3725 gives "1 hr 2 min 5 s". The seconds
    // return when nothing else is there, so the text is never empty.
    if (rest || parts.isEmpty()) parts << tr("Duration", "%1 s").arg(rest);
    return parts.join(QLatin1Char(' '));
}

QString heardText(const PairedDevice& device, const ProximityView& proximity) {
    auto heard = proximity.lastHeard.find(device.radioID);
    if (heard == proximity.lastHeard.end()) return tr("BluetoothSection", "not heard yet");
    const double elapsed = proximity.now - heard->second;
    // Below 5 seconds the age is not worth a number; an age of 62 reads "last heard 1 min 2 s
    // ago".
    if (elapsed >= 5) return tr("BluetoothSection", "last heard %1 ago").arg(abbreviatedDuration(elapsed));
    return tr("BluetoothSection", "heard now");
}

std::optional<QString> whereText(const PairedDevice& device, const ProximityView& proximity) {
    // The state and the distance in the view belong to the followed device alone, so other devices
    // get no answer and the caller uses heardText().
    if (!proximity.followedDeviceID || *proximity.followedDeviceID != device.id) return std::nullopt;
    if (isClassic(device)) {
        switch (proximity.deviceState) {
        case ProximityState::unknown: return tr("BluetoothSection", "not connected yet");
        case ProximityState::near: return tr("BluetoothSection", "connected");
        case ProximityState::away: return tr("BluetoothSection", "out of range");
        }
    }
    switch (proximity.deviceState) {
    case ProximityState::unknown: return tr("BluetoothSection", "not heard nearby yet");
    case ProximityState::near:
        // A missing estimate counts as close, since the state already says near. With an estimate,
        // 1.4 is close and 1.5 is nearby.
        if (!proximity.estimatedDistance || *proximity.estimatedDistance < 1.5) return tr("BluetoothSection", "close");
        return tr("BluetoothSection", "nearby");
    case ProximityState::away: return tr("BluetoothSection", "away");
    }
    return std::nullopt;
}

QString pairedDeviceSubtitle(const PairedDevice& device, const ProximityView& proximity) {
    QStringList parts;
    if (!isClassic(device)) {
        // No desk reading yet means the device is still being learned; with one, only a quiet
        // signal is worth a mention.
        if (!device.desk)
            parts << tr("BluetoothSection", "getting to know it");
        else if (device.desk->quality == SignalQuality::quiet)
            parts << tr("BluetoothSection", "quiet device");
    }
    parts << whereText(device, proximity).value_or(heardText(device, proximity));
    QString line = parts.join(QStringLiteral(" · "));
    // Capitalised after joining, because which part comes first depends on the device. One without
    // a desk reading might read "Getting to know it · away".
    if (!line.isEmpty()) line[0] = line[0].toUpper();
    return line;
}

// Works in passes: drop what is nameless or stale, merge the two radios of one device, then,
// unless showAll is set, keep the strong signals, strongest first.
std::vector<BluetoothDevice> addDeviceCandidates(const ProximityView& proximity, bool showAll) {
    std::vector<BluetoothDevice> heard;
    for (const auto& device : proximity.devices) {
        // A device without a name can still be listed if it is a beacon.
        if (!device.name && !device.beacon) continue;
        auto last = proximity.lastHeard.find(device.id);
        if (last == proximity.lastHeard.end() || proximity.now - last->second > heardRecently) continue;
        heard.push_back(device);
    }
    // One device can turn up both as low energy and as classic, with only the name to link them.
    // The names are collected first so that the result does not depend on the order of the list.
    std::set<std::string> leNames, connectedClassicNames;
    for (const auto& device : heard) {
        if (device.kind == BluetoothDevice::Kind::lowEnergy) leNames.insert(device.displayName());
        else if (device.isConnected) connectedClassicNames.insert(device.displayName());
    }
    std::vector<BluetoothDevice> merged;
    for (const auto& device : heard) {
        // A connected classic entry wins over low energy entries of the same name; an unconnected
        // one gives way to them. Entries of the same kind that share a name are not merged for it.
        const bool keep = device.kind == BluetoothDevice::Kind::classic
                              ? device.isConnected || !leNames.contains(device.displayName())
                              : !connectedClassicNames.contains(device.displayName());
        if (keep) merged.push_back(device);
    }
    if (showAll) return merged;
    // Removing entries without a signal strength has to come before the sort, which dereferences
    // rssi.
    std::erase_if(merged, [](const BluetoothDevice& d) { return !d.rssi || *d.rssi < nearSignal; });
    // Equal strengths keep their order from the view, so those rows do not swap places for no
    // reason.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const BluetoothDevice& a, const BluetoothDevice& b) { return *a.rssi > *b.rssi; });
    return merged;
}

QString addDeviceExplanation(bool showAll, const std::optional<std::string>& replacing) {
    QString text = showAll ? tr("AddDeviceSheet", "Devices heard nearby, by name.")
                           : tr("AddDeviceSheet",
                                "Hold it right next to your computer. It appears here once its signal is strong. "
                                "Some fitness bands are quiet and take up to half a minute.");
    if (replacing)
        text += QLatin1Char(' ') + tr("AddDeviceSheet", "Adding one replaces %1.").arg(QString::fromStdString(*replacing));
    return text;
}

QString categoryTitle(DeviceCategory category) {
    const auto text = title(category);
    // The title itself is the translation key. The std::string supplies the terminating null and
    // lives until the call returns.
    return QCoreApplication::translate("DeviceCategory", std::string(text).c_str());
}

QString linkText(const QString& address) {
    const QUrl url(address);
    const QString host = url.host(QUrl::FullyEncoded);
    // Only the host is shown, without scheme or path. An address in which no host is found is
    // shown as it is.
    return host.isEmpty() ? address : host;
}

}  // namespace corvane::settings
