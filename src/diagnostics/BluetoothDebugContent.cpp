/*
 * Turns the state of a ProximityMonitor and its devices into ready-made strings and rows for a
 * debug panel. sections filters the devices, sorts them into two groups and has deviceRow format
 * each one, with details supplying the second line of text. problem and followingText stand apart
 * and each build a single text. Nothing is kept between calls, so the caller has to ask again
 * after a change.
 */
#include "diagnostics/BluetoothDebugContent.h"

#include <cmath>

#include <QDateTime>
#include <QLocale>
#include <QStringList>

namespace corvane::bluetoothdebug {

namespace {

// The short form of a radio identifier: the first 8 characters of what follows its kind, so a
// Classic address written with colons ("classic:A4:C3:F0:85:AC:E5") keeps its first three bytes.
QString shortIdentifier(const std::string& id) {
    const QString text = QString::fromStdString(id);
    // Only the first colon splits, so those inside an address stay. Without a colon the identifier
    // itself is cut to 8 characters.
    const qsizetype kind = text.indexOf(u':');
    return (kind < 0 ? text : text.mid(kind + 1)).left(8);
}

const char* stateName(ProximityState state) {
    switch (state) {
    case ProximityState::unknown: return "unknown";
    case ProximityState::near: return "near";
    case ProximityState::away: return "away";
    }
    return "unknown";
}

}  // namespace

std::optional<QString> problem(const std::set<Proximity::ScanReason>& reasons, BluetoothAvailability availability,
                               BluetoothService service, const std::optional<std::string>& scanError,
                               const std::optional<std::string>& signalError,
                               const std::optional<std::string>& serviceError) {
    // Without a scan reason each problem stays hidden, even Bluetooth being off or an error still
    // held in scanError.
    if (reasons.empty()) return std::nullopt;
    switch (availability) {
    case BluetoothAvailability::unknown: break;
    case BluetoothAvailability::on: {
        // Both errors can be present at once; each gets its own line, the scan error first. With
        // neither, the result is nullopt.
        QStringList lines;
        if (scanError) lines << QStringLiteral("Could not start scanning: ") + QString::fromStdString(*scanError);
        if (signalError)
            lines << QStringLiteral("Could not read the connection's signal: ") + QString::fromStdString(*signalError);
        if (!lines.isEmpty()) return lines.join(u'\n');
        break;
    }
    case BluetoothAvailability::off: return QStringLiteral("Bluetooth is off.");
    case BluetoothAvailability::denied:
        return QStringLiteral(
            "Corvane is not allowed to use Bluetooth (the desktop’s settings → Privacy & Security → Bluetooth).");
    case BluetoothAvailability::unsupported:
        // Here the state of the service picks the text. If the service is running, what remains is
        // an adapter problem, reported as missing Bluetooth LE.
        switch (service) {
        case BluetoothService::noSystemBus: return QStringLiteral("There is no system bus to reach Bluetooth through.");
        case BluetoothService::notRunning: return QStringLiteral("The Bluetooth service (bluetoothd) is not running.");
        case BluetoothService::notAnswering:
            return QStringLiteral("The Bluetooth service (bluetoothd) is not answering.");
        case BluetoothService::answeredWithError:
            // The error text is optional even in this state, so the sentence without it follows as
            // the fallback.
            if (serviceError)
                return QStringLiteral("The Bluetooth service (bluetoothd) answered with an error (%1).")
                    .arg(QString::fromStdString(*serviceError));
            return QStringLiteral("The Bluetooth service (bluetoothd) answered with an error.");
        case BluetoothService::running: return QStringLiteral("This computer has no Bluetooth LE.");
        }
        break;
    }
    return std::nullopt;
}

std::vector<BluetoothDevice> visibleDevices(const std::vector<BluetoothDevice>& devices, bool namedOnly,
                                            const std::optional<std::string>& selection) {
    if (!namedOnly) return devices;
    std::vector<BluetoothDevice> visible;
    for (const BluetoothDevice& device : devices) {
        // Comparing the id with an empty optional is false, so with no selection only named
        // devices and beacons pass. The order of the input is kept.
        if (device.name || device.beacon || device.id == selection) visible.push_back(device);
    }
    return visible;
}

QString details(const BluetoothDevice& device) {
    // The parts keep a fixed order, for example "Bluetooth LE · paired · connected · 1a2b3c4d".
    QStringList parts{device.kind == BluetoothDevice::Kind::classic ? QStringLiteral("Bluetooth Classic")
                                                                     : QStringLiteral("Bluetooth LE")};
    if (device.isPaired) parts << QStringLiteral("paired");
    if (device.isConnected) parts << QStringLiteral("connected");
    parts << shortIdentifier(device.id);
    return parts.join(QStringLiteral(" · "));
}

DeviceRow deviceRow(const BluetoothDevice& device, std::optional<double> lastHeard) {
    DeviceRow row;
    row.id = device.id;
    row.name = QString::fromStdString(device.displayName());
    row.details = details(device);
    row.signal = device.rssi ? QString::asprintf("%.0f dBm", *device.rssi) : QStringLiteral("–");
    // Never heard comes first, then too old, then a distance from the signal. At −84 dBm the
    // distance is 10^((−59 + 84) / 25) = 10.0 m. A device heard exactly 3 seconds ago still counts
    // as fresh, and a fresh one without a signal strength leaves the age empty.
    if (!lastHeard) {
        row.age = QStringLiteral("not heard");
    } else if (*lastHeard > freshSeconds) {
        row.age = QString::asprintf("%.0f s ago", *lastHeard);
    } else if (device.rssi) {
        // The fixed model: −59 dBm at 1 m, ten times as far for every 25 dB less.
        row.age = QString::asprintf("≈ %.1f m", std::pow(10.0, (-59.0 - *device.rssi) / 25.0));
    }
    // This matches the first two branches above, so a dimmed row never shows a distance.
    row.dimmed = !lastHeard || *lastHeard > freshSeconds;
    return row;
}

std::vector<Section> sections(const ProximityMonitor& monitor, bool namedOnly,
                              const std::optional<std::string>& selection) {
    Section mine{QStringLiteral("My Devices"), {}};
    Section nearby{QStringLiteral("Nearby Devices"), {}};
    for (const BluetoothDevice& device : visibleDevices(monitor.devices(), namedOnly, selection)) {
        // Stays empty for a device missing from the monitor's map, which deviceRow shows as "not
        // heard". Otherwise it is an age: now 100 and heard at 98.5 give 1.5 seconds.
        std::optional<double> lastHeard;
        if (auto heard = monitor.lastHeard().find(device.id); heard != monitor.lastHeard().end())
            lastHeard = monitor.now() - heard->second;
        (device.isPaired || device.isConnected ? mine : nearby).rows.push_back(deviceRow(device, lastHeard));
    }
    std::vector<Section> result;
    if (!mine.rows.empty()) result.push_back(std::move(mine));
    if (!nearby.rows.empty()) result.push_back(std::move(nearby));
    return result;
}

QString followingText(const ProximityMonitor& monitor) {
    // This return also leaves out the last move and the LE connections, which are shown only while
    // a device is followed.
    if (!monitor.followedDeviceID()) return QStringLiteral("Not following a device.");
    QString text = QStringLiteral("Following: ") + QLatin1String(stateName(monitor.deviceState()));
    if (auto distance = monitor.estimatedDistance()) text += QString::asprintf(", about %.1f m", *distance);
    if (const auto& move = monitor.lastMove()) {
        // Qt counts these milliseconds from 1970 and shows local time, so move->at has to be
        // wall-clock time.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(move->at.time_since_epoch()).count();
        text += QStringLiteral("\nMoved ") + QString::fromStdString(move->name) +
                QStringLiteral(" to a new address, ") +
                QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat);
    }
    if (!monitor.systemConnected().empty()) {
        QStringList connected;
        for (const std::string& entry : monitor.systemConnected()) connected << QString::fromStdString(entry);
        text += QStringLiteral("\nConnected to this computer over LE: ") + connected.join(QStringLiteral(", "));
    }
    return text;
}

}  // namespace corvane::bluetoothdebug
