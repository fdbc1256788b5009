/*
 * Gives the proximity tests ready-made devices, settings and a monitor that runs without radio or
 * real time. The fixture hands both fakes over to the monitor and keeps raw pointers, so a test
 * can script what the radio reports next. A call to tick() feeds one scan result through the LE
 * scanner and then runs the queued work, after which the monitor's state can be checked. What the
 * monitor says through its callbacks collects in `reported` and `changes`, while the probe shows
 * the fields it does not publish.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/ProximityMonitor.h"
#include "fakes/FakeClassicPoller.h"
#include "fakes/FakeLowEnergyScanner.h"
#include "fakes/FakeScheduler.h"

namespace corvane {

using Scan = Proximity::ScanReason;
using enum ProximityState;

inline const std::string phoneID = "le:00000000-0000-0000-0000-0000000000A1";
inline const std::string otherPhoneID = "le:00000000-0000-0000-0000-0000000000B2";
inline const std::string classicPhoneID = "classic:00-11-22-33-44-55";

inline BluetoothDevice lowEnergy(std::string id, std::optional<std::string> name, std::optional<double> rssi) {
    BluetoothDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    // An empty rssi stands for a device that is listed but has no signal reading.
    d.rssi = rssi;
    return d;
}

inline BluetoothDevice classic(std::string id, std::optional<std::string> name, std::optional<double> rssi,
                               bool isPaired = true) {
    BluetoothDevice d = lowEnergy(std::move(id), std::move(name), rssi);
    d.kind = BluetoothDevice::Kind::classic;
    d.classMajor = 2;
    d.classMinor = 3;
    d.isPaired = isPaired;
    // A reading implies a connection here: classic(id, name, -60) is connected, and the same call
    // with std::nullopt is not.
    d.isConnected = rssi.has_value();
    return d;
}

// Its stored desk is the one deskSettings() starts from, so nothing new is learned about it.
inline PairedDevice pairedPhone(std::string radioID = phoneID, std::string name = "Ada’s Phone") {
    // The id is fixed, so two calls describe the same paired device even with different radio IDs
    // or names. A test that needs a second device must assign a new id.
    return PairedDevice{Uuid::parse("11111111-2222-3333-4444-555555555555").value(), name, std::move(radioID),
                        DeviceSignature{name, std::nullopt, {}, std::nullopt}, DeviceCategory::phone,
                        DeskMeasurement{-60, SignalQuality::regular}};
}

// The desk at 0.6 m reads −60 dBm, so −60 is 0.6 m and −90 is far beyond 4 m.
inline ProximitySettings deskSettings() {
    ProximitySettings s;
    s.desk = DeskMeasurement{-60, SignalQuality::regular};
    // A window of one leaves no older readings to outvote the latest, so a single tick can move
    // the distance.
    s.medianWindow = 1;
    return s;
}

// Reads the monitor's unobserved fields.
class ProximityMonitorProbe {
public:
    explicit ProximityMonitorProbe(ProximityMonitor& monitor) : m(monitor) {}
    // The accessors return references into the live monitor, so what they show changes with the
    // next tick or follow().
    const std::map<std::string, BluetoothDevice>& known() const { return m.known_; }
    const ProximityMonitor::HeardTimes& heardAt() const { return m.heardAt_; }
    const std::optional<PairedDevice>& followed() const { return m.followed_; }
    const std::optional<DeviceFinder>& finder() const { return m.finder_; }
    const std::optional<ProximityTracker>& tracker() const { return m.tracker_; }
    const std::deque<SignalSample>& followLog() const { return m.followLog_; }
    const std::optional<SignalRecording>& recording() const { return m.recording_; }

private:
    ProximityMonitor& m;
};

// The monitor over a fake LE scanner and Classic poller, on virtual time.
class MonitorHarness : public ::testing::Test {
public:
    MonitorHarness() {
        auto s = std::make_unique<FakeLowEnergyScanner>();
        auto c = std::make_unique<FakeClassicPoller>();
        // The raw pointers are taken before the moves below empty `s` and `c`; they stay valid as
        // long as the monitor keeps the fakes.
        scanner = s.get();
        poller = c.get();
        monitor = std::make_unique<ProximityMonitor>(scheduler, std::move(s), std::move(c));
        monitor->onStateChange = [this](ProximityState state) { reported.push_back(state); };
        monitor->onDeviceChanged = [this](const PairedDevice& device) { changes.push_back(device); };
        monitor->isOwnerPresent = [this] {
            // Counted so that a test can tell whether the monitor asked at all, whatever the
            // answer.
            ++presenceAsked;
            return ownerPresent;
        };
    }

    // One tick from the radio, processed on the main thread.
    void tick(double t, std::vector<BluetoothDevice> devices = {},
              BluetoothAvailability availability = BluetoothAvailability::on) {
        scanner->tick(t, std::move(devices), availability);
        // Without this the monitor would not yet have handled the tick when the caller checks it.
        scheduler.runPending();
    }

    ProximityMonitorProbe probe() { return ProximityMonitorProbe(*monitor); }
    std::vector<std::string> listedIDs() const {
        std::vector<std::string> ids;
        for (const auto& d : monitor->devices()) ids.push_back(d.id);
        return ids;
    }

    // Declared before the monitor, which is built on it, and so destroyed after it. The second
    // number is the wall clock in seconds, separate from the times given to tick().
    FakeScheduler scheduler{1000, 1'800'000'000};
    FakeLowEnergyScanner* scanner = nullptr;
    FakeClassicPoller* poller = nullptr;
    std::unique_ptr<ProximityMonitor> monitor;
    std::vector<ProximityState> reported;
    std::vector<PairedDevice> changes;
    bool ownerPresent = false;
    int presenceAsked = 0;
};

}  // namespace corvane
