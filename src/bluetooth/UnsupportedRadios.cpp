#include "bluetooth/UnsupportedRadios.h"

namespace corvane {

UnsupportedLowEnergyScanner::UnsupportedLowEnergyScanner(Scheduler& scheduler) : scheduler_(scheduler) {}

UnsupportedLowEnergyScanner::~UnsupportedLowEnergyScanner() { timer_.cancel(); }

void UnsupportedLowEnergyScanner::start() {
    if (isActive_) return;
    isActive_ = true;
    scheduleTick();
}

void UnsupportedLowEnergyScanner::stop() {
    isActive_ = false;
    timer_.cancel();
}

void UnsupportedLowEnergyScanner::scheduleTick() {
    // The timer is cancelled before this object goes, so `this` stays valid in the task.
    timer_ = scheduler_.after(1.0, [this] {
        ticks_.yield(BluetoothTick{scheduler_.uptime(), BluetoothAvailability::unsupported, {}});
        scheduleTick();
    });
}

void UnsupportedLowEnergyScanner::systemConnectedDevices(ConnectedAnswer answer) {
    scheduler_.post([answer = std::move(answer)] { answer({}); });
}

}  // namespace corvane
