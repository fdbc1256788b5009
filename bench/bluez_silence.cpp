// How soon a BlueZ that stops answering is said to: python3-dbusmock's BlueZ on a private bus is
// stopped (SIGSTOP) half a second after a tick, when the liveness call of that tick has been
// answered, so the next tick sends the call that goes unanswered. The scanner runs with its own
// timing. For each round, prints the seconds from the stop and from that next tick (the call) to
// the first tick that says BlueZ does not answer; then BlueZ resumes until the scanner says it
// answers again.
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bluetooth/bluez/BluezLowEnergyScanner.h"
#include "fakes/FakeHciLinks.h"
#include "platform/TestSupport.h"

using namespace corvane;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    test::PrivateBus bus;
    if (bus.address.empty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    QDBusConnection connection = bus.connect();
    test::Child bluez = bus.mock({"--system", "--template", "bluez5"}, QStringLiteral("org.bluez"), connection);
    test::Child adapter({"/usr/bin/python3", "-c",
                         "import dbus, sys\n"
                         "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                         "dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock').AddAdapter('hci0', 'desk')\n",
                         bus.address});
    if (bluez.pid() <= 0 || adapter.wait() != 0) {
        std::fprintf(stderr, "the stand-in BlueZ could not be set up\n");
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    BluezLowEnergyScanner scanner(std::make_shared<FakeHciLinks>(), {connection, true, {}, bus.address});
    std::optional<BluetoothTick> last;
    Clock::time_point lastAt;
    scanner.ticks().consume(
        [](std::function<void()> task) { QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection); },
        [&](BluetoothTick tick) {
            last = std::move(tick);
            lastAt = Clock::now();
        });
    scanner.start();
    const auto silent = [&] { return last && last->service == BluetoothService::notAnswering; };
    const auto answering = [&] { return last && last->availability == BluetoothAvailability::on; };
    if (!test::waitUntil(answering, 30000)) {
        std::fprintf(stderr, "the scanner never found the adapter\n");
        return 1;
    }

    std::printf("round  from stop (s)  from the unanswered call (s)\n");
    std::vector<double> fromCall;
    for (int round = 1; round <= rounds; ++round) {
        // Half a second after a tick: its call has been answered.
        const auto tickAt = lastAt;
        test::waitUntil([&] { return lastAt != tickAt; }, 5000);
        test::waitUntil([] { return false; }, 500);
        ::kill(bluez.pid(), SIGSTOP);
        const auto stopped = Clock::now();
        const auto before = lastAt;
        test::waitUntil([&] { return lastAt != before; }, 5000);
        const auto called = lastAt;
        if (!test::waitUntil(silent, 30000)) {
            std::fprintf(stderr, "never said\n");
            ::kill(bluez.pid(), SIGCONT);
            return 1;
        }
        const double fromStop = std::chrono::duration<double>(lastAt - stopped).count();
        fromCall.push_back(std::chrono::duration<double>(lastAt - called).count());
        std::printf("%5d  %12.3f  %28.3f\n", round, fromStop, fromCall.back());
        ::kill(bluez.pid(), SIGCONT);
        if (!test::waitUntil(answering, 30000)) {
            std::fprintf(stderr, "never answered again\n");
            return 1;
        }
    }
    std::printf("longest from the unanswered call: %.3f s (limit %.0f s)\n",
                *std::max_element(fromCall.begin(), fromCall.end()), BluezLowEnergyScanner::answerWithin);
    return 0;
}
