/*
 * Runs the BlueZ scanner and Classic poller against a mocked BlueZ on a private D-Bus bus, with
 * fakes for the kernel's Bluetooth links and sockets. A test changes the mock through control(),
 * then calls tick(), which lets the scanner settle before it makes a tick and reads it. The
 * scanner's clock is the field now, and its timers are only collected, to be fired by the test, so
 * time passes only where a test says so. What crosses the bus at its own pace is waited for with
 * waitUntil. The last tests leave D-Bus out and check SocketHciLinks alone.
 */
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusReply>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "bluetooth/bluez/BluezClassicPoller.h"
#include "bluetooth/bluez/BluezDevice.h"
#include "bluetooth/bluez/BluezLowEnergyScanner.h"
#include "fakes/FakeHciLinks.h"
#include "fakes/FakeHciSockets.h"
#include "fakes/FakeScheduler.h"
#include "platform/TestSupport.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

const QString kBluez = QStringLiteral("org.bluez");
const std::string kPhone = "AA:BB:CC:00:00:01";
// BlueZ builds a device's path from the adapter's path and the address, with underscores for the
// colons, so this has to change together with kPhone.
const std::string kPhonePath = "/org/bluez/hci0/dev_AA_BB_CC_00_00_01";
const std::string kAdapterAddress = "00:01:02:03:04:05";  // what the mock gives hci0

TEST(BluezDeviceTest, ServiceTextsAndClasses) {
    // A UUID on the Bluetooth base is cut to its four digits in upper case, whichever case it
    // comes in. One on another base keeps its full length, and a text that is short already passes
    // through.
    EXPECT_EQ(bluez::serviceText("0000180a-0000-1000-8000-00805f9b34fb"), "180A");
    EXPECT_EQ(bluez::serviceText("0000FEAA-0000-1000-8000-00805F9B34FB"), "FEAA");
    EXPECT_EQ(bluez::serviceText("6e400001-b5a3-f393-e0a9-e50e24dcca9e"), "6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
    EXPECT_EQ(bluez::serviceText("1234"), "1234");
    // A phone (major 2), smartphone (minor 3); an audio headset (major 4, minor 1).
    EXPECT_EQ(bluez::majorClass(0x5A020C), 2u);
    // The major class is in bits 8 to 12 and the minor one in bits 2 to 7: 0x5A020C gives 0x02 and
    // 0x0C >> 2 = 3, 0x240404 gives 0x04 and 0x04 >> 2 = 1. The service bits above do not count.
    EXPECT_EQ(bluez::minorClass(0x5A020C), 3u);
    EXPECT_EQ(bluez::majorClass(0x240404), 4u);
    EXPECT_EQ(bluez::minorClass(0x240404), 1u);
}

TEST(BluezDeviceTest, IdentifiersAreStableNameBasedUuids) {
    const Uuid a = bluez::lowEnergyIdentifier(kAdapterAddress, kPhone);
    EXPECT_EQ(a, bluez::lowEnergyIdentifier(kAdapterAddress, kPhone));
    EXPECT_NE(a, bluez::lowEnergyIdentifier(kAdapterAddress, "AA:BB:CC:00:00:02"));
    // The adapter's address is part of the name the UUID is made from, so the same phone has a
    // different identifier on each adapter.
    EXPECT_NE(a, bluez::lowEnergyIdentifier("00:01:02:03:04:06", kPhone));
    EXPECT_EQ(a.bytes[6] >> 4, 5);          // version 5
    EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);     // RFC 4122 variant
}

TEST(BluezDeviceTest, ValuesOfTheWrongTypeCountAsAbsent) {
    bluez::DeviceProperties device;
    // apply() merges a set of changed properties into what is known, so the three calls in this
    // test build on one another.
    bluez::apply(device, {{"Name", QStringLiteral("Pixel")}, {"RSSI", QVariant::fromValue<qint16>(-70)},
                          {"Connected", true}, {"UUIDs", QStringList{"0000180f-0000-1000-8000-00805f9b34fb",
                                                                     "0000180a-0000-1000-8000-00805f9b34fb"}}});
    EXPECT_EQ(device.name, "Pixel");
    EXPECT_EQ(device.rssi, -70);
    EXPECT_TRUE(device.connected);
    // Services come out shortened and sorted: 180f was given first and 180A is listed first.
    // Without a fixed order, the same services listed differently would look like a change.
    EXPECT_EQ(device.serviceUUIDs, (std::vector<std::string>{"180A", "180F"}));
    // A number for the name, a text for the RSSI and an integer for the flag are ignored, not
    // converted, so the earlier values stand. ManufacturerData had no earlier value and stays
    // absent.
    bluez::apply(device, {{"Name", 42}, {"RSSI", QStringLiteral("-60")}, {"Connected", 1}, {"ManufacturerData", 7}});
    EXPECT_EQ(device.name, "Pixel");
    EXPECT_EQ(device.rssi, -70);
    EXPECT_TRUE(device.connected);
    EXPECT_FALSE(device.manufacturerData);
    // The third argument names properties that were invalidated, as in D-Bus's PropertiesChanged
    // signal. That is what clears a value; leaving a property out of the changes does not.
    bluez::apply(device, {}, {"Name", "RSSI"});
    EXPECT_FALSE(device.name);
    EXPECT_FALSE(device.rssi);
}

// The scanner's retry timers, kept for the test to run when it chooses.
class Timers {
public:
    // Records the delay and the task instead of starting a timer. The function returned keeps a
    // pointer to this object, so the scanner that holds it must be gone before the object is.
    std::function<void(double, std::function<void()>)> option() {
        return [this](double seconds, std::function<void()> task) {
            std::lock_guard guard(lock_);
            set_.emplace_back(seconds, std::move(task));
        };
    }
    std::size_t size() {
        std::lock_guard guard(lock_);
        return set_.size();
    }
    double delay(std::size_t i) {
        std::lock_guard guard(lock_);
        return set_.at(i).first;
    }
    void clear() {
        std::lock_guard guard(lock_);
        set_.clear();
    }
    // Runs the task on the caller's thread and with the lock released, since the task may lead to
    // a new timer, which takes the same lock. The entry is not removed, so indices stay valid and
    // size() counts the timers set since the last clear().
    void fire(std::size_t i) {
        std::function<void()> task;
        {
            std::lock_guard guard(lock_);
            task = set_.at(i).second;
        }
        task();
    }

private:
    // The scanner sets timers from its own queue while the test reads them, so each method takes
    // this lock.
    std::mutex lock_;
    std::vector<std::pair<double, std::function<void()>>> set_;
};

