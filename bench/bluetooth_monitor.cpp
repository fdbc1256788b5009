// One Bluetooth tick through the proximity monitor while the settings list is open: merging into
// the catalogue, pruning, sorting and publishing the device list, for 50 and 500 devices.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bluetooth/ProximityMonitor.h"
#include "fakes/FakeClassicPoller.h"
#include "fakes/FakeLowEnergyScanner.h"
#include "fakes/FakeScheduler.h"

using namespace corvane;

static void TickWithListOpen(benchmark::State& state) {
    FakeScheduler scheduler;
    auto owned = std::make_unique<FakeLowEnergyScanner>();
    FakeLowEnergyScanner& scanner = *owned;
    ProximityMonitor monitor(scheduler, std::move(owned), std::make_unique<FakeClassicPoller>());
    monitor.startScanning(Proximity::ScanReason::settings);

    const char* names[] = {"Anna’s Phone", "Galaxy Watch5", "WH-1000XM4", "Living Room", "MX Master 3S"};
    std::vector<BluetoothDevice> devices;
    for (int i = 0; i < state.range(0); ++i) {
        BluetoothDevice d;
        d.id = "le:" + std::to_string(100000 + i);
        if (i % 3) d.name = std::string(names[i % 5]) + " " + std::to_string(i);
        else d.companyID = static_cast<std::uint16_t>(i);
        d.serviceUUIDs = {"180F"};
        devices.push_back(d);
    }

    double t = 0;
    for (auto _ : state) {
        // Every reading moves, so the published list changes on every tick.
        t += 1;
        for (std::size_t i = 0; i < devices.size(); ++i)
            devices[i].rssi = -50 - static_cast<double>((i + static_cast<std::size_t>(t)) % 40);
        scanner.tick(t, devices);
        scheduler.runPending();
    }
    if (monitor.devices().size() != devices.size()) state.SkipWithError("the list is not the catalogue");
    state.counters["devices"] = static_cast<double>(monitor.devices().size());
}
BENCHMARK(TickWithListOpen)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
