#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/BluetoothDevice.h"
#include "engine/Uuid.h"
#include "support/Stream.h"

namespace corvane {

// The LE radio as the proximity monitor uses it. Every operation returns at once; the work runs on
// the scanner's own queue, after the work asked for before it.
class LowEnergyScanner {
public:
    // A peripheral the system itself has connected.
    struct ConnectedPeripheral {
        Uuid id;
        std::optional<std::string> name;

        bool operator==(const ConnectedPeripheral&) const = default;
    };
    using ConnectedAnswer = std::function<void(std::vector<ConnectedPeripheral>)>;

    // How many undelivered ticks the stream keeps; older ones are dropped.
    static constexpr std::size_t bufferedTicks = 5;

    virtual ~LowEnergyScanner() = default;

    // While active, one tick a second with the devices heard in that second, whatever the radio's
    // state; inactive, none.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Scan for every device nearby, not only to reach the linked one.
    virtual void setNeedsAllDevices(bool needsAllDevices) = 0;
    // The peripheral to stay connected to and read the signal of; none to follow nothing.
    virtual void link(std::optional<Uuid> peripheral) = 0;
    // The one tick stream, made with StreamBuffering::newest(bufferedTicks); copies share it.
    virtual Stream<BluetoothTick> ticks() const = 0;
    // The LE peripherals the system has connected (empty unless the radio is on). `answer` is
    // called once, from the scanner's queue, never from within this call.
    virtual void systemConnectedDevices(ConnectedAnswer answer) = 0;
};

}  // namespace corvane