// A private bus with python3-dbusmock's BlueZ, driven through python's D-Bus binding.
class BluezRadiosTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing daemon is told
        // by this message and not by a row of timeouts.
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        connection = bus.connect();
        ASSERT_TRUE(connection.isConnected());
    }
    void TearDown() override {
        // A test that failed after SIGSTOP leaves the mock stopped. It is woken first, so that the
        // scanner and poller are not ended against a BlueZ that cannot answer.
        if (mock.pid() > 0) ::kill(mock.pid(), SIGCONT);
        // The scanner's callbacks use now, timers and limits. These are declared after it and
        // would be destroyed before it, so it has to end here and not with the fixture.
        scanner.reset();
        poller.reset();
    }

    // Calling this again after mock.stop() is how a test restarts BlueZ. The new mock knows
    // nothing of the old one's devices, so they must be added again.
    void startBluez(bool withAdapter = true) {
        mock = bus.mock({"--system", "--template", "bluez5"}, kBluez, connection);
        if (withAdapter) control("mock.AddAdapter('hci0', 'desk')");
    }
    // Runs python statements with `bus`, `mock` (BlueZ's mock interface), `device(path)` and `dbus`.
    void control(const std::string& code) {
        static const std::string prelude =
            "import dbus, sys\n"
            "bus = dbus.bus.BusConnection(sys.argv[1])\n"
            "MOCK = 'org.freedesktop.DBus.Mock'\n"
            "mock = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock')\n"
            "def device(path): return dbus.Interface(bus.get_object('org.bluez', path), MOCK)\n"
            "def update(path, iface, **props): device(path).UpdateProperties(iface, props)\n"
            // The mock's UpdateProperties cannot carry dictionaries: advertisements are sent as the
            // signal BlueZ sends.
            "def changed(path, iface, **props): device(path).EmitSignal('org.freedesktop.DBus.Properties', "
            "'PropertiesChanged', 'sa{sv}as', [iface, dbus.Dictionary(props, signature='sv'), "
            "dbus.Array([], signature='s')])\n";
        // Python gets the bus address as sys.argv[1] and is waited for, so the change has reached
        // the mock when control() returns. A failed ASSERT leaves only this function; the test
        // itself goes on.
        test::Child child({"/usr/bin/python3", "-c", prelude + code, bus.address});
        ASSERT_EQ(child.wait(), 0) << code;
    }
    void addPhone() { control("mock.AddDevice('hci0', '" + kPhone + "', 'Pixel 7')"); }
    // Only sends the signal: the properties the mock stores stay as they were, so a later listing
    // does not show these values.
    void advertise(const std::string& properties) {
        control("changed('" + kPhonePath + "', 'org.bluez.Device1', " + properties + ")");
    }
    // The count belongs to the running mock. It starts at zero after a restart, and tests that
    // share one mock among several rows have to compare with an earlier count.
    int calls(const std::string& path, const std::string& method) {
        return test::mockCalls(connection, kBluez, QString::fromStdString(path), QString::fromStdString(method));
    }
    // Asks BlueZ's side, while settle() gives the scanner's own view; a test that needs both to
    // agree checks both. An error reply counts as not discovering, and its arguments are then not
    // looked at.
    bool adapterDiscovering() {
        auto message = QDBusMessage::createMethodCall(kBluez, QStringLiteral("/org/bluez/hci0"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
        message.setArguments({QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Discovering")});
        const QDBusMessage reply = connection.call(message);
        return reply.type() == QDBusMessage::ReplyMessage &&
               reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
    }

    // The clock reads now at each call, so a test moves the scanner's time by changing the field.
    // A scanner already held ends only after the new one is built; a test that needs it gone
    // earlier resets it.
    BluezLowEnergyScanner& makeScanner() {
        scanner = std::make_unique<BluezLowEnergyScanner>(
            links, BluezLowEnergyScanner::Options{connection, false, [this] { return now; }, bus.address, timers.option(),
                                                  limits.option()});
        return *scanner;
    }
    // One poll of the Classic poller, waited for.
    std::vector<BluetoothDevice> polled(double at) {
        // poll() starts a poll and returns what the one before it found, so its result is dropped
        // here and latest() is read once the new poll has settled.
        poller->poll(at);
        poller->settle();
        return poller->latest();
    }
    BluetoothTick tick() {
        scanner->settle();
        return tickUnsettled();
    }
    // A tick without waiting for BlueZ's answers first, as when it does not give any.
    BluetoothTick tickUnsettled() {
        scanner->tickNow();
        // If no tick comes within 10 s the test is marked as failed but goes on with an empty
        // tick, so callers can read the result without checking it.
        auto next = scanner->ticks().next(10s);
        EXPECT_TRUE(next.has_value());
        return next.value_or(BluetoothTick{});
    }
    // The result points into the tick's device list, so the tick has to be kept for as long as the
    // pointer is used. The identifier is made with hci0's address; a device on another adapter is
    // not found.
    const BluetoothDevice* heard(const BluetoothTick& t, const std::string& address) {
        const std::string id = "le:" + bluez::lowEnergyIdentifier(kAdapterAddress, address).toString();
        for (const auto& device : t.devices)
            if (device.id == id) return &device;
        return nullptr;
    }
    Uuid phoneId() const { return bluez::lowEnergyIdentifier(kAdapterAddress, kPhone); }

    test::PrivateBus bus;
    // QDBusConnection has no default constructor, so an unconnected one fills the place until
    // SetUp assigns the real one.
    QDBusConnection connection{QString()};
    test::Child mock;
    // Shared with the scanner or poller, so a test can change the signals while they run. In rssi
    // a missing entry means no link, and an entry without a value means a link whose signal cannot
    // be read.
    std::shared_ptr<FakeHciLinks> links = std::make_shared<FakeHciLinks>();
    std::unique_ptr<BluezLowEnergyScanner> scanner;
    std::unique_ptr<BluezClassicPoller> poller;
    Timers timers;
    Timers limits;  // on BlueZ's answers
    double now = 100;
};

TEST_F(BluezRadiosTest, AvailabilityFollowsBluezAndItsAdapter) {
    {
        // No system bus at all: said from the first tick on.
        QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/corvane-bus"),
                                                             QStringLiteral("no-system-bus"));
        ASSERT_FALSE(none.isConnected());
        scanner = std::make_unique<BluezLowEnergyScanner>(
            links, BluezLowEnergyScanner::Options{none, false, [this] { return now; }, "unix:path=/nonexistent/corvane-bus"});
        scanner->start();
        scanner->tickNow();
        const auto first = scanner->ticks().next(10s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->availability, BluetoothAvailability::unsupported);
        EXPECT_EQ(first->service, BluetoothService::noSystemBus);
        scanner.reset();
        // Qt keeps connections by name for the whole process, so this one is dropped by hand,
        // after the scanner that used it has ended.
        QDBusConnection::disconnectFromBus(QStringLiteral("no-system-bus"));
    }
    {
        BluezLowEnergyScanner& s = makeScanner();
        s.start();
        const BluetoothTick nobody = tick();  // nobody owns org.bluez
        EXPECT_EQ(nobody.availability, BluetoothAvailability::unsupported);
        EXPECT_EQ(nobody.service, BluetoothService::notRunning);
        scanner.reset();
    }
    startBluez(false);
    makeScanner().start();
    const BluetoothTick noAdapter = tick();
    EXPECT_EQ(noAdapter.availability, BluetoothAvailability::unsupported);
    EXPECT_EQ(noAdapter.service, BluetoothService::running) << "BlueZ answers: there is no adapter";
    control("mock.AddAdapter('hci0', 'desk')");
    EXPECT_EQ(tick().availability, BluetoothAvailability::on);
    control("update('/org/bluez/hci0', 'org.bluez.Adapter1', Powered=False)");
    const BluetoothTick off = tick();
    EXPECT_EQ(off.availability, BluetoothAvailability::off);
    EXPECT_TRUE(off.devices.empty());
    control("update('/org/bluez/hci0', 'org.bluez.Adapter1', Powered=True)");
    EXPECT_EQ(tick().availability, BluetoothAvailability::on);

    // bluetoothd goes away, and comes back.
    mock.stop();
    // The loss of the name reaches the scanner over the bus in its own time, so ticks are made
    // until one shows it.
    ASSERT_TRUE(test::waitUntil([&] { return tick().service == BluetoothService::notRunning; }, 10000));
    EXPECT_EQ(tick().availability, BluetoothAvailability::unsupported);
    startBluez();
    ASSERT_TRUE(test::waitUntil([&] { return tick().availability == BluetoothAvailability::on; }, 10000));
}

TEST_F(BluezRadiosTest, WhenBluezReturnsTheFollowedDeviceIsLinkedAndScannedForAgain) {
    startBluez();
    addPhone();
    control("update('" + kPhonePath + "', 'org.bluez.Device1', Paired=True)");
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    // Asked for once only. The Connect calls after the restart below have to come from the scanner
    // remembering this wish.
    s.link(phoneId());
    ASSERT_TRUE(test::waitUntil([&] { return calls(kPhonePath, "Connect") == 1; }, 10000));
    mock.stop();
    ASSERT_TRUE(test::waitUntil([&] { return tick().availability == BluetoothAvailability::unsupported; }, 10000));

    // A new bluetoothd that has not connected the phone, and refuses to for now: scanning until it is heard.
    startBluez();
    addPhone();
    // Connect is made to fail before Paired is set, because the scanner connects as soon as it
    // sees a paired device. In the other order the first attempt could succeed and the scan would
    // rest.
    control("device('" + kPhonePath + "').AddMethod('org.bluez.Device1', 'Connect', '', '', "
            "'raise dbus.exceptions.DBusException(\"Page Timeout\", name=\"org.bluez.Error.Failed\")')\n"
            "update('" + kPhonePath + "', 'org.bluez.Device1', Paired=True)");
    ASSERT_TRUE(test::waitUntil([&] { return calls(kPhonePath, "Connect") == 1; }, 10000));
    // settle() returns whether the scanner is scanning once its queued work is done; the mock's
    // Discovering must come to say the same.
    EXPECT_TRUE(test::waitUntil([&] { return s.settle() && adapterDiscovering(); }, 10000));
    tick();  // what the device's appearance brought
    advertise("RSSI=dbus.Int16(-95)");
    const BluetoothTick heardAgain = tick();
    ASSERT_NE(heard(heardAgain, kPhone), nullptr);
    EXPECT_EQ(heard(heardAgain, kPhone)->rssi, -95);
}

TEST_F(BluezRadiosTest, DiscoveryRunsExactlyWhileWanted) {
    startBluez();
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    EXPECT_FALSE(s.settle());  // nothing wanted: no scan at all
    s.setNeedsAllDevices(true);
    EXPECT_TRUE(s.settle());
    EXPECT_TRUE(test::waitUntil([&] { return adapterDiscovering(); }, 10000));
    EXPECT_EQ(calls("/org/bluez/hci0", "SetDiscoveryFilter"), 1);
    s.setNeedsAllDevices(false);
    EXPECT_FALSE(s.settle());
    EXPECT_TRUE(test::waitUntil([&] { return !adapterDiscovering(); }, 10000));
    EXPECT_FALSE(s.settle());  // the adapter's word that discovery ended is in, or it would start a third time
    // stop() ends the scan although all devices are still wanted. The start asked for just before
    // it still goes out, so this second round brings both counts to 2.
    s.setNeedsAllDevices(true);
    s.stop();
    EXPECT_FALSE(s.settle());
    EXPECT_EQ(calls("/org/bluez/hci0", "StartDiscovery"), 2);
    EXPECT_EQ(calls("/org/bluez/hci0", "StopDiscovery"), 2);
}

TEST_F(BluezRadiosTest, ReadingsOfOneSecondFoldIntoOneDevice) {
    startBluez();
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    s.setNeedsAllDevices(true);
    s.settle();
    addPhone();
    tick();  // what the device's appearance brought
    // The four signals fall between two ticks and are folded into one device: values given in one
    // and missing from the next, such as the manufacturer data, are kept.
    advertise("RSSI=dbus.Int16(-80), ManufacturerData=dbus.Dictionary({dbus.UInt16(0x004C): "
              "dbus.ByteArray(b'\\x07\\x19\\x01', variant_level=1)}, signature='qv', variant_level=1)");
    advertise("RSSI=dbus.Int16(-62), UUIDs=dbus.Array(['0000180f-0000-1000-8000-00805f9b34fb', "
              "'0000180a-0000-1000-8000-00805f9b34fb'], signature='s')");
    advertise("RSSI=dbus.Int16(127)");  // not a reading
    advertise("RSSI=dbus.Int16(-75)");
    const BluetoothTick second = tick();
    ASSERT_EQ(second.devices.size(), 1u);
    const BluetoothDevice& phone = second.devices[0];
    EXPECT_EQ(phone.id, "le:" + phoneId().toString());
    EXPECT_EQ(phone.kind, BluetoothDevice::Kind::lowEnergy);
    EXPECT_EQ(phone.name, "Pixel 7");
    // Of -80, -62, 127 and -75 the strongest true reading counts, not the last one. Taking 127 as
    // a reading would make it win over all the others.
    EXPECT_EQ(phone.rssi, -62);
    // 76 is the 0x004C the manufacturer data is filed under, and the type below is the first byte
    // of that data.
    EXPECT_EQ(phone.companyID, 76);
    EXPECT_EQ(phone.appleType, 7);
    EXPECT_EQ(phone.serviceUUIDs, (std::vector<std::string>{"180A", "180F"}));
    EXPECT_FALSE(phone.isPaired);
    EXPECT_EQ(second.time, 100);

    // An Eddystone UID frame as service data of FEAA names a beacon.
    advertise("RSSI=dbus.Int16(-70), ServiceData=dbus.Dictionary({'0000feaa-0000-1000-8000-00805f9b34fb': "
              "dbus.ByteArray(bytes([0x00, 0xE7]) + bytes(range(1, 17)) + b'\\x00\\x00', variant_level=1)}, signature='sv', "
              "variant_level=1)");
    const BluetoothTick third = tick();
    ASSERT_NE(heard(third, kPhone), nullptr);
    ASSERT_TRUE(heard(third, kPhone)->beacon);
    // rfind with position 0 only tests how the text starts; what follows the prefix is not checked
    // here.
    EXPECT_EQ(heard(third, kPhone)->beacon->rfind("Eddystone ", 0), 0u);

    // Silent for a second: absent from the next tick.
    EXPECT_EQ(heard(tick(), kPhone), nullptr);
}

TEST_F(BluezRadiosTest, FollowedDeviceIsLinkedScanningRestsAndARefusedLinkIsAskedForLessAndLessOften) {
    startBluez();
    addPhone();
    control("update('" + kPhonePath + "', 'org.bluez.Device1', Paired=True)");
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    // For a paired device the link is asked for at once. The mock's Connect succeeds and sets
    // Connected, which is what lets the scan rest.
    s.link(phoneId());
    ASSERT_TRUE(test::waitUntil([&] { return calls(kPhonePath, "Connect") == 1; }, 10000));
    EXPECT_FALSE(s.settle()) << "scanning rests while the followed device is connected";

    // Its signal, read over the connection, counts in the tick after the read.
    links->rssi[{kPhone, HciLinks::Link::lowEnergy}] = -48;
    tick();
    const BluetoothTick withSignal = tick();
    ASSERT_NE(heard(withSignal, kPhone), nullptr);
    EXPECT_EQ(heard(withSignal, kPhone)->rssi, -48);
    EXPECT_TRUE(heard(withSignal, kPhone)->isConnected);
    EXPECT_EQ(withSignal.bondedLink, "le:" + phoneId().toString()) << "paired: BlueZ keeps its address";
    EXPECT_FALSE(withSignal.signalError);

    // The link drops and Connect now fails at once, as for an absent device: asked again after
    // 1 s, 2 s, 4 s … and never more often than once a minute, each on a timer of its own.
    control("device('" + kPhonePath + "').AddMethod('org.bluez.Device1', 'Connect', '', '', "
            "'raise dbus.exceptions.DBusException(\"Page Timeout\", name=\"org.bluez.Error.Failed\")')");
    // To the scanner this signal is a dropped link. It does not connect again on the spot but sets
    // the first retry timer, so the count of Connect calls is still 1 when the loop begins.
    advertise("Connected=False");
    EXPECT_TRUE(s.settle()) << "scanning resumes while the followed device is away";
    int connects = 1;
    std::size_t timer = 0;
    // The delay doubles after each failure and is capped: 32 s would be followed by 64, so it
    // becomes 60 and stays there.
    for (double delay : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0}) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(test::waitUntil([&] { return timers.size() == timer + 1; }, 10000));
        EXPECT_EQ(timers.delay(timer), delay);
        // The clock jumps well past the longest delay, so a tick that looked at the time to retry
        // would add a Connect call and fail the next check.
        now += 120;
        tick();
        EXPECT_EQ(calls(kPhonePath, "Connect"), connects) << "ticks do not retry";
        // Each timer fired makes one attempt, and its failure sets the next timer, which the
        // following round waits for. A second timer for the same failure would break the exact
        // size check.
        timers.fire(timer++);
        ASSERT_TRUE(test::waitUntil([&] { return calls(kPhonePath, "Connect") == connects + 1; }, 10000));
        s.settle();
        ++connects;
    }
}

