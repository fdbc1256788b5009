#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/BluetoothDevice.h"

namespace corvane {

// The computer's paired Bluetooth Classic devices, reported once per tick. Main thread only.
class ClassicPoller {
public:
    virtual ~ClassicPoller() = default;

    // One device per paired device with an address, in the system's order; `at` is the tick time
    // (seconds of system uptime), which paces paging of disconnected phones. Never waits for the
    // system: a poller that has to may hand over what its previous poll found.
    virtual std::vector<BluetoothDevice> poll(double at) = 0;
    // The name of the error the system's Bluetooth service answered with instead of listing the
    // devices the last poll() handed over; none when it listed them.
    virtual std::optional<std::string> error() const { return std::nullopt; }
    // Closes what paging opened and forgets the paging times.
    virtual void stop() = 0;
};

}  // namespace corvane
