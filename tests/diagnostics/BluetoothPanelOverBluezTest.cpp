// The Bluetooth panel over the real monitor and LE scanner, against a stand-in BlueZ on a private
// bus: listening belongs to the monitor, so closing the panel leaves discovery running.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>

#include "bluetooth/ProximityMonitor.h"
#include "bluetooth/bluez/BluezLowEnergyScanner.h"
#include "diagnostics/BluetoothDebugView.h"
#include "fakes/FakeClassicPoller.h"
#include "fakes/FakeHciLinks.h"
#include "fakes/FakeScheduler.h"
#include "platform/TestSupport.h"

namespace corvane {
namespace {

TEST(BluetoothPanelOverBluez, ClosingThePanelNeverStopsDiscovery) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    QDBusConnection connection = bus.connect();
    test::Child bluez = bus.mock({"--system", "--template", "bluez5"}, QStringLiteral("org.bluez"), connection);
    {
        // The adapter is added by a separate process over the same private bus. Waiting for its
        // exit code makes sure that hci0 exists before the scanner is built.
        test::Child add({"/usr/bin/python3", "-c",
                         "import dbus, sys\n"
                         "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                         "dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock').AddAdapter('hci0', 'desk')\n",
                         bus.address});
        ASSERT_EQ(add.wait(), 0);
    }
    const auto calls = [&](const char* method) {
        return test::mockCalls(connection, QStringLiteral("org.bluez"), QStringLiteral("/org/bluez/hci0"),
                               QString::fromLatin1(method));
    };

    FakeScheduler scheduler;
    auto scanner = std::make_unique<BluezLowEnergyScanner>(
        std::make_shared<FakeHciLinks>(),
        BluezLowEnergyScanner::Options{connection, false, [] { return 100.0; }, bus.address, {}});
    // The monitor takes ownership of the scanner below, so this reference is kept to question it
    // later; it is valid as long as the monitor lives.
    BluezLowEnergyScanner& radio = *scanner;
    ProximityMonitor monitor(scheduler, std::move(scanner), std::make_unique<FakeClassicPoller>());
    const auto open = [&] {
        auto panel = std::make_unique<BluetoothDebugView>(monitor, scheduler, [](const QString&, std::function<void()>) {});
        panel->show();
        QApplication::processEvents();
        return panel;
    };

    auto panel = open();
    EXPECT_FALSE(radio.settle()) << "opening the panel starts nothing";
    panel->listenSwitch()->setChecked(true);
    EXPECT_TRUE(radio.settle());
    // The call crosses the bus to another process, so the count is polled for up to 10 seconds.
    ASSERT_TRUE(test::waitUntil([&] { return calls("StartDiscovery") == 1; }, 10000));

    panel.reset();
    // Lets pending events run, so that a stop set off by closing the panel would have its chance
    // to show.
    QApplication::processEvents();
    EXPECT_TRUE(radio.settle()) << "still listening";
    EXPECT_EQ(calls("StopDiscovery"), 0);
    panel = open();
    // The new panel never had its switch touched.
    EXPECT_TRUE(panel->listenSwitch()->isChecked()) << "as the monitor has it";

    // Switched off by its user, listening ends.
    panel->listenSwitch()->setChecked(false);
    EXPECT_FALSE(radio.settle());
    EXPECT_TRUE(test::waitUntil([&] { return calls("StopDiscovery") == 1; }, 10000));
    panel.reset();
}

}  // namespace
}  // namespace corvane