TEST_F(BluezRadiosTest, ADeviceTheUserDidNotPairIsFollowedByItsAdvertisementsAlone) {
    startBluez();
    addPhone();
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    // For a device that is not paired link() only leads to a scan. The wish is kept, though: when
    // Paired comes in at the end, the Connect follows without another call to link().
    s.link(phoneId());
    EXPECT_TRUE(s.settle()) << "scanning for it";
    advertise("RSSI=dbus.Int16(-66)");
    const BluetoothTick first = tick();
    ASSERT_NE(heard(first, kPhone), nullptr);
    EXPECT_EQ(heard(first, kPhone)->rssi, -66);
    EXPECT_FALSE(first.bondedLink) << "not paired: it may change its address";
    now += 5;
    tick();
    s.settle();
    EXPECT_EQ(calls(kPhonePath, "Connect"), 0) << "connecting would make it a permanent device of the system";

    // Paired by its owner meanwhile: now it may be connected to.
    control("update('" + kPhonePath + "', 'org.bluez.Device1', Paired=True)");
    ASSERT_TRUE(test::waitUntil([&] { return calls(kPhonePath, "Connect") == 1; }, 10000));
}

TEST_F(BluezRadiosTest, ARefusedScanIsAskedForAgainLessAndLessOftenAndSaysWhy) {
    startBluez();
    control("device('/org/bluez/hci0').AddMethod('org.bluez.Adapter1', 'StartDiscovery', '', '', "
            "'raise dbus.exceptions.DBusException(\"Resource Not Ready\", name=\"org.bluez.Error.NotReady\")')");
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    s.setNeedsAllDevices(true);
    ASSERT_TRUE(test::waitUntil([&] { return calls("/org/bluez/hci0", "StartDiscovery") == 1; }, 10000));
    EXPECT_FALSE(s.settle());
    // The reason is BlueZ's message followed by the error's name in brackets.
    EXPECT_EQ(tick().scanError, "Resource Not Ready (org.bluez.Error.NotReady)");
    int starts = 1;
    std::size_t timer = 0;
    // Three rounds are enough for the doubling; the timer of the fourth refusal is looked at after
    // the mock has been mended.
    for (double delay : {1.0, 2.0, 4.0}) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(test::waitUntil([&] { return timers.size() == timer + 1; }, 10000));
        EXPECT_EQ(timers.delay(timer), delay);
        now += 100;
        tick();
        EXPECT_EQ(calls("/org/bluez/hci0", "StartDiscovery"), starts) << "ticks do not retry";
        timers.fire(timer++);
        ASSERT_TRUE(test::waitUntil([&] { return calls("/org/bluez/hci0", "StartDiscovery") == starts + 1; }, 10000));
        s.settle();
        ++starts;
    }
    // Ready again: the next attempt scans and the reason goes.
    control("device('/org/bluez/hci0').AddMethod('org.bluez.Adapter1', 'StartDiscovery', '', '', '')");
    ASSERT_TRUE(test::waitUntil([&] { return timers.size() == timer + 1; }, 10000));
    // This timer was set by the fourth refusal, so it follows 1, 2 and 4 s with 8. Mending the
    // mock triggers nothing by itself: the scan starts only when the timer fires.
    EXPECT_EQ(timers.delay(timer), 8);
    timers.fire(timer);
    ASSERT_TRUE(test::waitUntil([&] { return calls("/org/bluez/hci0", "StartDiscovery") == starts + 1; }, 10000));
    EXPECT_TRUE(s.settle());
    EXPECT_FALSE(tick().scanError);
}

