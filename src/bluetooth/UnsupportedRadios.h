#pragma once

#include "app/ports/Scheduler.h"
#include "bluetooth/ClassicPoller.h"
#include "bluetooth/LowEnergyScanner.h"

namespace corvane {

// Stands in for the LE radio where there is none: while active it ticks once a second, reporting
// Bluetooth as unsupported and no devices. Main thread; the ticks come from the scheduler.
class UnsupportedLowEnergyScanner final : public LowEnergyScanner {
public:
    explicit UnsupportedLowEnergyScanner(Scheduler& scheduler);
    ~UnsupportedLowEnergyScanner() override;

    void start() override;
    void stop() override;
    void setNeedsAllDevices(bool) override {}
    void link(std::optional<Uuid>) override {}
    Stream<BluetoothTick> ticks() const override { return ticks_; }
    void systemConnectedDevices(ConnectedAnswer answer) override;

private:
    void scheduleTick();

    Scheduler& scheduler_;
    Stream<BluetoothTick> ticks_{StreamBuffering::newest(bufferedTicks)};
    Scheduler::Handle timer_;
    bool isActive_ = false;
};

// No Classic devices.
class UnsupportedClassicPoller final : public ClassicPoller {
public:
    std::vector<BluetoothDevice> poll(double) override { return {}; }
    void stop() override {}
};

}  // namespace corvane
