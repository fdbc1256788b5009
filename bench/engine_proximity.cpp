// Per-tick costs of the Bluetooth logic: one tracker step, one re-finding pass over a busy tick,
// naming and sorting a device list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "engine/BluetoothDevice.h"
#include "engine/DeviceFinder.h"
#include "engine/NaturalOrder.h"
#include "engine/ProximityTracker.h"

using namespace corvane;

// One tracker lives through the whole run, so each timed step works on the history left by the
// earlier ones.
static void TrackerStep(benchmark::State& state) {
    ProximityTracker tracker(ProximitySettings{});
    double t = 0;
    for (auto _ : state) {
        // Steps 0.2 s apart keep 40 readings in the median window; a gap reset every 10 000 steps is fine.
        std::optional<double> rssi;
        // About every seventh step passes no reading; the others cycle from -60 down to -70. At
        // step 12, 12 % 7 is 5, so there is a reading, and 12 % 11 is 1, which gives -61.
        if (static_cast<long>(t * 5) % 7 != 0) rssi = -60 - static_cast<double>(static_cast<long>(t * 5) % 11);
        benchmark::DoNotOptimize(tracker.process(rssi, true, t));
        t += 0.2;
    }
}
BENCHMARK(TrackerStep);

static void FinderBusyTick(benchmark::State& state) {
    DeviceSignature phone{"Anna’s iPhone", 76, {"FE9F"}, std::nullopt};
    std::vector<DeviceSighting> tick;
    // Every tenth device carries the phone's own name, 5 of 50 or 50 of 500, while no id equals
    // the followed "le:followed".
    for (int i = 0; i < state.range(0); ++i)
        tick.push_back(
            {"le:" + std::to_string(i), {i % 10 ? "Device " + std::to_string(i) : *phone.name, 76, {}, {}}, -60});
    DeviceFinder finder("le:followed", phone);
    double t = 0;
    for (auto _ : state) benchmark::DoNotOptimize(finder.process(tick, t += 1));
}
BENCHMARK(FinderBusyTick)->Arg(50)->Arg(500);

static void NameAndSortDevices(benchmark::State& state) {
    std::vector<BluetoothDevice> devices;
    const char* names[] = {"Anna’s iPhone", "Galaxy Watch5", "WH-1000XM4", "Living Room", "MX Master 3S"};
    for (int i = 0; i < state.range(0); ++i) {
        BluetoothDevice d;
        d.id = "le:" + std::to_string(i);
        // Multiples of 3 get a company ID and no name, 34 of the 100 devices.
        if (i % 3)
            d.name = std::string(names[i % 5]) + " " + std::to_string(i);
        else
            d.companyID = static_cast<std::uint16_t>(i);
        devices.push_back(d);
    }
    for (auto _ : state) {
        // Sorting works in place, so each pass needs a fresh unsorted copy; the copying is part of
        // the measured time.
        auto list = devices;
        std::stable_sort(list.begin(), list.end(), [](const BluetoothDevice& a, const BluetoothDevice& b) {
            auto c = naturalCompare(a.displayName(), b.displayName());
            // Equal names fall back to the unique id, compared as plain text: "le:10" comes before
            // "le:9".
            return c != 0 ? c < 0 : a.id < b.id;
        });
        for (const auto& d : list) benchmark::DoNotOptimize(d.category());
    }
}
BENCHMARK(NameAndSortDevices)->Arg(100);