// Where the kernel's Bluetooth sockets are out of reach (a sandbox, a container), the connection's
// signal cannot be read: the device is listened for among the advertisements, and that is said.
TEST_F(BluezRadiosTest, AConnectedDeviceWhoseSignalCannotBeReadIsHeardByItsAdvertisements) {
    startBluez();
    addPhone();
    control("update('" + kPhonePath + "', 'org.bluez.Device1', Paired=True)");
    links->rssi[{kPhone, HciLinks::Link::lowEnergy}] = std::nullopt;  // a link, but no reading
    links->failure = "no Bluetooth sockets in this process: Address family not supported by protocol";
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    s.link(phoneId());
    ASSERT_TRUE(test::waitUntil([&] { return calls(kPhonePath, "Connect") == 1; }, 10000));
    EXPECT_FALSE(s.settle()) << "connected: scanning rests until a read fails";
    // The scanner may have scanned before the link came up, so earlier starts and stops are
    // counted here and the checks at the end look only for the one scan added since.
    const int starts = calls("/org/bluez/hci0", "StartDiscovery");
    const int stops = calls("/org/bluez/hci0", "StopDiscovery");
    tick();  // the read fails
    EXPECT_TRUE(s.settle()) << "scanning for its advertisements";
    advertise("RSSI=dbus.Int16(-58)");
    // The tick has two sources at once: the failed read gives signalError and the advertisement
    // gives the RSSI. A failed read must not hide a device that is heard.
    const BluetoothTick heardByAdvertisement = tick();
    EXPECT_EQ(heardByAdvertisement.signalError, links->failure);
    ASSERT_NE(heard(heardByAdvertisement, kPhone), nullptr);
    EXPECT_EQ(heard(heardByAdvertisement, kPhone)->rssi, -58);

    // Readable again: scanning rests, the reading comes over the link and nothing is said.
    links->rssi[{kPhone, HciLinks::Link::lowEnergy}] = -50;
    // This tick's read succeeds and puts the scan to rest. Its value is looked for in the next
    // tick, since a reading counts one tick after it was taken.
    tick();
    EXPECT_FALSE(s.settle());
    const BluetoothTick overTheLink = tick();
    EXPECT_FALSE(overTheLink.signalError);
    ASSERT_NE(heard(overTheLink, kPhone), nullptr);
    EXPECT_EQ(heard(overTheLink, kPhone)->rssi, -50);
    EXPECT_EQ(calls("/org/bluez/hci0", "StartDiscovery"), starts + 1);
    EXPECT_EQ(calls("/org/bluez/hci0", "StopDiscovery"), stops + 1);
}

