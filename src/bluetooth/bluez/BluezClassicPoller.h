#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>

#include "bluetooth/ClassicPoller.h"
#include "bluetooth/bluez/HciLinks.h"
#include "support/SerialQueue.h"

namespace corvane {

// The computer's paired Classic devices as BlueZ lists them, with the signal of connected ones and
// paging of disconnected phones. Asking BlueZ and the controller can take a second; that happens on
// a queue of the poller's own, so poll() never waits: it hands over what the last poll found and
// asks for the next one.
class BluezClassicPoller final : public ClassicPoller {
public:
    // Seconds between two pages of one phone.
    static constexpr double pagingInterval = 10;

    BluezClassicPoller(std::shared_ptr<HciLinks> links, QDBusConnection connection = QDBusConnection::systemBus());
    ~BluezClassicPoller() override;

    // The devices of the last finished poll (none before the first); a new poll with `at` starts
    // unless one is still under way.
    std::vector<BluetoothDevice> poll(double at) override;
    std::optional<std::string> error() const override;
    void stop() override;

    // Waits until the poll under way, if any, has finished. For tests.
    void settle();
    // What the last finished poll found, and the error BlueZ answered it with.
    std::vector<BluetoothDevice> latest() const;
    std::optional<std::string> latestError() const;

private:
    struct Poll {
        std::vector<BluetoothDevice> devices;
        std::optional<std::string> error;
    };
    // On the queue.
    Poll pollNow(double at);

    std::shared_ptr<HciLinks> links_;
    QDBusConnection connection_;

    mutable std::mutex lock_;
    std::vector<BluetoothDevice> latest_;  // under lock_
    std::optional<std::string> latestError_;  // under lock_, of the last finished poll
    std::optional<std::string> handedError_;  // under lock_, of the devices poll() last handed over
    bool polling_ = false;                 // under lock_
    std::uint64_t generation_ = 0;         // under lock_; a stop() makes what a poll under way finds stale

    // Queue state.
    std::map<std::string, double> lastPaged_;    // by radio identifier
    std::map<std::string, std::string> opened_;  // radio identifier → address, pages that were accepted
    std::optional<std::string> loggedError_;

    // Last: destroyed first, finishing what is queued while everything above still exists.
    SerialQueue queue_{"Corvane.bluetooth.classic"};
};

}  // namespace corvane
