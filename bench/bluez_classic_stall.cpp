// The main thread while a Classic phone is followed and BlueZ is slow: python3-dbusmock's BlueZ on
// a private bus answers GetManagedObjects only after 400 ms, and the controller's Read RSSI takes
// 300 ms. The proximity monitor runs over the real BlueZ radios with the program's own timing for
// 20 ticks; a 1 ms heartbeat on the main thread measures how long the main thread was held, and
// the longest hold within each tick's second is reported.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/ports/Scheduler.h"
#include "bluetooth/ProximityMonitor.h"
#include "bluetooth/bluez/BluezClassicPoller.h"
#include "bluetooth/bluez/BluezLowEnergyScanner.h"
#include "platform/TestSupport.h"

using namespace corvane;

namespace {

const std::string kPhone = "AA:BB:CC:00:00:01";

// Posts to the main thread's event loop, timing each task; timers are Qt's.
class LoopScheduler final : public Scheduler {
public:
    void post(Task task) override {
        QMetaObject::invokeMethod(
            qApp,
            [this, task = std::move(task)] {
                const auto start = std::chrono::steady_clock::now();
                task();
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                const auto second = std::size_t(std::chrono::duration<double>(start - began).count());
                if (second < longestTask.size()) longestTask[second] = std::max(longestTask[second], ms);
            },
            Qt::QueuedConnection);
    }
    Handle after(double seconds, Task task) override {
        auto state = std::make_shared<Handle::State>();
        QTimer::singleShot(int(seconds * 1000), qApp, [state, task = std::move(task)] {
            if (state->cancelled) return;
            state->fired = true;
            task();
        });
        return Handle(state);
    }
    double uptime() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double now() const override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::vector<double> longestTask = std::vector<double>(64, 0.0);  // ms, by second since `began`
};

// A controller that takes its time to answer Read RSSI.
class SlowLinks final : public HciLinks {
public:
    Reading readRssi(const std::string&, const std::string&, Link) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return {-55, {}};
    }
    bool hasLink(const std::string&, const std::string&, Link) override { return true; }
    bool page(const std::string&, const std::string&) override { return true; }
    void close(const std::string&) override {}
};

int control(const std::string& address, const std::string& code) {
    test::Child child({"/usr/bin/python3", "-c",
                       "import dbus, sys\n"
                       "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                       "mock = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock')\n"
                       "root = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.freedesktop.DBus.Mock')\n" +
                           code,
                       address});
    return child.wait();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int ticks = 20;
    test::PrivateBus bus;
    if (bus.address.empty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    QDBusConnection connection = bus.connect();
    test::Child bluez = bus.mock({"--system", "--template", "bluez5"}, QStringLiteral("org.bluez"), connection);
    const int made = control(
        bus.address,
        "mock.AddAdapter('hci0', 'desk')\n"
        "mock.AddDevice('hci0', '" + kPhone + "', 'Phone')\n"
        "mock.PairDevice('hci0', '" + kPhone + "', 0x5A020C)\n"
        "dbus.Interface(bus.get_object('org.bluez', '/org/bluez/hci0/dev_AA_BB_CC_00_00_01'), "
        "'org.freedesktop.DBus.Mock').UpdateProperties('org.bluez.Device1', {'Connected': True})\n"
        "root.AddMethod('org.freedesktop.DBus.ObjectManager', 'GetManagedObjects', '', 'a{oa{sa{sv}}}', "
        "'import time; time.sleep(0.4); ret = {dbus.ObjectPath(k): objects[k].props for k in objects.keys() if k != \"/\"}')\n");
    if (made != 0) {
        std::fprintf(stderr, "the stand-in BlueZ could not be set up\n");
        return 1;
    }

    LoopScheduler scheduler;
    auto links = std::make_shared<SlowLinks>();
    ProximityMonitor monitor(scheduler,
                             std::make_unique<BluezLowEnergyScanner>(links, BluezLowEnergyScanner::Options{connection, true, {}, bus.address}),
                             std::make_unique<BluezClassicPoller>(links, connection));
    const PairedDevice phone{Uuid::random(), "Phone", "classic:" + kPhone, {}, DeviceCategory::phone, std::nullopt};
    monitor.follow(phone, ProximitySettings{});

    // The heartbeat: every gap beyond its own millisecond is time the main thread was held.
    std::vector<double> longestPerSecond(ticks + 2, 0.0);
    QElapsedTimer clock;
    clock.start();
    scheduler.began = std::chrono::steady_clock::now();
    qint64 last = clock.nsecsElapsed();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 at = clock.nsecsElapsed();
        const double held = std::max(0.0, (at - last) / 1e6 - 1.0);
        const auto second = std::min<std::size_t>(std::size_t(at / 1'000'000'000), longestPerSecond.size() - 1);
        longestPerSecond[second] = std::max(longestPerSecond[second], held);
        last = at;
    });
    heartbeat.start(1);
    QTimer::singleShot((ticks + 1) * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const int seen = ticks;

    // The first second holds the start-up (reading BlueZ's objects once); the rest are ticks. The
    // heartbeat's holds include the system's own scheduling delays on a busy machine; the ticks'
    // own work on the main thread is what the program holds it for.
    double worstHold = 0, worstTask = 0;
    std::printf("heartbeat: longest hold in each second (ms):");
    for (int second = 1; second <= seen; ++second) {
        std::printf(" %.1f", longestPerSecond[std::size_t(second)]);
        worstHold = std::max(worstHold, longestPerSecond[std::size_t(second)]);
    }
    std::printf("\nticks: longest main-thread task in each second (ms):");
    for (int second = 1; second <= seen; ++second) {
        std::printf(" %.2f", scheduler.longestTask[std::size_t(second)]);
        worstTask = std::max(worstTask, scheduler.longestTask[std::size_t(second)]);
    }
    std::printf("\nClassic phone followed, BlueZ answering after 400 ms, Read RSSI after 300 ms, %d ticks; "
                "the phone is %s\n",
                seen, std::string(rawValue(monitor.deviceState())).c_str());
    std::printf("heartbeat's longest hold: %.1f ms (scheduling delays of a busy machine included)\n", worstHold);
    std::printf("main thread's longest stall per tick: %.2f ms (goal: under 5 ms)\n", worstTask);
    return 0;
}