// A stopped bluetoothd still owns its name; only calls that are never answered tell.
TEST_F(BluezRadiosTest, ABluezThatStopsAnsweringIsSaidAndTakenUpAgainWhenItAnswers) {
    startBluez();
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    EXPECT_EQ(tick().availability, BluetoothAvailability::on);
    s.settle();  // its answer to the tick's call is in
    ::kill(mock.pid(), SIGSTOP);
    tickUnsettled();  // asks for an answer
    // The call went out with the clock at 100. At 0.1 s short of answerWithin the tick still says
    // on; the 0.1 s added next reaches the limit, and the silence is reported.
    now += BluezLowEnergyScanner::answerWithin - 0.1;
    const BluetoothTick waiting = tickUnsettled();
    EXPECT_EQ(waiting.availability, BluetoothAvailability::on) << "a slow answer is no failure";
    now += 0.1;
    const BluetoothTick silent = tickUnsettled();
    EXPECT_EQ(silent.availability, BluetoothAvailability::unsupported);
    EXPECT_EQ(silent.service, BluetoothService::notAnswering);
    now += 60;
    EXPECT_EQ(tickUnsettled().service, BluetoothService::notAnswering);

    ::kill(mock.pid(), SIGCONT);
    // The same scanner recovers by itself once BlueZ answers: neither start() nor a new scanner is
    // needed.
    ASSERT_TRUE(test::waitUntil([&] { return tick().availability == BluetoothAvailability::on; }, 10000));
    s.setNeedsAllDevices(true);
    EXPECT_TRUE(s.settle()) << "scanning as before";
}

// Silence is said when the liveness call's time is up, by a timer armed as it is sent; a call
// answered in time leaves its timer with nothing to say.
TEST_F(BluezRadiosTest, SilenceIsSaidWhenTheLivenessCallsTimeIsUp) {
    startBluez();
    BluezLowEnergyScanner& s = makeScanner();
    s.start();
    EXPECT_EQ(tick().availability, BluetoothAvailability::on);
    s.settle();  // the tick's call is answered
    // One tick has sent one liveness call, and that call has armed one timer.
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits.delay(0), BluezLowEnergyScanner::answerWithin);
    // The call behind this timer has been answered. A timer that did not check for that would
    // report a running BlueZ as silent.
    limits.fire(0);
    EXPECT_EQ(tick().service, BluetoothService::running) << "an answered call is no silence";
    s.settle();  // that tick's call is answered too: the next tick sends one that is not

    ::kill(mock.pid(), SIGSTOP);
    now += 1;
    // Timers are only added, so the current size is the index the next call's timer will have.
    const std::size_t sent = limits.size();
    tickUnsettled();  // sends the next call, whose timer the scanner's queue arms after the tick
    ASSERT_TRUE(test::waitUntil([&] { return limits.size() == sent + 1; }, 10000));
    now += 1;
    EXPECT_EQ(tickUnsettled().availability, BluetoothAvailability::on) << "not said before its time";
    // The clock has not moved since the tick above said on, so the change in the next tick can
    // only come from this timer.
    limits.fire(sent);
    const BluetoothTick silent = tickUnsettled();  // no time has passed for the ticks
    EXPECT_EQ(silent.availability, BluetoothAvailability::unsupported);
    EXPECT_EQ(silent.service, BluetoothService::notAnswering);

    ::kill(mock.pid(), SIGCONT);
    ASSERT_TRUE(test::waitUntil([&] { return tick().availability == BluetoothAvailability::on; }, 10000));
    EXPECT_EQ(tick().service, BluetoothService::running);
}

