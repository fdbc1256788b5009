// The whole program in Bluetooth-only mode against a stand-in BlueZ on a private system bus: what
// the status says when BlueZ or the bus is missing or BlueZ does not answer, that following resumes
// when BlueZ returns, and that the phone is followed across address changes but never through a
// device that only takes its name.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Desktop.h"
#include "ReplayScene.h"
#include "bluetooth/bluez/BluezDevice.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Desktop;

const std::string kPhone = "AA:BB:CC:00:00:01";
const std::string kPhonePath = "/org/bluez/hci0/dev_AA_BB_CC_00_00_01";
const std::string kAdapterAddress = "00:01:02:03:04:05";  // what the stand-in gives hci0
const std::string kGone = "status: Bluetooth is unavailable: the Bluetooth service is not running";
const std::string kNoBus = "status: Bluetooth is unavailable: there is no system bus";
const std::string kFollowing = "status: Following Ada’s Phone";
const std::string kWarning = "symbol: eye.trianglebadge.exclamationmark";
const std::string kNotAnswering = "status: Bluetooth is unavailable: the Bluetooth service is not answering";
const std::string kFailed =
    "status: Bluetooth is unavailable: the Bluetooth service answered with an error (org.bluez.Error.Failed)";
const std::string kNoAdapter = "status: This computer has no Bluetooth LE";
const std::string kMovedAway = "status: Locked: Ada’s Phone moved away";
const std::string kCovered = "screens covered (reason deviceAway)";
const std::string kOther = "AA:BB:CC:00:00:02";
const std::string kOtherPath = "/org/bluez/hci0/dev_AA_BB_CC_00_00_02";

std::string radioID(const std::string& address) {
    return "le:" + bluez::lowEnergyIdentifier(kAdapterAddress, address).toString();
}

class BluetoothProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop.running()) << "Xvfb did not start";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');  // a parameterised test's
        folder = fs::temp_directory_path() / ("corvane-bt-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        testing::ReplayScene scene(folder / "frames");
        scene.add(testing::ReplayScene::background(), 8);

        // Bluetooth only, switched on, following the phone; its desk signal is −60 dBm.
        Preferences preferences;
        preferences.detectionMode = Preferences::DetectionMode::bluetooth;
        preferences.pairedDevice = PairedDevice{
            Uuid::random(),
            "Ada’s Phone",
            "le:" + bluez::lowEnergyIdentifier(kAdapterAddress, kPhone).toString(),
            DeviceSignature{"Ada’s Phone", std::nullopt, {}, std::nullopt},
            DeviceCategory::phone,
            DeskMeasurement{-60, SignalQuality::regular}};
        testing::ReplayScene::storeSettingsAndWelcomed(folder / "config", preferences);
        testing::ReplayScene::storeOn(folder / "config");
    }

    void TearDown() override {
        program.stop();
        if (bluez.pid() > 0) ::kill(bluez.pid(), SIGCONT);
        other.stop();
        radio.stop();
        bluez.stop();
        bus.stop();
        if (!HasFailure()) fs::remove_all(folder);
    }

    std::string busAddress() const { return "unix:path=" + (folder / "system_bus_socket").string(); }

    void startBus() {
        bus = testing::Child({"dbus-daemon", "--session", "--nofork", "--address=" + busAddress()}, {});
        ASSERT_TRUE(testing::waitFor([&] { return fs::exists(folder / "system_bus_socket"); }, 30));
    }

    // Runs python statements with `bus`, `mock` (the stand-in's control interface) and `device(path)`.
    bool control(const std::string& code) const {
        static const std::string prelude =
            "import dbus, sys, time\n"
            "bus = dbus.bus.BusConnection(sys.argv[1])\n"
            "mock = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock')\n"
            "def device(path): return dbus.Interface(bus.get_object('org.bluez', path), 'org.freedesktop.DBus.Mock')\n";
        testing::Child child({"/usr/bin/python3", "-c", prelude + code, busAddress()}, {});
        const auto status = child.wait(30);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    // A device that advertises every quarter second at the signal written in the file `rssiFile`.
    // A phone that changes its address is heard once more at the old one (`first`), then appears
    // at the new one (`adding`, named `name`), all at once.
    testing::Child advertiser(const std::string& path, const fs::path& rssiFile, const std::string& first = {},
                              const std::string& adding = {}, const std::string& name = {}) const {
        const std::string emitter =
            "def emit(path, rssi):\n"
            "    dbus.Interface(bus.get_object('org.bluez', path), 'org.freedesktop.DBus.Mock').EmitSignal("
            "'org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', ['org.bluez.Device1', "
            "dbus.Dictionary({'RSSI': dbus.Int16(rssi)}, signature='sv'), dbus.Array([], signature='s')])\n";
        return testing::Child({"/usr/bin/python3", "-c",
                               "import dbus, sys, time\n"
                               "bus = dbus.bus.BusConnection(sys.argv[1])\n" + emitter +
                                   "if sys.argv[4]: emit(sys.argv[4], int(open(sys.argv[3]).read()))\n"
                                   "if sys.argv[5]: dbus.Interface(bus.get_object('org.bluez', '/'), "
                                   "'org.bluez.Mock').AddDevice('hci0', sys.argv[5], sys.argv[6])\n"
                                   "while True:\n"
                                   "    emit(sys.argv[2], int(open(sys.argv[3]).read()))\n"
                                   "    time.sleep(0.25)\n",
                               busAddress(), path, rssiFile.string(), first, adding, name},
                              {});
    }
    // What the program has stored of the paired device's radio.
    std::string storedSettings() const {
        std::ifstream in(folder / "config" / "Corvane" / "Corvane.conf");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // BlueZ with one adapter and the phone, which advertises every quarter second at the signal
    // written in the file "rssi".
    void startBluez() {
        bluez = testing::Child({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"},
                               {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress()}});
        ASSERT_TRUE(testing::waitFor(
            [&] { return control("bus.get_object('org.bluez', '/').Introspect(dbus_interface='org.freedesktop.DBus.Introspectable')"); },
            30));
        ASSERT_TRUE(control("mock.AddAdapter('hci0', 'desk')\nmock.AddDevice('hci0', '" + kPhone + "', 'Ada’s Phone')"));
        radio = advertiser(kPhonePath, folder / "rssi");
    }
    // The stand-in answers every other call at once but holds each listing of its objects until
    // `seconds` after the first one came, as a bluetoothd that is slow to start.
    bool holdListings(double seconds) const {
        return control(R"(code = '''
self.heldFor = args[0]
self.heldUntil = None
self.heldListing = self.methods['org.freedesktop.DBus.ObjectManager']['GetManagedObjects']
def held(obj, ok, fail):
    import time
    from gi.repository import GLib
    def answer():
        try:
            ok(obj.heldListing[3](obj))
        except Exception as e:
            fail(e)
        return False
    if obj.heldUntil is None:
        obj.heldUntil = time.monotonic() + obj.heldFor
    GLib.timeout_add(max(0, int((obj.heldUntil - time.monotonic()) * 1000)), answer)
method = dbus.service.method('org.freedesktop.DBus.ObjectManager', in_signature='', out_signature='a{oa{sa{sv}}}',
                             async_callbacks=('ok', 'fail'))(held)
self.methods['org.freedesktop.DBus.ObjectManager']['GetManagedObjects'] = self.heldListing[:3] + (method,)
'''
device('/').AddMethod('org.corvane.Test', 'HoldListings', 'd', '', code)
dbus.Interface(bus.get_object('org.bluez', '/'), 'org.corvane.Test').HoldListings(dbus.Double()" +
                       std::to_string(seconds) + "))");
    }
    // The stand-in answers each listing of its objects with org.bluez.Error.Failed until `seconds`
    // after the first one came, as a bluetoothd whose adapter is not ready yet.
    bool refuseListings(double seconds) const {
        return control(R"(code = '''
self.refusedFor = args[0]
self.refusedUntil = None
self.refusedListing = self.methods['org.freedesktop.DBus.ObjectManager']['GetManagedObjects']
def refused(obj):
    import time
    if obj.refusedUntil is None:
        obj.refusedUntil = time.monotonic() + obj.refusedFor
    if time.monotonic() < obj.refusedUntil:
        raise dbus.exceptions.DBusException('Operation failed', name='org.bluez.Error.Failed')
    return obj.refusedListing[3](obj)
method = dbus.service.method('org.freedesktop.DBus.ObjectManager', in_signature='',
                             out_signature='a{oa{sa{sv}}}')(refused)
self.methods['org.freedesktop.DBus.ObjectManager']['GetManagedObjects'] = self.refusedListing[:3] + (method,)
'''
device('/').AddMethod('org.corvane.Test', 'RefuseListings', 'd', '', code)
dbus.Interface(bus.get_object('org.bluez', '/'), 'org.corvane.Test').RefuseListings(dbus.Double()" +
                       std::to_string(seconds) + "))");
    }
    // The last status the program said, or nothing.
    std::string lastStatus() const {
        const std::string text = output();
        const auto at = text.rfind("status: ");
        if (at == std::string::npos) return {};
        return text.substr(at, text.find('\n', at) - at);
    }
    // The phone paired with this computer (the stand-in knows no Bonded): Corvane connects to it.
    bool bond() const {
        return control("device('" + kPhonePath + "').UpdateProperties('org.bluez.Device1', {'Paired': True})");
    }
    void setSignal(int rssi) const { std::ofstream(folder / "rssi") << rssi; }

    void start(const std::string& systemBus) {
        log = (folder / "corvane.log").string();
        auto env = desktop.env();
        env["XDG_CONFIG_HOME"] = (folder / "config").string();
        fs::create_directories(folder / "runtime");
        fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        env["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
        env["XDG_DATA_HOME"] = (folder / "data").string();
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder / "no-session-bus").string();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus;
        env["QT_LOGGING_RULES"] = "com.tamsivorell.Corvane.App.debug=true";
        program = testing::Child({CORVANE_PROGRAM, "--camera", "replay-loop:" + (folder / "frames").string()}, env, log);
    }

    std::string output() const {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Whether `line` was logged after the output's first `since` characters.
    bool loggedAfter(const std::string& line, std::size_t since) const {
        return output().find(line, since) != std::string::npos;
    }

    Desktop desktop{1024, 768};
    fs::path folder;
    std::string log;
    testing::Child bus;
    testing::Child bluez;
    testing::Child radio;
    testing::Child other;
    testing::Child program;
};

TEST_F(BluetoothProgram, BluezGoingAwayIsSaidAndFollowingResumesWhenItReturns) {
    startBus();
    setSignal(-60);
    startBluez();
    start(busAddress());
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("paired device: near", 0); }, 60)) << output();
    ASSERT_TRUE(loggedAfter(kFollowing, 0)) << output();

    // bluetoothd goes away: said plainly, with the warning symbol, within 5 s.
    std::size_t mark = output().size();
    radio.stop();
    bluez.stop();
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kGone, mark) && loggedAfter(kWarning, mark); }, 5))
        << output();
    EXPECT_FALSE(loggedAfter(kFollowing, mark)) << output();

    // It returns: the phone is followed again, and moving away covers the screens.
    mark = output().size();
    startBluez();
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter(kFollowing, mark); }, 30)) << output();
    // Heard again: −60 dBm is the desk's 0.6 m.
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("paired device at about 0.6 m", mark); }, 30)) << output();
    setSignal(-95);
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter("screens covered (reason deviceAway)", mark); }, 30))
        << output();
}

TEST_F(BluetoothProgram, WithoutASystemBusBluetoothIsUnavailable) {
    start("unix:path=" + (folder / "no-system-bus").string());
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("status: ", 0); }, 60)) << output();
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kNoBus, 0) && loggedAfter(kWarning, 0); }, 5)) << output();
    EXPECT_FALSE(loggedAfter(kFollowing, 0)) << "nothing is followed before Bluetooth is known\n" << output();
}

TEST_F(BluetoothProgram, WithoutBluezNothingIsSaidToBeFollowed) {
    startBus();
    start(busAddress());
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kGone, 0) && loggedAfter(kWarning, 0); }, 60)) << output();
    EXPECT_FALSE(loggedAfter(kFollowing, 0)) << output();
}

// The owner's phone is paired: BlueZ keeps its address. When the owner leaves with it, a device
// advertising its name at the desk is another device, and the screens are covered.
TEST_F(BluetoothProgram, AnImpostorOfABondedPhoneIsRefused) {
    startBus();
    setSignal(-60);
    startBluez();
    ASSERT_TRUE(bond());
    start(busAddress());
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("paired device: near", 0); }, 60)) << output();

    const std::size_t mark = output().size();
    const auto left = std::chrono::steady_clock::now();
    radio.stop();
    std::ofstream(folder / "other-rssi") << -60;
    ASSERT_TRUE(control("mock.AddDevice('hci0', '" + kOther + "', 'Ada’s Phone')"));
    other = advertiser(kOtherPath, folder / "other-rssi");
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter(kCovered, mark); }, 60)) << output();
    EXPECT_LE(std::chrono::steady_clock::now() - left, std::chrono::seconds(40));
    // The status line follows the covering on a later turn of the program's loop.
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kMovedAway, mark); }, 10)) << output();
    EXPECT_EQ(storedSettings().find(radioID(kOther)), std::string::npos) << "the impostor was never adopted";
    EXPECT_NE(storedSettings().find(radioID(kPhone)), std::string::npos);
}

// A phone that is not paired changes its address now and then: the new address, first heard in
// the same second as the old one's last advertisement, is the phone. Nothing is covered.
TEST_F(BluetoothProgram, AnUnpairedPhoneIsFollowedToItsNewAddress) {
    startBus();
    setSignal(-60);
    startBluez();
    start(busAddress());
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("paired device: near", 0); }, 60)) << output();

    std::size_t mark = output().size();
    std::ofstream(folder / "other-rssi") << -60;
    radio.stop();
    other = advertiser(kOtherPath, folder / "other-rssi", kPhonePath, kOther, "Ada’s Phone");
    ASSERT_TRUE(testing::waitFor([&] { return storedSettings().find(radioID(kOther)) != std::string::npos; }, 60))
        << output();
    EXPECT_FALSE(loggedAfter(kCovered, mark)) << output();

    // Followed at its new address: moving away covers the screens.
    mark = output().size();
    std::ofstream(folder / "other-rssi") << -95;
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kCovered, mark); }, 30)) << output();
}

// Here the process has no Bluetooth sockets of the kernel: the connection's signal cannot be read,
// and the connected phone is followed by its advertisements.
TEST_F(BluetoothProgram, ALinkWithoutSignalIsFollowedByAdvertisements) {
    startBus();
    setSignal(-60);
    startBluez();
    ASSERT_TRUE(bond());
    start(busAddress());
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("paired device: near", 0); }, 60)) << output();
    EXPECT_TRUE(loggedAfter("Could not read the connection's signal", 0)) << output();
    const std::size_t mark = output().size();
    setSignal(-95);
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kCovered, mark); }, 30)) << output();
    // The status line follows the covering on a later turn of the program's loop.
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kMovedAway, mark); }, 10)) << output();
}

// A stopped bluetoothd keeps its name on the bus and answers nothing: said as such. The screens are
// covered once the phone has been silent long enough, but not for its moving away.
TEST_F(BluetoothProgram, AHungBluezIsSaidNotCalledMovingAway) {
    startBus();
    setSignal(-60);
    startBluez();
    start(busAddress());
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("paired device: near", 0); }, 60)) << output();

    const std::size_t mark = output().size();
    radio.stop();
    ::kill(bluez.pid(), SIGSTOP);
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kNotAnswering, mark) && loggedAfter(kWarning, mark); }, 30))
        << output();
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kCovered, mark); }, 60)) << output();
    ::kill(bluez.pid(), SIGCONT);
    radio = advertiser(kPhonePath, folder / "rssi");
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("BlueZ answers again", mark); }, 30)) << output();
    const std::size_t back = output().find("BlueZ answers again", mark);
    EXPECT_EQ(output().substr(mark, back - mark).find(kMovedAway), std::string::npos)
        << "while BlueZ was silent, the lock was its failure\n"
        << output();

    // The status follows it at once: the lock stands, said as what BlueZ did, not as BlueZ still
    // silent nor as the phone moving away.
    const std::string happened = "status: Locked: the Bluetooth service did not answer";
    EXPECT_TRUE(testing::waitFor([&] { return lastStatus() == happened; }, 10)) << output();
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("paired device: near", back); }, 30)) << output();
    EXPECT_EQ(lastStatus(), happened) << output();
}

// How a bluetoothd that answers its liveness call gives no listing of its objects at start, and what
// the status says of it meanwhile.
struct NoListing {
    const char* name;
    bool refused;  // answered with an error for 5 s; otherwise held for 30 s
    std::string said;
    double saidWithin;  // s
};

void PrintTo(const NoListing& row, std::ostream* out) { *out << row.name; }

class BluetoothProgramStart : public BluetoothProgram, public ::testing::WithParamInterface<NoListing> {};

// A bluetoothd that answers its liveness call but gives no listing of its objects at start, slow to
// give it or answering with an error: it is said for what it is meanwhile (it runs, and whether it
// has an adapter is not known), the listing is asked for again, and the phone is followed once it
// comes.
TEST_P(BluetoothProgramStart, ABluezNotListingAtStartIsFollowedOnceItLists) {
    const NoListing& row = GetParam();
    startBus();
    setSignal(-60);
    startBluez();
    ASSERT_TRUE(row.refused ? refuseListings(5) : holdListings(30));
    start(busAddress());
    // The bus gives up on a held listing before BlueZ gives it; a refusal comes at once.
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter(row.said, 0) && loggedAfter(kWarning, 0); }, row.saidWithin))
        << output();
    // BlueZ lists a few seconds later; the phone is followed within a minute of that.
    ASSERT_TRUE(testing::waitFor([&] { return loggedAfter("paired device: near", 0); }, 65)) << output();
    EXPECT_TRUE(loggedAfter(kFollowing, 0)) << output();
    EXPECT_FALSE(loggedAfter(kGone, 0)) << "it ran all along\n" << output();
    EXPECT_FALSE(loggedAfter(kNoAdapter, 0)) << "it never listed no adapter\n" << output();

    // Followed: its leaving covers the screens.
    const std::size_t mark = output().size();
    setSignal(-95);
    EXPECT_TRUE(testing::waitFor([&] { return loggedAfter(kCovered, mark); }, 30)) << output();
}

INSTANTIATE_TEST_SUITE_P(Starts, BluetoothProgramStart,
                         ::testing::Values(NoListing{"slow", false, kNotAnswering, 90},
                                           NoListing{"failing", true, kFailed, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
