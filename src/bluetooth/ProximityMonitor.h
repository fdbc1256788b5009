#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "app/ports/Proximity.h"
#include "app/ports/Scheduler.h"
#include "bluetooth/ClassicPoller.h"
#include "bluetooth/LowEnergyScanner.h"
#include "engine/BluetoothDevice.h"
#include "engine/DeviceFinder.h"
#include "engine/IsoDate.h"
#include "engine/Preferences.h"
#include "engine/ProximityTracker.h"
#include "engine/SignalRecording.h"
#include "engine/Uuid.h"

namespace corvane {

// The one way the rest of the program uses Bluetooth: scans while some reason asks for it, keeps a
// catalogue of every device heard and publishes it as a sorted list, follows the paired phone or
// watch (re-finding it when its radio identifier changes) and turns its signal into near or away,
// and keeps signal recordings and the follow log. Main thread only; every observed field notifies
// only when it changes.
class ProximityMonitor final : public QObject, public Proximity {
    Q_OBJECT
    Q_PROPERTY(std::set<ScanReason> scanReasons READ scanReasons NOTIFY scanReasonsChanged)
    Q_PROPERTY(BluetoothAvailability availability READ availability NOTIFY availabilityChanged)
    Q_PROPERTY(std::vector<BluetoothDevice> devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(HeardTimes lastHeard READ lastHeard NOTIFY lastHeardChanged)
    Q_PROPERTY(double now READ now NOTIFY nowChanged)
    Q_PROPERTY(std::optional<Uuid> followedDeviceID READ followedDeviceID NOTIFY followedDeviceIDChanged)
    Q_PROPERTY(ProximityState deviceState READ deviceState NOTIFY deviceStateChanged)
    Q_PROPERTY(std::optional<double> estimatedDistance READ estimatedDistance NOTIFY estimatedDistanceChanged)
    Q_PROPERTY(std::optional<Move> lastMove READ lastMove NOTIFY lastMoveChanged)
    Q_PROPERTY(std::vector<std::string> systemConnected READ systemConnected NOTIFY systemConnectedChanged)
    Q_PROPERTY(std::optional<std::string> recordingDeviceID READ recordingDeviceID NOTIFY recordingDeviceIDChanged)
    Q_PROPERTY(std::optional<Date> recordingStartedAt READ recordingStartedAt NOTIFY recordingStartedAtChanged)
    Q_PROPERTY(std::optional<std::string> lastRecordingURL READ lastRecordingURL NOTIFY lastRecordingURLChanged)
    Q_PROPERTY(std::optional<std::string> recordingError READ recordingError NOTIFY recordingErrorChanged)
    Q_PROPERTY(std::optional<std::string> scanError READ scanError NOTIFY scanErrorChanged)
    Q_PROPERTY(std::optional<std::string> signalError READ signalError NOTIFY signalErrorChanged)

public:
    // Radio identifier → tick time (seconds of system uptime).
    using HeardTimes = std::map<std::string, double>;

    // The last change of the followed device's radio identifier.
    struct Move {
        std::string name;
        Date at;
        bool operator==(const Move&) const = default;
    };

    // Takes the radios for the whole run and starts reading the scanner's ticks on the main thread
    // (through `scheduler`, which outlives the monitor); scanning starts only with a reason.
    ProximityMonitor(Scheduler& scheduler, std::unique_ptr<LowEnergyScanner> scanner,
                     std::unique_ptr<ClassicPoller> classic, QObject* parent = nullptr);
    ~ProximityMonitor() override;

    // Proximity
    void startScanning(ScanReason reason) override;
    void stopScanning(ScanReason reason) override;
    void follow(const PairedDevice& device, const ProximitySettings& settings) override;
    void unfollow() override;
    BluetoothAvailability availability() const override { return availability_; }
    BluetoothService service() const override { return service_; }
    std::optional<std::string> serviceError() const override { return serviceError_; }

    // Signal recordings and the follow log, saved as JSON files in the recordings folder.
    void startRecording(const std::string& deviceID, const std::string& label);
    void stopRecording();
    void saveFollowLog(const std::string& label);

    const std::set<ScanReason>& scanReasons() const { return scanReasons_; }
    const std::vector<BluetoothDevice>& devices() const { return devices_; }
    const HeardTimes& lastHeard() const { return lastHeard_; }
    double now() const { return now_; }
    const std::optional<Uuid>& followedDeviceID() const { return followedDeviceID_; }
    ProximityState deviceState() const { return deviceState_; }
    std::optional<double> estimatedDistance() const { return estimatedDistance_; }
    const std::optional<Move>& lastMove() const { return lastMove_; }
    const std::vector<std::string>& systemConnected() const { return systemConnected_; }
    const std::optional<std::string>& recordingDeviceID() const { return recordingDeviceID_; }
    std::optional<Date> recordingStartedAt() const { return recordingStartedAt_; }
    const std::optional<std::string>& lastRecordingURL() const { return lastRecordingURL_; }
    const std::optional<std::string>& recordingError() const { return recordingError_; }
    // Why the radio refuses to scan, as the last processed tick said.
    const std::optional<std::string>& scanError() const { return scanError_; }
    // Why the followed device's signal cannot be read over its connection, as the last processed
    // tick said; it is then followed by its advertisements.
    const std::optional<std::string>& signalError() const { return signalError_; }

    // Tenths of a metre, halves away from zero.
    static std::optional<double> roundedDistance(std::optional<double> metres);
    // "Name (le:1234ABCD)" for a peripheral the system has connected.
    static std::string connectedText(const LowEnergyScanner::ConnectedPeripheral& peripheral);

signals:
    void scanReasonsChanged();
    void availabilityChanged();
    void devicesChanged();
    void lastHeardChanged();
    void nowChanged();
    void followedDeviceIDChanged();
    void deviceStateChanged();
    void estimatedDistanceChanged();
    void lastMoveChanged();
    void systemConnectedChanged();
    void recordingDeviceIDChanged();
    void recordingStartedAtChanged();
    void lastRecordingURLChanged();
    void recordingErrorChanged();
    void scanErrorChanged();
    void signalErrorChanged();

private:
    friend class ProximityMonitorProbe;

    struct PendingSave {
        SignalRecording recording;
        std::string prefix;
    };

    void receive(const BluetoothTick& tick);
    // One tick with the paired Classic devices polled for it.
    void take(const BluetoothTick& tick, std::vector<BluetoothDevice> classicDevices);
    bool hasListReason() const;
    bool pollsClassic() const;
    std::optional<std::string> followedRadioID() const;
    void followOnTick(const BluetoothTick& tick, const std::vector<BluetoothDevice>& current,
                      const std::map<std::string, std::optional<double>>& readings);
    void linkFollowedDevice();
    std::optional<std::string> refind(const std::vector<BluetoothDevice>& list, double at);
    void findLowEnergyTwin(double at);
    void twinSearchAnswered(const PairedDevice& searched,
                            const std::vector<LowEnergyScanner::ConnectedPeripheral>& peripherals);
    void saveKnowledge(const std::optional<DeskMeasurement>& desk);
    void setDeviceState(ProximityState state);
    void appendToFollowLog(double at, std::optional<double> rssi, bool ownerPresent);
    // Saves the kept recordings that failed before, then `next` (when given); a failure is kept.
    void saveRecordings(std::optional<PendingSave> next);
    Date currentDate() const;

    void setScanReasons(std::set<ScanReason> value);
    void setAvailability(BluetoothAvailability value, BluetoothService service,
                         std::optional<std::string> serviceError);
    void setScanError(std::optional<std::string> value);
    void setSignalError(std::optional<std::string> value);
    void setDevices(std::vector<BluetoothDevice> value);
    void setLastHeard(const HeardTimes& value);
    void setNow(double value);
    void setFollowedDeviceID(std::optional<Uuid> value);
    void setEstimatedDistance(std::optional<double> value);
    void setLastMove(std::optional<Move> value);
    void setSystemConnected(std::vector<std::string> value);
    void setRecordingDeviceID(std::optional<std::string> value);
    void setRecordingStartedAt(std::optional<Date> value);
    void setLastRecordingURL(std::optional<std::string> value);
    void setRecordingError(std::optional<std::string> value);

    Scheduler& scheduler_;

    // Observed.
    std::set<ScanReason> scanReasons_;
    BluetoothAvailability availability_ = BluetoothAvailability::unknown;
    BluetoothService service_ = BluetoothService::running;
    std::optional<std::string> serviceError_;
    std::vector<BluetoothDevice> devices_;
    HeardTimes lastHeard_;
    double now_ = 0;
    std::optional<Uuid> followedDeviceID_;
    ProximityState deviceState_ = ProximityState::unknown;
    std::optional<double> estimatedDistance_;
    std::optional<Move> lastMove_;
    std::vector<std::string> systemConnected_;
    std::optional<std::string> recordingDeviceID_;
    std::optional<Date> recordingStartedAt_;
    std::optional<std::string> lastRecordingURL_;
    std::optional<std::string> recordingError_;
    std::optional<std::string> scanError_;
    std::optional<std::string> signalError_;

    // Internal.
    std::unique_ptr<LowEnergyScanner> scanner_;
    std::unique_ptr<ClassicPoller> classic_;
    std::map<std::string, BluetoothDevice> known_;
    HeardTimes heardAt_;
    std::optional<PairedDevice> followed_;
    std::optional<DeviceFinder> finder_;
    std::optional<ProximityTracker> tracker_;
    std::optional<SignalRecording> recording_;
    std::deque<SignalSample> followLog_;
    std::optional<double> lastTwinSearch_;
    // What the followed device was when Bluetooth went out; taken up again when it returns, so a
    // device that is not heard from then on goes away by the silence rule instead of staying unknown.
    std::optional<ProximityState> stateBeforeOutage_;
    // Recordings whose save failed, oldest first; the next stop or save tries them again.
    std::vector<PendingSave> unsaved_;
    // Changes whenever following starts over or stops, so a step interrupted by a callback that
    // replaced or removed the followed device does not go on with stale state.
    std::uint64_t followGeneration_ = 0;
    // Held weakly by the tick task and the twin search; goes first when the monitor goes.
    std::shared_ptr<ProximityMonitor*> self_ = std::make_shared<ProximityMonitor*>(this);
};

}  // namespace corvane