// A BlueZ that holds its name but gives no listing of its objects, or refuses one, is asked again
// 1 s, 2 s, 4 s … and at most once a minute later, and says meanwhile what is true of it (an error
// of its own is said by its name, never as having no adapter); the followed device is scanned for
// as soon as a listing comes.
TEST_F(BluezRadiosTest, AListingThatFailsIsAskedForAgainLessAndLessOften) {
    struct Row {
        const char* error;
        BluetoothAvailability availability;
        BluetoothService service;
        bool named;  // the tick names the error
    };
    // NoReply and Timeout mean that no answer came, so they count as silence. AccessDenied means
    // denied, with BlueZ taken as running. The other two are answers with an error and are passed
    // on by name, UnknownMethod too, although its name is not one of BlueZ's own.
    const Row rows[] = {
        {"org.freedesktop.DBus.Error.NoReply", BluetoothAvailability::unsupported, BluetoothService::notAnswering, false},
        {"org.freedesktop.DBus.Error.Timeout", BluetoothAvailability::unsupported, BluetoothService::notAnswering, false},
        {"org.freedesktop.DBus.Error.AccessDenied", BluetoothAvailability::denied, BluetoothService::running, false},
        {"org.bluez.Error.Failed", BluetoothAvailability::unsupported, BluetoothService::answeredWithError, true},
        {"org.freedesktop.DBus.Error.UnknownMethod", BluetoothAvailability::unsupported,
         BluetoothService::answeredWithError, true},
    };
    // The start of a python call that replaces the mock's listing. Each use adds the body, either
    // one that raises an error or one that returns the objects.
    const std::string listing = "device('/').AddMethod('org.freedesktop.DBus.ObjectManager', 'GetManagedObjects', "
                                "'', 'a{oa{sa{sv}}}', ";
    startBluez();
    addPhone();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        control(listing + "'raise dbus.exceptions.DBusException(\"no listing\", name=\"" + row.error + "\")')");
        scanner.reset();
        // Cleared only after the old scanner has gone, since that one could still add a timer.
        // Each row then counts its timers from 0.
        timers.clear();
        const int starts = calls("/org/bluez/hci0", "StartDiscovery");
        // All rows share one mock, so the counts carry on from the row before; the 1 added is the
        // listing that start() asks for.
        int listings = calls("/", "GetManagedObjects") + 1;
        BluezLowEnergyScanner& s = makeScanner();
        s.start();
        // The wish is given while no listing has come, so the scanner cannot know the phone yet.
        // It has to keep the wish until it can act on it.
        s.link(phoneId());
        ASSERT_TRUE(test::waitUntil([&] { return calls("/", "GetManagedObjects") == listings; }, 10000));
        const BluetoothTick failed = tick();
        EXPECT_EQ(failed.availability, row.availability);
        EXPECT_EQ(failed.service, row.service);
        EXPECT_EQ(failed.serviceError, row.named ? std::optional<std::string>(row.error) : std::nullopt);
        std::size_t timer = 0;
        for (double delay : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0}) {
            SCOPED_TRACE(delay);
            ASSERT_TRUE(test::waitUntil([&] { return timers.size() == timer + 1; }, 10000));
            EXPECT_EQ(timers.delay(timer), delay);
            // As with the refused link, the clock jumps beyond the longest delay to show that only
            // a timer leads to another listing.
            now += 120;
            const BluetoothTick waiting = tick();
            EXPECT_EQ(waiting.service, row.service);
            EXPECT_EQ(waiting.serviceError, failed.serviceError);
            EXPECT_EQ(calls("/", "GetManagedObjects"), listings) << "ticks do not ask";
            timers.fire(timer++);
            ASSERT_TRUE(test::waitUntil([&] { return calls("/", "GetManagedObjects") == listings + 1; }, 10000));
            ++listings;
        }
        EXPECT_FALSE(s.settle()) << "no adapter to scan with before a listing";
        EXPECT_EQ(calls("/org/bluez/hci0", "StartDiscovery"), starts);

        // It lists again: the next attempt scans for the followed device, and no more are made.
        control(listing + "'ret = {dbus.ObjectPath(k): objects[k].props for k in objects.keys() if k != \"/\"}')");
        // The last attempt in the loop failed too and sets one more timer. Firing it sends the
        // first request that the mended mock answers with its objects.
        ASSERT_TRUE(test::waitUntil([&] { return timers.size() == timer + 1; }, 10000));
        timers.fire(timer++);
        // One start more than before the row: the listing brings the adapter, and the phone linked
        // earlier is wanted, so the scan begins without a further call from the test.
        ASSERT_TRUE(test::waitUntil([&] { return calls("/org/bluez/hci0", "StartDiscovery") == starts + 1; }, 10000));
        EXPECT_TRUE(s.settle());
        const BluetoothTick listed = tick();
        EXPECT_EQ(listed.availability, BluetoothAvailability::on);
        EXPECT_EQ(listed.service, BluetoothService::running);
        EXPECT_EQ(listed.serviceError, std::nullopt);
        EXPECT_EQ(timers.size(), timer) << "no retry after a listing";
    }
}

// bluetoothd takes its name before it lists its adapters: in between, no adapter is no news.
TEST_F(BluezRadiosTest, ABluezThatComesBackIsGivenAMomentToListItsAdapters) {
    startBluez();
    makeScanner().start();
    EXPECT_EQ(tick().availability, BluetoothAvailability::on);
    // In the first round the adapter comes within the grace, in the second it never does. Both
    // begin with a BlueZ that is on, since the first round ends with an adapter.
    for (bool adapterComes : {true, false}) {
        SCOPED_TRACE(adapterComes);
        mock.stop();
        ASSERT_TRUE(test::waitUntil([&] { return tick().service == BluetoothService::notRunning; }, 10000));
        startBluez(false);
        const BluetoothTick back = tick();
        EXPECT_EQ(back.availability, BluetoothAvailability::unsupported);
        EXPECT_EQ(back.service, BluetoothService::notRunning) << "what was said before stands";
        // The clock stood still while BlueZ came back, so this is 0.5 s before the grace ends and
        // notRunning must still stand. In the second round the missing 0.5 s is added, and only
        // then is the lack of an adapter reported.
        now += BluezLowEnergyScanner::adapterGrace - 0.5;
        EXPECT_EQ(tick().service, BluetoothService::notRunning);
        if (adapterComes) {
            control("mock.AddAdapter('hci0', 'desk')");
            EXPECT_EQ(tick().availability, BluetoothAvailability::on);
        } else {
            now += 0.5;
            const BluetoothTick none = tick();
            EXPECT_EQ(none.availability, BluetoothAvailability::unsupported);
            EXPECT_EQ(none.service, BluetoothService::running) << "BlueZ answers: there is no adapter";
        }
    }
}

TEST_F(BluezRadiosTest, UnlinkingDisconnectsOnlyALinkThisScannerMade) {
    startBluez();
    addPhone();
    control("mock.AddDevice('hci0', 'AA:BB:CC:00:00:02', 'Watch')");
    const std::string watchPath = "/org/bluez/hci0/dev_AA_BB_CC_00_00_02";
    control("update('" + watchPath + "', 'org.bluez.Device1', Connected=True)");  // connected by the system
    BluezLowEnergyScanner& s = makeScanner();
    s.start();

    s.link(bluez::lowEnergyIdentifier(kAdapterAddress, "AA:BB:CC:00:00:02"));
    s.settle();
    // The scanner sent no Connect for the watch, so giving it up must leave the system's own
    // connection alone.
    s.link(std::nullopt);
    s.settle();
    EXPECT_EQ(calls(watchPath, "Connect"), 0);
    EXPECT_EQ(calls(watchPath, "Disconnect"), 0);

    control("update('" + kPhonePath + "', 'org.bluez.Device1', Paired=True)");
    s.link(phoneId());
    ASSERT_TRUE(test::waitUntil([&] { return calls(kPhonePath, "Connect") == 1; }, 10000));
    // Lets the answer to Connect come in before the phone is given up, so that the scanner knows
    // the link as its own.
    s.settle();
    s.link(std::nullopt);
    s.settle();
    ASSERT_TRUE(test::waitUntil([&] { return calls(kPhonePath, "Disconnect") == 1; }, 10000));
}

TEST_F(BluezRadiosTest, SystemConnectedDevicesOfferingCommonServices) {
    startBluez();
    BluezLowEnergyScanner& s = makeScanner();
    // The answer comes through a callback that writes to a local variable, so the second settle()
    // has to see it run before the lambda returns. The first one takes in property changes that
    // are still on their way.
    auto ask = [&] {
        std::optional<std::vector<LowEnergyScanner::ConnectedPeripheral>> answer;
        s.settle();
        s.systemConnectedDevices([&](auto devices) { answer = std::move(devices); });
        s.settle();
        // A callback that never ran gives a list with one entry, so it cannot pass for the empty
        // list that two of the checks expect.
        return answer.value_or(std::vector<LowEnergyScanner::ConnectedPeripheral>{{Uuid{}, "no answer"}});
    };
    EXPECT_TRUE(ask().empty());
    addPhone();
    control("mock.AddDevice('hci0', 'AA:BB:CC:00:00:02', 'Keyboard')");
    advertise("Connected=True, UUIDs=dbus.Array(['0000180f-0000-1000-8000-00805f9b34fb'], signature='s')");
    control("update('/org/bluez/hci0/dev_AA_BB_CC_00_00_02', 'org.bluez.Device1', Connected=True, "
            "UUIDs=dbus.Array(['0000fff0-0000-1000-8000-00805f9b34fb'], signature='s'))");
    EXPECT_TRUE(ask().empty()) << "the phone's public address has no LE link yet";
    links->rssi[{kPhone, HciLinks::Link::lowEnergy}] = -50;
    const auto connected = ask();
    // The keyboard is connected as well but offers only fff0, which is not among the common
    // services, so the phone with 180f is the only entry.
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].id, phoneId());
    EXPECT_EQ(connected[0].name, "Pixel 7");
}

