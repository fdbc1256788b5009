#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <QDBusConnection>
#include <QString>

#include "bluetooth/LowEnergyScanner.h"
#include "bluetooth/bluez/BluezDevice.h"
#include "bluetooth/bluez/BluezSignals.h"
#include "bluetooth/bluez/HciLinks.h"
#include "support/SerialQueue.h"

class QThread;

namespace corvane {

// The LE radio over BlueZ's D-Bus interface. Every bit of state lives on the serial queue
// "Corvane.bluetooth"; method calls and their replies run on a small thread of their own, BlueZ's
// signals on another (bluez::Signals), and both hand what they get to the queue.
class BluezLowEnergyScanner final : public LowEnergyScanner {
public:
    struct Options {
        // The system bus, or a private one in tests.
        QDBusConnection connection = QDBusConnection::systemBus();
        // Without the timer, ticks come only from tickNow() (tests, whose time does not pass by itself).
        bool ticksItself = true;
        // Seconds of system uptime.
        std::function<double()> uptime;
        // The address of `connection`'s bus, where BlueZ's signals are listened to on a connection
        // of their own; none for the system bus.
        std::optional<std::string> address;
        // Runs a task, from any thread, once `seconds` have passed (retries); without it the queue's
        // own timer.
        std::function<void(double seconds, std::function<void()> task)> after;
        // The same for the limit on BlueZ's answer to the liveness call.
        std::function<void(double seconds, std::function<void()> task)> answerLimit;
    };

    // Seconds BlueZ may take to answer before it counts as not answering.
    static constexpr double answerWithin = 5;
    // Seconds a BlueZ that has just come back and lists no adapter yet is given to list one.
    static constexpr double adapterGrace = 5;

    static constexpr const char* commonServices[] = {"1800", "1801", "180A", "180F", "1812", "180D", "FE2C"};

    BluezLowEnergyScanner(std::shared_ptr<HciLinks> links, Options options);
    ~BluezLowEnergyScanner() override;

    void start() override;
    void stop() override;
    void setNeedsAllDevices(bool needsAllDevices) override;
    void link(std::optional<Uuid> peripheral) override;
    Stream<BluetoothTick> ticks() const override { return ticks_; }
    void systemConnectedDevices(ConnectedAnswer answer) override;

    // One tick now, as the timer makes it.
    void tickNow();
    // Waits until every D-Bus message that reached the connection so far has been handled on the
    // queue, and returns whether it is scanning (as far as it asked BlueZ to). For tests.
    bool settle();

private:
    class Bus;
    // A growing delay between attempts the radio refuses: 1 s, 2 s, 4 s … at most 60 s.
    struct Retry {
        int failures = 0;
        bool waiting = false;          // until the next attempt is due
        std::uint64_t generation = 0;  // of the timer that ends the wait
        // The delay before the next attempt.
        double failed();
        void reset() {
            failures = 0;
            waiting = false;
            ++generation;
        }
    };
    struct Adapter {
        QString path;
        std::string address;
        bool powered = false;
    };

    // Signals and replies reach the queue in the order they came. Advertisements (by the thousand a
    // second in a crowd) may wait up to kBatchDelay, so that the queue takes them in batches;
    // anything else takes them at once, before itself.
    static constexpr std::chrono::milliseconds kBatchDelay{100};
    void handOver(SerialQueue::Task task, bool urgent = true);
    void takeHandedOver();

    // All on the queue.
    void reload(const std::map<QString, QVariantMap>& adapters, const std::map<QString, QVariantMap>& devices,
                std::optional<QString> error);
    void adapterChanged(const QString& path, const QVariantMap& changed);
    void deviceChanged(const QString& path, const bluez::DeviceUpdate& change, const QStringList& invalidated);
    void deviceRemoved(const QString& path);
    void busLost();
    void update();
    void record(const bluez::DeviceProperties& device, double rssi, bool fromAdvertisement);
    void tick();
    void scheduleTick(std::uint64_t generation);
    void connectFinished(const QString& path, std::optional<QString> error);
    // Waits before the next attempt, on a timer of its own, then runs `attempt` (update() when none).
    void retryLater(Retry& retry, std::function<void()> attempt = {});
    // Runs `task` on the queue once `seconds` have passed, through `timer` when given.
    void runAfter(const std::function<void(double, std::function<void()>)>& timer, double seconds,
                  std::function<void()> task);
    void probeAnswered(bool answered);
    // The liveness call `probe` has had its time.
    void probeOverdue(std::uint64_t probe);
    void stoppedAnswering();
    // What the tick reports; a BlueZ that has just come back keeps the earlier report for a moment
    // while it lists its adapters.
    struct Report {
        BluetoothAvailability availability = BluetoothAvailability::unknown;
        BluetoothService service = BluetoothService::running;
        std::optional<std::string> serviceError;
    };
    Report report(double now);
    void discoveryFinished(std::optional<std::pair<QString, QString>> error);
    BluetoothAvailability availability() const;
    // The device may be connected to: one the user paired or bonded, so connecting changes nothing
    // on their system and asks nothing of the device's owner.
    static bool mayConnect(const bluez::DeviceProperties& device);
    std::optional<Uuid> identifierOf(const bluez::DeviceProperties& device) const;
    bool linkedIsConnected() const;

    std::shared_ptr<HciLinks> links_;
    Options options_;
    Stream<BluetoothTick> ticks_{StreamBuffering::newest(bufferedTicks)};

    // Queue state.
    std::optional<BluetoothAvailability> failure_;  // no BlueZ, refused, ...; none once it answered
    BluetoothService service_ = BluetoothService::running;
    std::optional<std::string> listingError_;  // the error BlueZ answered the last listing with
    bool loaded_ = false;                          // BlueZ's objects have been read once
    std::optional<Adapter> adapter_;
    std::map<QString, bluez::DeviceProperties> devices_;
    std::map<Uuid, BluetoothDevice> heard_;
    bool isActive_ = false;
    bool needsAllDevices_ = false;
    std::optional<Uuid> linkedID_;
    std::optional<QString> linked_;     // the device path retrieved for linkedID_
    bool connecting_ = false;           // a Connect() is under way
    bool linkMadeHere_ = false;         // the link is ours to drop
    bool disconnectRequested_ = false;  // the next disconnection is the one we asked for
    Retry connectRetry_;                // a refused or dropped link
    bool discovering_ = false;          // as asked of BlueZ
    Retry discoveryRetry_;              // a refused StartDiscovery
    std::optional<std::string> scanError_;
    std::optional<std::string> signalError_;  // the linked device's signal cannot be read over its link
    std::optional<double> probeSentAt_;       // uptime of the liveness call awaiting its answer
    std::uint64_t probes_ = 0;                // liveness calls sent
    Retry listRetry_;                         // a listing of BlueZ's objects that failed or timed out
    bool notAnswering_ = false;
    std::optional<double> adaptersAwaitedUntil_;  // uptime
    Report reported_;
    std::uint64_t timerGeneration_ = 0;
    mutable std::unordered_map<std::string, Uuid> identifiers_;  // by device address
    mutable std::string identifiersOf_;                          // for this adapter address

    std::mutex handedLock_;
    std::vector<SerialQueue::Task> handed_;
    bool takeQueued_ = false;
    bool takeDelayed_ = false;

    std::unique_ptr<QThread> busThread_;
    Bus* bus_ = nullptr;  // lives on busThread_
    std::unique_ptr<bluez::Signals> signals_;
    // Held weakly by retry timers that are not the queue's.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last: destroyed first, running what is queued while everything above still exists.
    SerialQueue queue_{"Corvane.bluetooth"};
};

}  // namespace corvane
