/*
 * Tests the Bluetooth debug panel in two layers. The first tests call the functions that turn
 * devices and scanner states into row texts, detail lines, problem messages and the filtered list.
 * The others build the panel over a monitor with a fake scanner, feed it devices at chosen times
 * with tick, and read the result from the widgets. Scanning, recording and following live in the
 * monitor, so the tests compare what the panel shows with what the monitor says, also after the
 * panel has been destroyed and built anew.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>

#include "ScratchDataHome.h"
#include "app/RecordingFile.h"
#include "bluetooth/MonitorHarness.h"
#include "diagnostics/BluetoothDebugContent.h"
#include "diagnostics/BluetoothDebugView.h"
#include "diagnostics/DebugView.h"

namespace corvane {
namespace {

using namespace bluetoothdebug;

TEST(BluetoothDebugContent, RowsTellSignalAgeAndDistance) {
    struct Case {
        const char* name;
        std::optional<double> rssi;
        std::optional<double> lastHeard;
        QString signal, age;
        bool dimmed;
    };
    // The last column shows the distance while a device is fresh and the time since it was heard
    // once it is not: 3.0 s still reads as a distance, 12.3 s reads "12 s ago". Dimming follows
    // the age and not the signal, so a device heard 1.0 s ago without a signal stays undimmed with
    // an empty column.
    const Case cases[] = {
        {"heard now", -67, 0, "-67 dBm", "≈ 2.1 m", false},
        {"heard 3.0 s ago", -59, 3.0, "-59 dBm", "≈ 1.0 m", false},
        {"heard 12.3 s ago", -59, 12.3, "-59 dBm", "12 s ago", true},
        {"never heard", std::nullopt, std::nullopt, "–", "not heard", true},
        {"fresh without a signal", std::nullopt, 1.0, "–", "", false},
    };
    for (const auto& c : cases) {
        const DeviceRow row = deviceRow(lowEnergy(phoneID, "Phone", c.rssi), c.lastHeard);
        EXPECT_EQ(row.signal, c.signal) << c.name;
        EXPECT_EQ(row.age, c.age) << c.name;
        EXPECT_EQ(row.dimmed, c.dimmed) << c.name;
    }
}

TEST(BluetoothDebugContent, DetailsProblemsAndFilter) {
    BluetoothDevice le = lowEnergy(phoneID, "Phone", -50);
    le.isPaired = le.isConnected = true;
    // The last part is the first 8 characters of the address, after the "le:" prefix.
    EXPECT_EQ(details(le), "Bluetooth LE · paired · connected · 00000000");
    EXPECT_EQ(details(classic(classicPhoneID, "Old Phone", std::nullopt)), "Bluetooth Classic · paired · 00-11-22");
    // BlueZ writes addresses with colons: the short form is still the address's first 8 characters.
    EXPECT_EQ(details(classic("classic:A4:C3:F0:85:AC:E5", "Phone", -50)),
              "Bluetooth Classic · paired · connected · A4:C3:F0");

    // Without a reason to scan there is no problem to tell, whatever state Bluetooth is in.
    EXPECT_FALSE(problem({}, BluetoothAvailability::off));
    EXPECT_EQ(problem({Scan::following}, BluetoothAvailability::off), "Bluetooth is off.");
    EXPECT_EQ(problem({Scan::debug}, BluetoothAvailability::unsupported), "This computer has no Bluetooth LE.");
    EXPECT_FALSE(problem({Scan::debug}, BluetoothAvailability::on));
    // A fault of the service is named ahead of the missing adapter: all these cases pass
    // "unsupported" too, yet the message must not blame the computer.
    EXPECT_EQ(problem({Scan::debug}, BluetoothAvailability::unsupported, BluetoothService::notRunning),
              "The Bluetooth service (bluetoothd) is not running.");
    EXPECT_EQ(problem({Scan::debug}, BluetoothAvailability::unsupported, BluetoothService::noSystemBus),
              "There is no system bus to reach Bluetooth through.");
    // After the service state come three optional errors: from starting the scan, from reading the
    // connection's signal, and from the service's own answer. Each has its own opening words.
    EXPECT_EQ(problem({Scan::debug}, BluetoothAvailability::on, BluetoothService::running,
                      "Resource Not Ready (org.bluez.Error.NotReady)"),
              "Could not start scanning: Resource Not Ready (org.bluez.Error.NotReady)");
    EXPECT_EQ(problem({Scan::debug}, BluetoothAvailability::unsupported, BluetoothService::notAnswering),
              "The Bluetooth service (bluetoothd) is not answering.");
    EXPECT_EQ(problem({Scan::debug}, BluetoothAvailability::unsupported, BluetoothService::answeredWithError,
                      std::nullopt, std::nullopt, "org.bluez.Error.Failed"),
              "The Bluetooth service (bluetoothd) answered with an error (org.bluez.Error.Failed).");
    EXPECT_EQ(problem({Scan::following}, BluetoothAvailability::on, BluetoothService::running, std::nullopt,
                      "the kernel has no such connection"),
              "Could not read the connection's signal: the kernel has no such connection");

    // A beacon has no name but can still be recognised, so the named-only filter keeps it. It
    // drops "le:U", which has neither a name nor a beacon text.
    BluetoothDevice beacon = lowEnergy("le:B", std::nullopt, -70);
    beacon.beacon = "iBeacon 00000000-0000-0000-0000-000000000000 1 2";
    const std::vector<BluetoothDevice> heard{lowEnergy("le:A", "Named", -60), lowEnergy("le:U", std::nullopt, -60),
                                             beacon};
    const auto ids = [](const std::vector<BluetoothDevice>& devices) {
        std::vector<std::string> result;
        for (const auto& d : devices) result.push_back(d.id);
        return result;
    };
    EXPECT_EQ(ids(visibleDevices(heard, true, std::nullopt)), (std::vector<std::string>{"le:A", "le:B"}));
    // The third argument exempts one device from the filter. It comes back in its old place
    // between the others, not at the end.
    EXPECT_EQ(ids(visibleDevices(heard, true, std::string("le:U"))), (std::vector<std::string>{"le:A", "le:U", "le:B"}));
    EXPECT_EQ(ids(visibleDevices(heard, false, std::nullopt)).size(), 3u);
}

// The panel over the real monitor with fake radios; recordings land in a scratch folder.
class BluetoothPanel : public MonitorHarness {
  public:
    // A fatal failure here keeps the test body from running, so no recording is made without a
    // valid scratch folder.
    void SetUp() override { ASSERT_TRUE(scratch.isValid()); }
    // The panel was given the monitor and the scheduler, so it goes while the whole fixture still
    // exists.
    void TearDown() override { panel.reset(); }

    // Shows the panel and, as its user would, switches Listen on.
    BluetoothDebugView& open(bool listen = true) {
        // The new panel is built before the assignment destroys an old one. Tests that reopen the
        // panel therefore reset it first, so that two never exist side by side. The reveal
        // callback only notes the path, so no file manager opens.
        panel = std::make_unique<BluetoothDebugView>(*monitor, scheduler,
                                                     [this](const QString& path, std::function<void()>) { revealed.push_back(path); });
        panel->resize(340, 700);
        // A child widget counts as visible only when its parents are shown, so the isVisible
        // checks need a panel that is really on show.
        panel->show();
        QApplication::processEvents();
        if (listen) panel->listenSwitch()->setChecked(true);
        return *panel;
    }

    // The list as shown: section titles in brackets, then "name | signal | age".
    std::vector<std::string> shown() const {
        std::vector<std::string> lines;
        for (const auto& e : panel->listModel()->entries()) {
            // An entry is either a section title or a device row, and a non-empty header marks the
            // title. Sizes of this list therefore include the titles.
            if (!e.header.isEmpty()) {
                lines.push_back("[" + e.header.toStdString() + "]");
            } else {
                lines.push_back((e.row.name + " | " + e.row.signal + " | " + e.row.age).toStdString());
            }
        }
        return lines;
    }

    testing::ScratchDataHome scratch;
    std::unique_ptr<BluetoothDebugView> panel;
    std::vector<QString> revealed;
};

TEST_F(BluetoothPanel, ListensWhileSwitchedOnAndGoesOnWithoutThePanel) {
    BluetoothDebugView& p = open(false);
    EXPECT_FALSE(monitor->scanReasons().contains(Scan::debug)) << "opening the panel starts nothing";
    EXPECT_FALSE(p.listenSwitch()->isChecked());
    p.listenSwitch()->setChecked(true);
    EXPECT_TRUE(monitor->scanReasons().contains(Scan::debug));
    p.listenSwitch()->setChecked(false);
    EXPECT_FALSE(monitor->scanReasons().contains(Scan::debug));
    // With nothing else scanning no problem shows, even with Bluetooth off.
    tick(1, {}, BluetoothAvailability::off);
    // Bluetooth is just as off in the next tick, but by then Listen gives a reason to scan, and
    // the message appears.
    EXPECT_FALSE(p.problemLabel()->isVisible());
    p.listenSwitch()->setChecked(true);
    tick(2, {}, BluetoothAvailability::off);
    EXPECT_TRUE(p.problemLabel()->isVisible());
    EXPECT_EQ(p.problemLabel()->text(), "Bluetooth is off.");

    // Listening and a running recording belong to the monitor: closing the panel leaves both, and
    // the panel built anew shows the switch as the monitor has it.
    tick(3, {lowEnergy(phoneID, "Phone", -60)});
    monitor->startRecording(phoneID, "desk");
    // Taken before closing, so that the comparison below shows that closing caused no further
    // stop.
    const int stops = scanner->stops;
    // This ends the life of the reference p; from here on the test goes through the panel member.
    panel.reset();
    EXPECT_TRUE(monitor->scanReasons().contains(Scan::debug));
    EXPECT_TRUE(monitor->recordingDeviceID());
    EXPECT_EQ(scanner->stops, stops);
    // open(false) leaves the switch alone, so its checked state can only come from the monitor.
    EXPECT_TRUE(open(false).listenSwitch()->isChecked());
    EXPECT_TRUE(panel->recordingRow()->isVisible());
    panel.reset();
    // No panel exists at this point: the monitor itself ends the recording when its scan stops,
    // and it has a saved file to name afterwards.
    monitor->stopScanning(Scan::debug);
    EXPECT_FALSE(monitor->recordingDeviceID());
    ASSERT_TRUE(monitor->lastRecordingURL());
    open(false);
    EXPECT_FALSE(panel->listenSwitch()->isChecked());
}

TEST_F(BluetoothPanel, SaysWhyTheFollowedDevicesSignalCannotBeRead) {
    BluetoothDebugView& p = open();
    EXPECT_FALSE(p.problemLabel()->isVisible());
    // The fake scanner's error reaches the panel with the next tick, behind the fixed opening
    // words. Clearing it takes a tick as well.
    scanner->signalError = "no Bluetooth sockets in this process: Address family not supported by protocol";
    tick(1, {});
    EXPECT_TRUE(p.problemLabel()->isVisible());
    EXPECT_EQ(p.problemLabel()->text(), "Could not read the connection's signal: no Bluetooth sockets in this process: "
                                        "Address family not supported by protocol");
    scanner->signalError.reset();
    tick(2, {});
    EXPECT_FALSE(p.problemLabel()->isVisible());
}

// An error the Bluetooth service answered its listing with is said by its name, never as a
// computer without Bluetooth LE; the panel follows its change and its end.
TEST_F(BluetoothPanel, SaysTheErrorTheBluetoothServiceAnsweredWith) {
    BluetoothDebugView& p = open();
    scanner->service = BluetoothService::answeredWithError;
    scanner->serviceError = "org.bluez.Error.Failed";
    // The tick also reports "unsupported", which alone would read as a computer without Bluetooth
    // LE. The service's error has to win.
    tick(1, {}, BluetoothAvailability::unsupported);
    EXPECT_TRUE(p.problemLabel()->isVisible());
    EXPECT_EQ(p.problemLabel()->text(), "The Bluetooth service (bluetoothd) answered with an error (org.bluez.Error.Failed).");
    // The state stays the same and only the error's name changes, so the panel must not rely on a
    // change of state to renew its text.
    scanner->serviceError = "org.bluez.Error.NotReady";
    tick(2, {}, BluetoothAvailability::unsupported);
    EXPECT_EQ(p.problemLabel()->text(), "The Bluetooth service (bluetoothd) answered with an error (org.bluez.Error.NotReady).");
    scanner->service = BluetoothService::running;
    scanner->serviceError.reset();
    tick(3, {});
    EXPECT_FALSE(p.problemLabel()->isVisible());
}

TEST_F(BluetoothPanel, ListsMyDevicesThenNearbyOnesWithTheirAges) {
    BluetoothDebugView& p = open();
    EXPECT_TRUE(shown().empty());  // nothing heard: no sections
    // The second device has no name and is hidden at first, since the panel opens with the
    // named-only filter on.
    tick(100, {lowEnergy(phoneID, "Phone", -67), lowEnergy(otherPhoneID, std::nullopt, -80),
               lowEnergy("le:00000000-0000-0000-0000-0000000000C3", "Speaker", -59)});
    // Only the phone is heard again. The speaker keeps its last signal, and its age is 112.3 - 100
    // = 12.3 s, shown as "12 s ago".
    tick(112.3, {lowEnergy(phoneID, "Phone", -67)});
    EXPECT_EQ(shown(), (std::vector<std::string>{"[Nearby Devices]", "Phone | -67 dBm | ≈ 2.1 m",
                                                 "Speaker | -59 dBm | 12 s ago"}));

    // Unnamed devices show once the filter is off.
    p.namedOnlySwitch()->setChecked(false);
    // One section title and three devices, the unnamed one included; with the filter back on it is
    // one title and two devices.
    EXPECT_EQ(shown().size(), 4u);
    p.namedOnlySwitch()->setChecked(true);
    EXPECT_EQ(shown().size(), 3u);

    // A paired device heads the list in its own section.
    BluetoothDevice watch = lowEnergy("le:00000000-0000-0000-0000-0000000000D4", "Watch", -50);
    // Being paired is what moves a device to "My Devices", ahead of the nearby ones although it
    // was heard last.
    watch.isPaired = true;
    tick(113.3, {lowEnergy(phoneID, "Phone", -67), watch});
    ASSERT_GE(shown().size(), 2u);
    EXPECT_EQ(shown()[0], "[My Devices]");
    EXPECT_EQ(shown()[1], "Watch | -50 dBm | ≈ 0.4 m");
    EXPECT_EQ(shown()[2], "[Nearby Devices]");
}

TEST_F(BluetoothPanel, ASelectedUnnamedDeviceStaysUntilAnotherIsSelected) {
    BluetoothDebugView& p = open();
    // An unnamed device is listed only with the filter off, so it has to be selected before the
    // filter goes back on.
    p.namedOnlySwitch()->setChecked(false);
    tick(1, {lowEnergy(phoneID, "Phone", -60), lowEnergy(otherPhoneID, std::nullopt, -70)});
    p.select(otherPhoneID);
    EXPECT_EQ(p.selection(), otherPhoneID);
    p.namedOnlySwitch()->setChecked(true);
    // The selection exempts the device from the filter, as its row would otherwise vanish under
    // the user.
    EXPECT_TRUE(p.listModel()->rowOf(otherPhoneID));
    tick(2, {lowEnergy(phoneID, "Phone", -61), lowEnergy(otherPhoneID, std::nullopt, -71)});
    EXPECT_EQ(p.selection(), otherPhoneID);  // kept across ticks
    p.select(phoneID);
    // The exemption moves with the selection, so the unnamed device loses its row at once, without
    // another tick.
    EXPECT_FALSE(p.listModel()->rowOf(otherPhoneID));
}

TEST_F(BluetoothPanel, RecordsTheSelectedDeviceUntilStopped) {
    BluetoothDebugView& p = open();
    tick(1, {lowEnergy(phoneID, "Phone", -60)});
    // The phone is in the list, but being listed is not enough: Record needs a selection.
    EXPECT_FALSE(p.recordButton()->isEnabled());  // nothing selected
    p.select(phoneID);
    ASSERT_TRUE(p.recordButton()->isEnabled());
    // The label ends up in the file name with its spaces turned into hyphens:
    // "-watch-on-wrist.json".
    p.labelField()->setText("watch on wrist");
    p.recordButton()->click();
    ASSERT_EQ(monitor->recordingDeviceID(), phoneID);
    EXPECT_FALSE(p.recordButton()->isVisible());
    EXPECT_TRUE(p.recordingRow()->isVisible());
    EXPECT_EQ(p.elapsedLabel()->text(), "0:00");
    // The elapsed time runs on the fake scheduler's clock, so two seconds pass here without
    // waiting.
    scheduler.advance(2);
    tick(3, {lowEnergy(phoneID, "Phone", -62)});
    EXPECT_EQ(p.elapsedLabel()->text(), "0:02");

    p.stopButton()->click();
    EXPECT_TRUE(p.recordButton()->isVisible());
    ASSERT_TRUE(p.outcome()->lastFileRow()->isVisible());
    // Only the start and the end of the name are compared; what stands between them is left open.
    EXPECT_TRUE(p.outcome()->lastFileLabel()->fullText().startsWith("signal-"));
    EXPECT_TRUE(p.outcome()->lastFileLabel()->fullText().endsWith("-watch-on-wrist.json"));
    p.outcome()->showInFilesButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0].toStdString(), *monitor->lastRecordingURL());

    // Switching Listen off during a recording ends it and saves it.
    p.recordButton()->click();
    ASSERT_TRUE(monitor->recordingDeviceID());
    p.listenSwitch()->setChecked(false);
    EXPECT_FALSE(monitor->recordingDeviceID());
    // One file from the Stop button and one from switching Listen off: the second did not
    // overwrite the first, although the label is the same.
    EXPECT_EQ(QDir(RecordingFile::recordingsFolder()).entryList(QDir::Files).size(), 2);
    EXPECT_FALSE(p.recordButton()->isEnabled());
}

TEST_F(BluetoothPanel, FollowStatusAndTheSavedFollowLog) {
    BluetoothDebugView& p = open();
    EXPECT_EQ(p.followingLabel()->text(), "Not following a device.");
    // There is no log to save until a device is being followed.
    EXPECT_FALSE(p.saveFollowLogButton()->isEnabled());
    monitor->follow(pairedPhone(), deskSettings());
    tick(1, {});
    // Following has begun but the phone has not been heard, so no distance can be given yet.
    EXPECT_EQ(p.followingLabel()->text(), "Following: unknown");
    ownerPresent = true;
    tick(2, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    // This distance is not worked out as in the device list: there -59 dBm reads 1.0 m, here -60
    // dBm reads about 0.6 m. Only the beginning is compared, and a failure prints the full text.
    EXPECT_TRUE(p.followingLabel()->text().startsWith("Following: near, about 0.6 m"))
        << p.followingLabel()->text().toStdString();
    ASSERT_TRUE(p.saveFollowLogButton()->isEnabled());
    p.labelField()->setText("desk");
    // The label field serves both kinds of file; the prefix "following-" tells this log from a
    // "signal-" recording.
    p.saveFollowLogButton()->click();
    ASSERT_TRUE(p.outcome()->lastFileRow()->isVisible());
    EXPECT_TRUE(p.outcome()->lastFileLabel()->fullText().startsWith("following-"));
    EXPECT_TRUE(p.outcome()->lastFileLabel()->fullText().endsWith("-desk.json"));
}

}  // namespace
}  // namespace corvane