// BlueZ says Connected for either link, and a paired phone lists the generic services: a Classic
// phone connected by paging is never its own LE twin. A watch on a random address is LE's alone.
TEST_F(BluezRadiosTest, AClassicPhoneIsNeverItsOwnLowEnergyTwin) {
    startBluez();
    const std::string classicPath = "/org/bluez/hci0/dev_AA_BB_CC_00_00_03";
    const std::string watchPath = "/org/bluez/hci0/dev_7A_BB_CC_00_00_04";
    control("mock.AddDevice('hci0', 'AA:BB:CC:00:00:03', 'Pixel 7')\n"
            "mock.PairDevice('hci0', 'AA:BB:CC:00:00:03', 0x5A020C)\n"
            "update('" + classicPath + "', 'org.bluez.Device1', Connected=True, Class=dbus.UInt32(0x5A020C), "
            "UUIDs=dbus.Array(['00001800-0000-1000-8000-00805f9b34fb', '0000110a-0000-1000-8000-00805f9b34fb'], "
            "signature='s'))\n"
            "mock.AddDevice('hci0', '7A:BB:CC:00:00:04', 'Pixel 7')\n"
            "update('" + watchPath + "', 'org.bluez.Device1', Connected=True, AddressType='random', "
            "UUIDs=dbus.Array(['00001800-0000-1000-8000-00805f9b34fb'], signature='s'))");
    // Even with an LE link to the phone's own address.
    links->rssi[{"AA:BB:CC:00:00:03", HciLinks::Link::lowEnergy}] = -50;
    BluezLowEnergyScanner& s = makeScanner();
    std::optional<std::vector<LowEnergyScanner::ConnectedPeripheral>> answer;
    s.settle();
    s.systemConnectedDevices([&](auto devices) { answer = std::move(devices); });
    s.settle();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 1u);
    // The watch has no link in the fake: its random address is enough to place it on LE. The phone
    // has an LE link and a generic service and is left out all the same.
    EXPECT_EQ(answer->at(0).id, bluez::lowEnergyIdentifier(kAdapterAddress, "7A:BB:CC:00:00:04"));
}

TEST_F(BluezRadiosTest, ClassicPollerReportsPairedDevicesAndPagesPhonesEveryTenSeconds) {
    startBluez();
    poller = std::make_unique<BluezClassicPoller>(links, connection);
    EXPECT_TRUE(poller->poll(1).empty());

    control("mock.AddDevice('hci0', '11:22:33:44:55:66', 'Headset')\n"
            "mock.PairDevice('hci0', '11:22:33:44:55:66', 0x240404)\n"
            "update('/org/bluez/hci0/dev_11_22_33_44_55_66', 'org.bluez.Device1', Connected=True, "
            "Class=dbus.UInt32(0x240404))\n"
            "mock.AddDevice('hci0', '" + kPhone + "', 'Pixel 7')\n"
            "mock.PairDevice('hci0', '" + kPhone + "', 0x5A020C)\n"
            "update('" + kPhonePath + "', 'org.bluez.Device1', Class=dbus.UInt32(0x5A020C))\n"
            "mock.AddDevice('hci0', 'AA:BB:CC:00:00:09', 'Stranger')");
    links->rssi[{"11:22:33:44:55:66", HciLinks::Link::classic}] = -45;
    // With its pages refused the phone stays unconnected and without a signal in all four rounds,
    // and nothing is opened that a later stop() would have to close.
    links->refusePages = true;

    // The first poll pages the phone. At 105 only 5 s have passed; at 110 exactly 10 have, so it
    // is due again; 111 is 1 s after that page.
    for (double t : {100.0, 105.0, 110.0, 111.0}) {
        const auto devices = polled(t);
        ASSERT_EQ(devices.size(), 2u) << "only paired devices";
        const BluetoothDevice& headset = devices[0];
        EXPECT_EQ(headset.id, "classic:11:22:33:44:55:66");
        EXPECT_EQ(headset.kind, BluetoothDevice::Kind::classic);
        EXPECT_EQ(headset.classMajor, 4u);
        EXPECT_EQ(headset.classMinor, 1u);
        EXPECT_TRUE(headset.isPaired);
        EXPECT_TRUE(headset.isConnected);
        EXPECT_EQ(headset.rssi, -45);
        const BluetoothDevice& phone = devices[1];
        EXPECT_EQ(phone.id, "classic:" + kPhone);
        EXPECT_EQ(phone.name, "Pixel 7");
        EXPECT_EQ(phone.classMajor, 2u);
        EXPECT_FALSE(phone.isConnected);
        EXPECT_FALSE(phone.rssi);
    }
    EXPECT_EQ(links->pages, (std::vector<std::string>{kPhone, kPhone})) << "paged at 100 and 110 only";

    // A connected device without a reading counts as close by.
    links->rssi[{"11:22:33:44:55:66", HciLinks::Link::classic}] = 0;
    // The 0 read for the connected headset is not passed on; it comes out as the fixed value -60.
    EXPECT_EQ(polled(112)[0].rssi, -60);
    EXPECT_EQ(poller->latestError(), std::nullopt);

    // BlueZ answers the listing with an error: no device can be heard, and the error is told with
    // the poll that found nothing; once it lists again, so is that.
    const std::string listing = "device('/').AddMethod('org.freedesktop.DBus.ObjectManager', 'GetManagedObjects', "
                                "'', 'a{oa{sa{sv}}}', ";
    control(listing + "'raise dbus.exceptions.DBusException(\"no listing\", name=\"org.bluez.Error.Failed\")')");
    EXPECT_TRUE(polled(113).empty());
    // latestError() belongs to the poll that has just settled, error() to the devices poll()
    // handed over last. Poll 113 failed but handed over what 112 had found, so error() is empty
    // until poll 114 hands over the empty result of 113.
    EXPECT_EQ(poller->latestError(), "org.bluez.Error.Failed");
    EXPECT_EQ(poller->error(), std::nullopt) << "the devices handed over were listed";
    EXPECT_TRUE(poller->poll(114).empty());
    EXPECT_EQ(poller->error(), "org.bluez.Error.Failed");
    // Lets poll 114 end with the failing listing before the mock is mended; otherwise it could
    // meet either answer.
    poller->settle();
    control(listing + "'ret = {dbus.ObjectPath(k): objects[k].props for k in objects.keys() if k != \"/\"}')");
    EXPECT_EQ(polled(115).size(), 2u);
    EXPECT_EQ(poller->latestError(), std::nullopt);
    // Hands over what poll 115 found, and with it the lack of an error.
    EXPECT_EQ(poller->poll(116).size(), 2u);
    EXPECT_EQ(poller->error(), std::nullopt);
    poller->settle();

    // stop() closes only what paging opened, and forgets the paging times.
    links->refusePages = false;
    links->pages.clear();
    // The page is accepted this time, so the poller now holds a connection that it opened itself.
    polled(200);
    poller->stop();
    poller->settle();
    EXPECT_EQ(links->closed, (std::vector<std::string>{kPhone}));
    EXPECT_TRUE(poller->poll(201).empty()) << "nothing of before the stop";
    poller->settle();
    // The second page comes at 201, only 1 s after the first. With the time of the first still
    // remembered, it would not be due before 210.
    EXPECT_EQ(links->pages, (std::vector<std::string>{kPhone, kPhone}));
}

