/*
 * Drives a ProximityMonitor with scan reasons, scanner ticks and polled Classic devices, and
 * checks the lists, heard times and signals it gives, along with the calls it makes to scanner and
 * poller. A tick carries its own time, so a minute of silence is tested by choosing numbers, not
 * by waiting. With no scan reason and no followed device ticks have no effect, so a test starts a
 * reason or follows a device first. A tick yielded straight to the scanner's stream reaches the
 * monitor only when the scheduler runs its pending tasks.
 */
#include <QSignalSpy>

#include "MonitorHarness.h"

namespace corvane {
namespace {

using Strings = std::vector<std::string>;

class Scanning : public MonitorHarness {};

// All steps act on one monitor, so their order matters: a row's reasons are those the row before
// left, changed by its own action. Moving or dropping a row changes what the later ones must
// expect.
TEST_F(Scanning, ReasonsDriveTheScannerAndKeepTheListsUntilTheLastGoes) {
    struct Step {
        const char* what;
        std::function<void(ProximityMonitor&)> act;
        Strings calls;  // scanner calls made by this step
        // The whole set after the step, not just the reason the step touched.
        std::set<Scan> reasons;
    };
    // These only build an action for the table; nothing reaches the monitor until the loop calls
    // act.
    auto add = [](Scan r) { return [r](ProximityMonitor& m) { m.startScanning(r); }; };
    auto remove = [](Scan r) { return [r](ProximityMonitor& m) { m.stopScanning(r); }; };
    // The scanner is told allDevices:on while settings or debug is among the reasons, and off with
    // following alone. It is told again whenever the set changes, even to the same value: debug
    // joining settings repeats allDevices:on. Adding a reason twice or removing an absent one
    // changes no set and makes no call.
    const std::vector<Step> steps = {
        {"removing an absent reason", remove(Scan::debug), {}, {}},
        {"following alone", add(Scan::following), {"start", "allDevices:off"}, {Scan::following}},
        {"again", add(Scan::following), {}, {Scan::following}},
        {"settings", add(Scan::settings), {"allDevices:on"}, {Scan::following, Scan::settings}},
        {"debug too", add(Scan::debug), {"allDevices:on"}, {Scan::debug, Scan::following, Scan::settings}},
        {"debug gone", remove(Scan::debug), {"allDevices:on"}, {Scan::following, Scan::settings}},
        {"settings gone", remove(Scan::settings), {"allDevices:off"}, {Scan::following}},
        {"following gone", remove(Scan::following), {"allDevices:off", "stop"}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The fake's call list grows from step to step, so it is emptied to leave only the calls
        // of the step under test.
        scanner->calls.clear();
        step.act(*monitor);
        EXPECT_EQ(scanner->calls, step.calls);
        EXPECT_EQ(monitor->scanReasons(), step.reasons);
        // The one tick that the lists take in. Its time, 10, is what the last-heard time and now()
        // must still show after settings has gone.
        if (std::string(step.what) == "settings") tick(10, {lowEnergy(phoneID, "Phone", -50)});
        if (std::string(step.what) == "settings gone") {
            // No list reason left: the lists keep their last values, not refreshed by ticks.
            tick(11, {lowEnergy(otherPhoneID, "Other", -50)});
            EXPECT_EQ(listedIDs(), (Strings{phoneID}));
            EXPECT_EQ(monitor->lastHeard(), (ProximityMonitor::HeardTimes{{phoneID, 10}}));
            EXPECT_EQ(monitor->now(), 10);
            // The phone from the tick at 10 and the other one from the tick at 11 make 2 entries
            // here, while the published list still holds the phone alone.
            EXPECT_EQ(probe().known().size(), 2u) << "the catalogue goes on";
        }
    }
    // Removing the last reason empties the lists and the catalogue together. The clock stays at
    // 10, not 11, because the tick at 11 came when no list reason was left.
    EXPECT_TRUE(monitor->devices().empty());
    EXPECT_TRUE(monitor->lastHeard().empty());
    EXPECT_TRUE(probe().known().empty());
    EXPECT_TRUE(probe().heardAt().empty());
    EXPECT_EQ(monitor->now(), 10) << "kept";
    EXPECT_EQ(monitor->availability(), BluetoothAvailability::on) << "kept";
}

TEST_F(Scanning, TicksWithoutAReasonChangeNothing) {
    QSignalSpy availability(monitor.get(), &ProximityMonitor::availabilityChanged);
    // The tick says off and carries a device, so a monitor that handled it would show that in the
    // availability, the catalogue, the polls or the signal count.
    tick(1, {lowEnergy(phoneID, "Phone", -50)}, BluetoothAvailability::off);
    EXPECT_EQ(monitor->availability(), BluetoothAvailability::unknown);
    EXPECT_TRUE(probe().known().empty());
    EXPECT_TRUE(poller->polls.empty());
    EXPECT_EQ(availability.count(), 0);
}

TEST_F(Scanning, PrunesDevicesNotHeardForMoreThanAMinute) {
    monitor->startScanning(Scan::settings);
    const std::string silentID = "le:00000000-0000-0000-0000-0000000000C3";
    // Handed over by the poller without a signal. It is never heard, yet it stays listed in all
    // four steps below, since silence does not age a device the poller still reports.
    poller->devices = {classic(classicPhoneID, "Paired phone", std::nullopt)};
    tick(100, {lowEnergy(phoneID, "A", -50)});
    tick(100.5, {lowEnergy(otherPhoneID, "B", -55), lowEnergy(silentID, "Never heard", std::nullopt)});
    EXPECT_FALSE(probe().known().contains(silentID)) << "never had a signal: gone at once";

    struct Step {
        double t;
        Strings listed;
    };
    // A was heard at 100 and B at 100.5, and the limit is more than 60 s. At 160 A is exactly 60 s
    // old and stays; at 160.5 it goes while B is at 60; at 161 B is 60.5 s old and goes too.
    for (const Step& step : {Step{160, {phoneID, otherPhoneID, classicPhoneID}},
                             Step{160.5, {otherPhoneID, classicPhoneID}},
                             Step{161, {classicPhoneID}}, Step{10'000, {classicPhoneID}}}) {
        SCOPED_TRACE(step.t);
        tick(step.t);
        EXPECT_EQ(listedIDs(), step.listed);
        // Pruning must drop the heard time along with the device, or times of forgotten devices
        // would pile up.
        for (const auto& [id, at] : probe().heardAt()) EXPECT_TRUE(probe().known().contains(id)) << id;
        EXPECT_EQ(monitor->lastHeard(), probe().heardAt());
        EXPECT_EQ(monitor->now(), step.t);
    }
}

TEST_F(Scanning, FollowedAndRecordedDevicesAreNeverPruned) {
    monitor->startScanning(Scan::debug);
    const std::string recordedID = "le:00000000-0000-0000-0000-0000000000C3";
    tick(0, {lowEnergy(phoneID, "Followed", -50), lowEnergy(recordedID, "Recorded", -50)});
    // Both devices are in the catalogue from the tick at 0 before they are followed and recorded.
    // At 500 they have been silent for far more than the minute that would prune them otherwise.
    monitor->follow(pairedPhone(), deskSettings());
    monitor->startRecording(recordedID, "");
    tick(500);
    EXPECT_EQ(listedIDs(), (Strings{phoneID, recordedID}));
}

TEST_F(Scanning, MergesWhatATickLeavesOutWithWhatWasHeardBefore) {
    monitor->startScanning(Scan::settings);
    BluetoothDevice full = lowEnergy(phoneID, "Phone", -50);
    full.companyID = 0x004C;
    full.appleType = 16;
    full.beacon = "beacon";
    full.serviceUUIDs = {"180A", "180F"};
    tick(1, {full});

    BluetoothDevice bare = lowEnergy(phoneID, std::nullopt, -70);
    bare.isConnected = true;
    tick(2, {bare});
    // What the second tick leaves out, such as the name, company and services, stays from the
    // first; only the RSSI and the connection are new.
    BluetoothDevice expected = full;
    expected.rssi = -70;
    expected.isConnected = true;
    EXPECT_EQ(monitor->devices(), (std::vector<BluetoothDevice>{expected}));

    // A later name and service list replace the earlier ones.
    BluetoothDevice renamed = lowEnergy(phoneID, "Renamed", std::nullopt);
    renamed.serviceUUIDs = {"FE2C"};
    tick(3, {renamed});
    expected.name = "Renamed";
    expected.serviceUUIDs = {"FE2C"};
    // The connection is not carried over like the other values: a tick that does not say connected
    // means not connected.
    expected.isConnected = false;
    EXPECT_EQ(monitor->devices(), (std::vector<BluetoothDevice>{expected})) << "the last RSSI is kept";
    EXPECT_EQ(monitor->lastHeard().at(phoneID), 3) << "listed with a kept RSSI counts as heard";
}

TEST_F(Scanning, ListedInFileManagerOrderThenByRadioIdentifier) {
    monitor->startScanning(Scan::settings);
    QSignalSpy devices(monitor.get(), &ProximityMonitor::devicesChanged);
    tick(1, {lowEnergy("le:3", "Phone 10", -50), lowEnergy("le:2", "Phone 2", -50), lowEnergy("le:1", "phone 2", -50),
             lowEnergy("le:9", "Same", -50), lowEnergy("le:8", "Same", -50), lowEnergy("le:0", std::nullopt, -50)});
    // Phone 2 comes before Phone 10 because numbers in names compare by value. The two devices
    // called Same follow their identifiers, le:8 before le:9, and the device without a name comes
    // last although le:0 is the lowest identifier.
    EXPECT_EQ(listedIDs(), (Strings{"le:1", "le:2", "le:3", "le:8", "le:9", "le:0"}));
    EXPECT_EQ(devices.count(), 1);

    // The same devices again: the list is not reassigned.
    tick(2, {lowEnergy("le:3", "Phone 10", -50), lowEnergy("le:2", "Phone 2", -50), lowEnergy("le:1", "phone 2", -50),
             lowEnergy("le:9", "Same", -50), lowEnergy("le:8", "Same", -50), lowEnergy("le:0", std::nullopt, -50)});
    EXPECT_EQ(devices.count(), 1);
}

TEST_F(Scanning, ClassicDevicesArePolledForListsOrAFollowedClassicDevice) {
    poller->devices = {classic(classicPhoneID, "Phone", -60)};
    monitor->startScanning(Scan::following);
    tick(1);
    // The reason following does not need the poller by itself; only a followed Classic device or a
    // reason that wants the lists does.
    EXPECT_TRUE(poller->polls.empty());
    monitor->startScanning(Scan::settings);
    tick(2);
    EXPECT_EQ(poller->polls, (std::vector<double>{2}));
    monitor->stopScanning(Scan::settings);
    EXPECT_EQ(poller->stops, 1);
    monitor->stopScanning(Scan::following);
    // The poller is told to stop again here although it had no work since settings went: removing
    // a reason stops it whenever nothing wants polls afterwards.
    EXPECT_EQ(poller->stops, 2);

    // No scan reason is left at this point, so the poll at 3 comes from the followed Classic
    // device alone.
    monitor->follow(pairedPhone(classicPhoneID), deskSettings());
    tick(3);
    EXPECT_EQ(poller->polls, (std::vector<double>{2, 3}));
    monitor->startScanning(Scan::debug);
    monitor->stopScanning(Scan::debug);
    EXPECT_EQ(poller->stops, 2) << "still wanted for the followed Classic device";
    monitor->unfollow();
    EXPECT_EQ(poller->stops, 3);
}

TEST_F(Scanning, ABluetoothOutageKeepsTheCatalogueUntilItAges) {
    monitor->startScanning(Scan::settings);
    poller->devices = {classic(classicPhoneID, "Paired", -60)};
    tick(1, {lowEnergy(phoneID, "Phone", -50)});
    poller->devices = {classic(classicPhoneID, "Paired", std::nullopt)};
    tick(2, {}, BluetoothAvailability::off);
    EXPECT_EQ(monitor->availability(), BluetoothAvailability::off);
    EXPECT_EQ(listedIDs(), (Strings{classicPhoneID, phoneID}));
    // The phone was last heard at 1, so at 62 it is 61 s old and goes. The paired Classic device
    // stays because the poller still hands it over, even without a signal.
    tick(62, {}, BluetoothAvailability::off);
    EXPECT_EQ(listedIDs(), (Strings{classicPhoneID}));
}

TEST_F(Scanning, AvailabilityIsReportedOnlyWhenItChanges) {
    int reports = 0;
    monitor->onAvailabilityChange = [&] { ++reports; };
    monitor->startScanning(Scan::following);
    tick(1, {}, BluetoothAvailability::unsupported);
    tick(2, {}, BluetoothAvailability::unsupported);
    EXPECT_EQ(monitor->availability(), BluetoothAvailability::unsupported);
    EXPECT_EQ(reports, 1);

    // Why it is unsupported is part of it: the Bluetooth service went away.
    BluetoothTick gone{3, BluetoothAvailability::unsupported, {}, BluetoothService::notRunning, std::nullopt};
    scanner->stream.yield(gone);
    scheduler.runPending();
    EXPECT_EQ(monitor->service(), BluetoothService::notRunning);
    EXPECT_EQ(reports, 2);

    // So is the error it answered with, by its name.
    for (const char* error : {"org.bluez.Error.Failed", "org.bluez.Error.Failed", "org.bluez.Error.NotReady"}) {
        BluetoothTick refusedListing{3, BluetoothAvailability::unsupported, {}, BluetoothService::answeredWithError};
        refusedListing.serviceError = error;
        scanner->stream.yield(refusedListing);
        scheduler.runPending();
        EXPECT_EQ(monitor->service(), BluetoothService::answeredWithError);
        EXPECT_EQ(monitor->serviceError(), error);
    }
    // The second Failed repeats the first and is not reported: 2 reports so far, one for Failed
    // and one for NotReady make 4.
    EXPECT_EQ(reports, 4);

    // A refused scan's reason is kept while the ticks say it.
    QSignalSpy scanError(monitor.get(), &ProximityMonitor::scanErrorChanged);
    BluetoothTick refused{4, BluetoothAvailability::on, {}, BluetoothService::running, "Resource Not Ready"};
    scanner->stream.yield(refused);
    scheduler.runPending();
    EXPECT_EQ(monitor->service(), BluetoothService::running);
    EXPECT_EQ(monitor->scanError(), "Resource Not Ready");
    tick(5);
    EXPECT_FALSE(monitor->scanError());
    // One change when the refusal's reason arrives and one when the tick at 5 comes without it.
    EXPECT_EQ(scanError.count(), 2);
}

TEST_F(Scanning, TicksPostedBeforeTheMonitorGoesAreSkipped) {
    monitor->startScanning(Scan::settings);
    // Sent through the scanner without running the scheduler, so its delivery is still pending
    // when the monitor is destroyed. The task then runs with no monitor left to touch.
    scanner->tick(1, {lowEnergy(phoneID, "Phone", -50)});
    monitor.reset();
    EXPECT_NO_FATAL_FAILURE(scheduler.runPending());
}

}  // namespace
}  // namespace corvane
