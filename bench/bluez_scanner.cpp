// The BlueZ LE scanner under load: a stand-in BlueZ on a private bus makes 200 devices advertise
// 10 times a second each, and the scanner folds them into one tick a second for 30 seconds while
// scanning for every device. Prints the processor time this process spent (the scanner's queue,
// its D-Bus thread, Qt's D-Bus I/O thread and the main thread reading the ticks), as a share of one
// core, with the threads one by one, and the share of the queue and the main thread together.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <map>

#include "bluetooth/bluez/BluezLowEnergyScanner.h"
#include "fakes/FakeHciLinks.h"
#include "platform/TestSupport.h"

using namespace corvane;

namespace {

// utime + stime of every thread of this process, by thread name, in seconds.
std::map<std::string, double> threadTimes() {
    std::map<std::string, double> times;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile statFile("/proc/self/task/" + task + "/stat");
        if (!statFile.open(QIODevice::ReadOnly)) continue;
        const QString stat = QString::fromLatin1(statFile.readAll());
        const int open = int(stat.indexOf('(')), close = int(stat.lastIndexOf(')'));
        const std::string name = stat.mid(open + 1, close - open - 1).toStdString();
        const QStringList fields = stat.mid(close + 2).split(' ');
        // Fields after the name: state is 0, utime 11, stime 12.
        times[name] += (fields.value(11).toDouble() + fields.value(12).toDouble()) / tick;
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int devices = 200, rate = 10, seconds = 30;
    test::PrivateBus bus;
    if (bus.address.empty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    QDBusConnection connection = bus.connect();
    const std::string script = std::string(CORVANE_BENCH_DIR) + "/bluez_flood.py";
    // A second longer than measured, so the flood covers the whole window.
    test::Child bluez({"/usr/bin/python3", script, bus.address, std::to_string(devices), std::to_string(rate),
                       std::to_string(seconds + 3)});
    if (!test::waitUntil([&] { return connection.interface()->isServiceRegistered("org.bluez").value(); }, 30000)) {
        std::fprintf(stderr, "the stand-in BlueZ did not start\n");
        return 1;
    }

    BluezLowEnergyScanner scanner(std::make_shared<FakeHciLinks>(), {connection, true, {}, bus.address});
    std::size_t ticks = 0, heard = 0;
    scanner.ticks().consume(
        [](std::function<void()> task) { QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection); },
        [&](BluetoothTick tick) {
            ++ticks;
            heard += tick.devices.size();
        });
    scanner.start();
    scanner.setNeedsAllDevices(true);
    // Warm up for two seconds, then measure.
    test::waitUntil([&] { return ticks >= 2; }, 30000);
    const auto before = threadTimes();
    const std::size_t ticksBefore = ticks, heardBefore = heard;
    QElapsedTimer wall;
    wall.start();
    // The main thread only reads ticks meanwhile, as the proximity monitor would.
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const auto after = threadTimes();
    const double elapsed = wall.elapsed() / 1000.0;

    double total = 0, goal = 0;
    std::printf("%d devices advertising %d times a second, %.1f s: %zu ticks, %.1f devices a tick\n", devices, rate,
                elapsed, ticks - ticksBefore, double(heard - heardBefore) / double(std::max<std::size_t>(1, ticks - ticksBefore)));
    for (const auto& [name, time] : after) {
        const double used = time - (before.count(name) ? before.at(name) : 0.0);
        total += used;
        // The goal counts the scanner's queue ("bluetooth") and the main thread.
        if (name == "bluetooth" || name == "corvane-bluez-s") goal += used;
        if (used > 0) std::printf("  thread %-16s %6.2f %% of one core\n", name.c_str(), 100 * used / elapsed);
    }
    std::printf("scanner's queue and main thread: %.2f %% of one core (goal: under 1 %%)\n", 100 * goal / elapsed);
    std::printf("process: %.2f %% of one core (goal: under 3 %%)\n", 100 * total / elapsed);
    return 0;
}