// GetManagedObjects and the controller's Read RSSI can each take a second: never on the caller's
// thread, which is the one that runs the shield.
TEST_F(BluezRadiosTest, ClassicPollsNeverHoldTheCaller) {
    startBluez();
    control("mock.AddDevice('hci0', '11:22:33:44:55:66', 'Headset')\n"
            "mock.PairDevice('hci0', '11:22:33:44:55:66', 0x240404)\n"
            "update('/org/bluez/hci0/dev_11_22_33_44_55_66', 'org.bluez.Device1', Connected=True, "
            "Class=dbus.UInt32(0x240404))");
    links->rssi[{"11:22:33:44:55:66", HciLinks::Link::classic}] = -45;
    poller = std::make_unique<BluezClassicPoller>(links, connection);
    EXPECT_TRUE(poller->poll(1).empty()) << "nothing polled yet";
    poller->settle();
    ASSERT_FALSE(links->readThreads.empty());
    // The fake notes the thread of each read; it must not be the test's own, which is the one that
    // called poll().
    EXPECT_NE(links->readThreads.back(), std::this_thread::get_id());

    // BlueZ stops answering: the caller gets what the last poll found, at once.
    ::kill(mock.pid(), SIGSTOP);
    const auto during = poller->poll(2);
    ::kill(mock.pid(), SIGCONT);
    // The mock is woken before this check, which may end the test, and before settle(), which
    // waits for a poll that needs BlueZ's answer.
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rssi, -45);
    poller->settle();
}

// hci_get_route(address) gives the first adapter whose address differs; each adapter is found by
// its own address instead.
TEST_F(BluezRadiosTest, SignalsAreReadOnTheAdapterBluezNames) {
    startBluez();
    control("mock.AddAdapter('hci1', 'dongle')\n"
            "mock.AddDevice('hci1', '" + kPhone + "', 'Pixel 7')\n"
            "mock.PairDevice('hci1', '" + kPhone + "', 0x5A020C)\n"
            "update('/org/bluez/hci1/dev_AA_BB_CC_00_00_01', 'org.bluez.Device1', Connected=True, "
            "Class=dbus.UInt32(0x5A020C))");
    auto sockets = std::make_shared<FakeHciSockets>();
    // The phone has a Classic link on both adapters, -80 on hci0's and -52 on the other. Only the
    // signal tells afterwards which one was read.
    sockets->adapters = {{kAdapterAddress, {{{kPhone, HciLinks::Link::classic}, -80}}},
                         {"01:02:03:04:05:06", {{{kPhone, HciLinks::Link::classic}, -52}}}};
    poller = std::make_unique<BluezClassicPoller>(
        std::make_shared<SocketHciLinks>(sockets, [](double, std::function<void()>) {}), connection);
    poller->poll(1);
    poller->settle();
    const auto devices = poller->latest();
    ASSERT_EQ(devices.size(), 1u);
    // BlueZ lists the phone under hci1, so its signal is read there; -80 would mean that hci0 had
    // been taken because it has a link to the same address.
    EXPECT_EQ(devices[0].rssi, -52);
}

TEST(SocketHciLinksTest, EachAdapterIsFoundByItsOwnAddress) {
    auto sockets = std::make_shared<FakeHciSockets>();
    sockets->adapters = {{kAdapterAddress, {{{kPhone, HciLinks::Link::lowEnergy}, -70}}},
                         {"01:02:03:04:05:06", {{{kPhone, HciLinks::Link::classic}, -52}}}};
    SocketHciLinks links(sockets, [](double, std::function<void()>) {});
    const struct {
        std::string adapter;
        HciLinks::Link link;
        // An absent value stands for no link as well, so hasLink() is checked against the same
        // field. Each adapter holds one kind of link, so a lookup that ignored the adapter or the
        // kind would find a signal where none is expected. The last row names an adapter that does
        // not exist.
        std::optional<int> rssi;
    } cases[] = {
        {"01:02:03:04:05:06", HciLinks::Link::classic, -52},
        {kAdapterAddress, HciLinks::Link::classic, std::nullopt},
        {kAdapterAddress, HciLinks::Link::lowEnergy, -70},
        {"01:02:03:04:05:06", HciLinks::Link::lowEnergy, std::nullopt},
        {"09:09:09:09:09:09", HciLinks::Link::classic, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        EXPECT_EQ(links.readRssi(c.adapter, kPhone, c.link).rssi, c.rssi);
        EXPECT_EQ(links.hasLink(c.adapter, kPhone, c.link), c.rssi.has_value());
    }
}

// The controller's own page timeout is about 5 s; a page has 2 s, kept by a timer of its own.
TEST(SocketHciLinksTest, APageIsAbandonedWhenItsBudgetIsSpent) {
    FakeScheduler scheduler;
    auto sockets = std::make_shared<FakeHciSockets>();
    // Ties the page's budget to the fake clock, so the 2 s pass in two calls to advance().
    SocketHciLinks links(sockets, [&](double seconds, std::function<void()> task) {
        scheduler.after(seconds, std::move(task));
    });
    ASSERT_TRUE(links.page(kAdapterAddress, kPhone));
    ASSERT_EQ(sockets->pages, (std::vector<std::string>{kAdapterAddress + " " + kPhone}));
    scheduler.advance(1.9);
    EXPECT_TRUE(sockets->closed.empty()) << "within its budget";
    scheduler.advance(0.1);
    // The fake hands out sockets numbered from 10, so 10 is the first page and 11 the second one
    // below.
    EXPECT_EQ(sockets->closed, (std::vector<int>{10})) << "abandoned after 2 s";

    // A page that connected stays open until it is closed.
    ASSERT_TRUE(links.page(kAdapterAddress, kPhone));
    sockets->states[11] = HciSockets::PageState::connected;
    // The budget runs out in these 10 s for the second page too, but the socket is connected by
    // then and is left open.
    scheduler.advance(10);
    EXPECT_EQ(sockets->closed, (std::vector<int>{10}));
    // Only the device's address is given: the links themselves remember which socket its page
    // opened.
    links.close(kPhone);
    EXPECT_EQ(sockets->closed, (std::vector<int>{10, 11}));
}

}  // namespace
}  // namespace corvane
