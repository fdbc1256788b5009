// The whole program in Bluetooth-only mode against a stand-in BlueZ on a private system bus: what
// the status says when BlueZ or the bus is missing, and that following resumes when BlueZ returns.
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

class BluetoothProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop.running()) << "Xvfb did not start";
        folder = fs::temp_directory_path() / ("corvane-bt-" + std::to_string(getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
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

    // BlueZ with one adapter and the phone, which advertises every quarter second at the signal
    // written in the file "rssi".
    void startBluez() {
        bluez = testing::Child({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"},
                               {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress()}});
        ASSERT_TRUE(testing::waitFor(
            [&] { return control("bus.get_object('org.bluez', '/').Introspect(dbus_interface='org.freedesktop.DBus.Introspectable')"); },
            30));
        ASSERT_TRUE(control("mock.AddAdapter('hci0', 'desk')\nmock.AddDevice('hci0', '" + kPhone + "', 'Ada’s Phone')"));
        radio = testing::Child(
            {"/usr/bin/python3", "-c",
             "import dbus, sys, time\n"
             "bus = dbus.bus.BusConnection(sys.argv[1])\n"
             "phone = dbus.Interface(bus.get_object('org.bluez', '" + kPhonePath + "'), 'org.freedesktop.DBus.Mock')\n"
             "while True:\n"
             "    rssi = int(open(sys.argv[2]).read())\n"
             "    phone.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
             "['org.bluez.Device1', dbus.Dictionary({'RSSI': dbus.Int16(rssi)}, signature='sv'), "
             "dbus.Array([], signature='s')])\n"
             "    time.sleep(0.25)\n",
             busAddress(), (folder / "rssi").string()},
            {});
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
}

}  // namespace
}  // namespace corvane
