/*
 * Exercises the monitor while it follows one paired device, from the first reading through
 * silence, outages and changes of radio address. The tests call follow(), feed ticks a second or
 * so apart, and compare the states reported so far, in order, with the expected history. Several
 * loops stop one tick short of a time limit and then step over it, so their bounds matter as much
 * as their readings. Answers about connected devices arrive separately from ticks and take effect
 * once the scheduler has run.
 */
#include <QSignalSpy>

#include "MonitorHarness.h"

namespace corvane {
namespace {

class Following : public MonitorHarness {
public:
    // Drops the three characters of "le:", so it suits LE radio IDs only; a Classic ID would not
    // parse and value() would throw.
    Uuid uuidOf(const std::string& radioID) { return Uuid::parse(radioID.substr(3)).value(); }
};

TEST_F(Following, StartingLinksTheScannerAndRepeatingChangesOnlyTheSettings) {
    const PairedDevice phone = pairedPhone();
    monitor->follow(phone, deskSettings());
    EXPECT_EQ(monitor->followedDeviceID(), phone.id);
    EXPECT_EQ(monitor->scanReasons(), (std::set<Scan>{Scan::following}));
    // The order is part of the check: the scanner is started before it is given a link, and the
    // link is the radio ID without its "le:" prefix.
    EXPECT_EQ(scanner->calls, (std::vector<std::string>{"start", "allDevices:off", "link:" + phone.radioID.substr(3)}));
    EXPECT_TRUE(reported.empty()) << "already unknown";

    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    ASSERT_EQ(monitor->deviceState(), near);
    // Cleared so that the last check sees just the calls caused by following the same device
    // again, once with equal settings and once with a new away distance.
    scanner->calls.clear();
    monitor->follow(phone, deskSettings());
    ProximitySettings further = deskSettings();
    further.awayDistance = 6;
    monitor->follow(phone, further);
    EXPECT_EQ(probe().tracker()->settings, further);
    EXPECT_EQ(monitor->deviceState(), near);
    // The single sample of the first tick is still there, which shows that the log was not started
    // over.
    EXPECT_EQ(probe().followLog().size(), 1u);
    EXPECT_TRUE(scanner->calls.empty());
    EXPECT_EQ(reported, (std::vector<ProximityState>{near}));
}

TEST_F(Following, AnotherDeviceStartsOverAndUnfollowingStops) {
    monitor->follow(pairedPhone(), deskSettings());
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    ASSERT_EQ(monitor->deviceState(), near);
    ASSERT_EQ(monitor->estimatedDistance(), 0.6);

    PairedDevice watch = pairedPhone(classicPhoneID, "Watch");
    // pairedPhone() reuses one id, and the monitor tells devices apart by it. Without a new one
    // this would count as a change of settings, as in the test above.
    watch.id = Uuid::random();
    monitor->follow(watch, deskSettings());
    // The unknown comes from follow() itself, before any tick for the watch: the near of the old
    // device must not pass for the new one's.
    EXPECT_EQ(reported, (std::vector<ProximityState>{near, unknown}));
    EXPECT_EQ(monitor->followedDeviceID(), watch.id);
    EXPECT_TRUE(probe().followLog().empty());
    EXPECT_EQ(probe().finder()->radioID, classicPhoneID);
    EXPECT_EQ(probe().tracker()->state, unknown);
    EXPECT_EQ(scanner->linked, std::nullopt) << "a Classic device is not linked";
    EXPECT_EQ(monitor->estimatedDistance(), 0.6) << "kept until the next tick";

    monitor->unfollow();
    EXPECT_FALSE(monitor->followedDeviceID());
    EXPECT_FALSE(monitor->estimatedDistance());
    EXPECT_TRUE(monitor->scanReasons().empty());
    EXPECT_EQ(scanner->calls.back(), "stop");
    // The count is taken after the stop, so a second unfollow() that reached the scanner again
    // would show.
    const auto calls = scanner->calls.size();
    monitor->unfollow();
    EXPECT_EQ(scanner->calls.size(), calls);
    EXPECT_EQ(reported, (std::vector<ProximityState>{near, unknown}));
}

TEST_F(Following, ABluetoothOutageWhileNearReportsUnknownOnce) {
    monitor->follow(pairedPhone(), deskSettings());
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    ASSERT_EQ(monitor->deviceState(), near);
    // The first tick may ask about the owner, so the outage is measured against this count and not
    // against zero.
    const int asked = presenceAsked;

    tick(2, {}, BluetoothAvailability::off);
    tick(3, {}, BluetoothAvailability::off);
    // Two ticks without Bluetooth give one report, since the second finds the state already
    // unknown.
    EXPECT_EQ(reported, (std::vector<ProximityState>{near, unknown}));
    EXPECT_FALSE(monitor->estimatedDistance());
    EXPECT_EQ(presenceAsked, asked) << "not asked while Bluetooth is off";
    EXPECT_EQ(probe().followLog().size(), 1u) << "kept, not grown";
    // The tracker equals a newly built one: nothing learned or timed before the outage is carried
    // over it.
    EXPECT_EQ(*probe().tracker(), ProximityTracker(deskSettings()));

    tick(4, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    EXPECT_EQ(monitor->deviceState(), near);
}

// Bluetooth came back (bluetoothd restarted) but the phone is not heard any more: silence counts
// from the return, as it would have without the outage, instead of leaving the state unknown.
TEST_F(Following, AfterAnOutageSilenceCountsFromTheReturn) {
    monitor->follow(pairedPhone(), deskSettings());
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    tick(2, {}, BluetoothAvailability::unsupported);
    ASSERT_EQ(reported, (std::vector<ProximityState>{near, unknown}));

    // The first tick after the outage, at 3, starts the count and returns the state to near. The
    // last tick of the loop is 22, which makes 19 s of silence; the tick at 23 makes 20 s and
    // turns it to away.
    for (double t = 3; t < 23; ++t) tick(t);
    EXPECT_EQ(monitor->deviceState(), near) << "not silent for long enough yet";
    tick(23);
    EXPECT_EQ(reported, (std::vector<ProximityState>{near, unknown, near, away}));
}

TEST_F(Following, WalkingAwayAndComingBack) {
    monitor->follow(pairedPhone(), deskSettings());
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    // By the formula used for distances further down, −90 dBm is 10^(30/25) × 0.6 m, about 9.5 m.
    // Four ticks at that level are enough for away, and four at the desk's level are enough to
    // come back.
    for (double t = 2; t <= 5; ++t) tick(t, {lowEnergy(phoneID, "Ada’s Phone", -90)});
    EXPECT_EQ(monitor->deviceState(), away);
    for (double t = 6; t <= 9; ++t) tick(t, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    EXPECT_EQ(reported, (std::vector<ProximityState>{near, away, near}));
}

TEST_F(Following, DistanceIsPublishedInTenthsOfAMetre) {
    struct Case {
        std::optional<double> metres;
        std::optional<double> published;
    };
    // Halves go up: 1.25 m is 12.5 tenths and becomes 13, while 0.04 m is under half a tenth and
    // becomes 0. No distance stays no distance instead of turning into zero.
    for (const Case& c : {Case{1.25, 1.3}, Case{1.24, 1.2}, Case{0.04, 0.0}, Case{0.05, 0.1}, Case{std::nullopt, std::nullopt}}) {
        const auto rounded = ProximityMonitor::roundedDistance(c.metres);
        ASSERT_EQ(rounded.has_value(), c.published.has_value());
        if (rounded) {
            EXPECT_DOUBLE_EQ(*rounded, *c.published) << *c.metres;
        }
    }

    // 10^(-1/25) × 0.6 m ≈ 0.549 m → 0.5.
    monitor->follow(pairedPhone(), deskSettings());
    // Created after follow(), so the count covers the two ticks alone.
    QSignalSpy distance(monitor.get(), &ProximityMonitor::estimatedDistanceChanged);
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -59)});
    // −59.05 dBm comes to about 0.5497 m, just short of the half, so it is published as 0.5 like
    // the reading before it.
    tick(2, {lowEnergy(phoneID, "Ada’s Phone", -59.05)});
    EXPECT_EQ(monitor->estimatedDistance(), 0.5);
    EXPECT_EQ(distance.count(), 1) << "unchanged after rounding: not reassigned";
}

TEST_F(Following, TheDeskIsReportedOnAMoveOfOneDecibelOrAChangeOfQuality) {
    struct Case {
        const char* what;
        DeskMeasurement stored;
        std::optional<DeskMeasurement> learned;  // the tracker's desk
        bool connectionOnly;
        bool reported;
    };
    // The limit is inclusive. From −60.5 to −61.0 is 0.5 dB and stays unreported, from −60.5 to
    // −61.5 is exactly 1 dB and is reported. A change of quality counts even when the level is
    // equal, and connection-only following suppresses a move as large as 9.5 dB.
    const std::vector<Case> cases = {
        {"half a decibel", {-60.5, SignalQuality::regular}, DeskMeasurement{-61.0, SignalQuality::regular}, false, false},
        {"one decibel", {-60.5, SignalQuality::regular}, DeskMeasurement{-61.5, SignalQuality::regular}, false, true},
        {"quality", {-60.5, SignalQuality::regular}, DeskMeasurement{-60.5, SignalQuality::quiet}, false, true},
        {"connection only", {-60.5, SignalQuality::regular}, DeskMeasurement{-70, SignalQuality::regular}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one device id, so without this follow() would merely update the settings
        // of the previous case.
        monitor->unfollow();
        changes.clear();
        PairedDevice phone = pairedPhone();
        phone.desk = c.stored;
        ProximitySettings settings = deskSettings();
        // The tracker starts from this desk while the device still holds the stored one, which
        // sets up the difference without a long learning phase. The tick below makes the monitor
        // compare the two.
        settings.desk = c.learned;
        settings.isConnectionOnly = c.connectionOnly;
        monitor->follow(phone, settings);
        tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
        if (c.reported) {
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_EQ(changes[0].desk, c.learned);
            // The followed copy has to take the new desk as well, or later ticks would go on
            // comparing with the old one.
            EXPECT_EQ(probe().followed()->desk, c.learned);
        } else {
            EXPECT_TRUE(changes.empty());
        }
    }
}

TEST_F(Following, LearnsMissingIdentityFieldsWithoutReplacingAny) {
    PairedDevice phone = pairedPhone();
    // The name and the services are missing and the company ID is set, so one tick shows both
    // filling a gap and leaving a known value alone.
    phone.signature = DeviceSignature{std::nullopt, 0x004C, {}, std::nullopt};
    monitor->follow(phone, deskSettings());
    // No reading is given: identity is learned from being listed, not from a signal.
    BluetoothDevice heard = lowEnergy(phoneID, "Heard Name", std::nullopt);
    heard.companyID = 0x0006;
    heard.serviceUUIDs = {"180F"};
    tick(1, {heard});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].signature, (DeviceSignature{"Heard Name", 0x004C, {"180F"}, std::nullopt}));
    // The finder has its own signature, and it must match the reported one for later searches to
    // use what was learned.
    EXPECT_EQ(probe().finder()->signature, changes[0].signature);

    heard.name = "Another Name";
    tick(2, {heard});
    EXPECT_EQ(changes.size(), 1u) << "a name already learned stays";
}

TEST_F(Following, ALookAlikeIsAdoptedOnTheTickItQualifies) {
    monitor->follow(pairedPhone(), deskSettings());
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    // The followed address falls silent; a look-alike appears.
    for (double t = 2; t < 21; ++t) tick(t, {lowEnergy(otherPhoneID, "Ada’s Phone", -60)});
    // The last reading was at 1 and the loop ends at 20, so the phone has been silent for 19 s.
    // The next tick makes it 20 s and the look-alike is taken.
    EXPECT_FALSE(monitor->lastMove());
    EXPECT_TRUE(changes.empty());

    // Moves the wall clock alone. The date of the move has to come from this clock, as the tick's
    // time is still 21.
    scheduler.setNow(1'900'000'000);
    tick(21, {lowEnergy(otherPhoneID, "Ada’s Phone", -62)});
    ASSERT_TRUE(monitor->lastMove());
    EXPECT_EQ(monitor->lastMove()->name, "Ada’s Phone");
    EXPECT_EQ(monitor->lastMove()->at, Date(std::chrono::seconds(1'900'000'000)));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].radioID, otherPhoneID);
    EXPECT_EQ(scanner->linked, uuidOf(otherPhoneID));
    // −62 is sent in the adopting tick and nowhere before, so finding it last in the log shows
    // that the switch happens before the sample is taken. Otherwise this tick would log no
    // reading.
    EXPECT_EQ(probe().followLog().back().rssi, -62) << "the reading of the new radio";
}

// BlueZ keeps a bonded device's address however often it changes it over the air: a device of the
// same name is another one, and the owner's leaving is silence.
TEST_F(Following, ABondedDeviceIsNeverTakenOverByALookAlike) {
    monitor->follow(pairedPhone(), deskSettings());
    // Set before the first tick, because the monitor passes the bond on to the finder while
    // handling one.
    scanner->bondedLink = phoneID;
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -55)});
    EXPECT_TRUE(probe().finder()->bonded);
    // The look-alike is heard for 54 s, far past the 20 s that sufficed for adoption in the test
    // above. The bond is what makes the difference, and the phone goes to away.
    for (double t = 6; t <= 60; ++t) tick(t, {lowEnergy(otherPhoneID, "Ada’s Phone", -60)});
    EXPECT_EQ(reported, (std::vector<ProximityState>{near, away}));
    EXPECT_EQ(probe().finder()->radioID, phoneID);
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(monitor->lastMove());
    EXPECT_EQ(scanner->linked, uuidOf(phoneID));
}

TEST_F(Following, ALookAlikeFirstHeardInTheTickOfTheLastReadingIsTheDeviceAtItsNewAddress) {
    monitor->follow(pairedPhone(), deskSettings());
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    // The two addresses overlap in this single tick. The look-alike is even listed first, so being
    // heard alongside the followed address once must not rule it out as the same device.
    tick(2, {lowEnergy(otherPhoneID, "Ada’s Phone", -61), lowEnergy(phoneID, "Ada’s Phone", -60)});
    for (double t = 3; t <= 40; ++t) tick(t, {lowEnergy(otherPhoneID, "Ada’s Phone", -61)});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].radioID, otherPhoneID);
    // The adoption has to win over the silence: if away were decided first, it would appear here
    // before the new address was taken.
    EXPECT_EQ(reported, (std::vector<ProximityState>{near})) << "never away";
}

// A Bluetooth service that does not answer, or answers the listing with an error, hears nothing:
// the device is silent, and its silence counts as it would if it had left; the monitor says why.
// A paired Classic device is listed by the Classic poller, whose own listing may be refused while
// the LE scanner is fine.
TEST_F(Following, WhileTheBluetoothServiceDoesNotAnswerTheDeviceIsSilent) {
    const struct {
        const char* name;
        bool classic;
        BluetoothService service;
        std::optional<std::string> error;
    } cases[] = {
        {"not answering", false, BluetoothService::notAnswering, std::nullopt},
        {"listing refused", false, BluetoothService::answeredWithError, "org.bluez.Error.Failed"},
        {"Classic listing refused", true, BluetoothService::answeredWithError, "org.bluez.Error.Failed"},
    };
    // Runs on through the cases, since they share one monitor and its time must not go backwards.
    double t = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        monitor->unfollow();
        // Undoes what the previous case left in the fakes, so that a case starts with a service
        // that answers.
        scanner->service = BluetoothService::running;
        scanner->serviceError.reset();
        poller->listingError.reset();
        const std::string id = c.classic ? classicPhoneID : phoneID;
        // Puts the device where its kind is listed: an LE device goes into the scanner's tick, a
        // Classic one into the poller, with an empty list left for the scanner.
        const auto heard = [&](double rssi) {
            if (!c.classic) return std::vector<BluetoothDevice>{lowEnergy(id, "Ada’s Phone", rssi)};
            poller->devices = {classic(id, "Ada’s Phone", rssi)};
            return std::vector<BluetoothDevice>{};
        };
        monitor->follow(pairedPhone(id), deskSettings());
        // Unfollowing after an earlier case reports unknown, which does not belong to this case's
        // history.
        reported.clear();
        tick(++t, heard(-60));
        ASSERT_EQ(reported, (std::vector<ProximityState>{near}));
        BluetoothAvailability seen = BluetoothAvailability::unsupported;
        if (c.classic) {
            poller->devices.clear();
            poller->listingError = c.error;
            seen = BluetoothAvailability::on;  // the LE scanner's own listing is fine
        } else {
            scanner->service = c.service;
            scanner->serviceError = c.error;
        }
        // Nineteen ticks of one second leave the silence at 19 s, still too short for away. The
        // five that follow bring it to 24 s and so cross the limit of 20 s.
        for (int i = 0; i < 19; ++i) tick(++t, {}, seen);
        EXPECT_EQ(reported, (std::vector<ProximityState>{near}));
        // In the Classic case the scanner itself says on, so this value has to come from the
        // poller's refused listing.
        EXPECT_EQ(monitor->availability(), BluetoothAvailability::unsupported);
        EXPECT_EQ(monitor->service(), c.service);
        EXPECT_EQ(monitor->serviceError(), c.error);
        for (int i = 0; i < 5; ++i) tick(++t, {}, seen);
        EXPECT_EQ(reported, (std::vector<ProximityState>{near, away})) << "as for a device that left";

        // It lists again: heard, and nothing is said of the service any more.
        poller->listingError.reset();
        scanner->service = BluetoothService::running;
        scanner->serviceError.reset();
        tick(++t, heard(-60));
        EXPECT_EQ(monitor->availability(), BluetoothAvailability::on);
        EXPECT_EQ(monitor->serviceError(), std::nullopt);
        // Coming back may take several good readings, as in walking back to the desk. The loop
        // allows ten more and ends early, so the exact number is not fixed here.
        for (int i = 0; i < 10 && reported.back() != near; ++i) tick(++t, heard(-60));
        EXPECT_EQ(reported, (std::vector<ProximityState>{near, away, near}));
    }
}

TEST_F(Following, WhyTheSignalCannotBeReadIsPassedOn) {
    monitor->follow(pairedPhone(), deskSettings());
    scanner->signalError = "the kernel has no such connection";
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    EXPECT_EQ(monitor->signalError(), "the kernel has no such connection");
    // The error explains a missing signal but does not override one: a reading that does arrive
    // still counts.
    EXPECT_EQ(monitor->deviceState(), near);
    scanner->signalError.reset();
    tick(2, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    EXPECT_FALSE(monitor->signalError());
}

TEST_F(Following, AClassicDeviceSwitchesToItsLowEnergyTwin) {
    PairedDevice watch = pairedPhone(classicPhoneID, "Watch");
    monitor->follow(watch, deskSettings());
    const Uuid twin = uuidOf(phoneID);
    // The first name differs in letter case and the second device has none, so just the third can
    // be the twin. It stands last, so taking the first entry would fail the test.
    scanner->connected = {{uuidOf(otherPhoneID), "watch"}, {uuidOf("le:ABCDEF01-0000-0000-0000-000000000000"), std::nullopt},
                          {twin, "Watch"}};
    tick(1);
    EXPECT_EQ(scanner->connectedRequests, 1);
    tick(2);
    EXPECT_EQ(scanner->connectedRequests, 1) << "not before 30 s";
    scanner->answerConnected();
    EXPECT_TRUE(changes.empty()) << "answered on the main thread, later";
    scheduler.runPending();

    // The list holds the devices that did not match too, with the first eight digits of their
    // UUIDs. The first and third share those digits and differ further on.
    EXPECT_EQ(monitor->systemConnected(),
              (std::vector<std::string>{"watch (le:00000000)", "Unnamed (le:ABCDEF01)", "Watch (le:00000000)"}));
    ASSERT_EQ(changes.size(), 1u) << "letter case matters";
    EXPECT_EQ(changes[0].radioID, phoneID);
    EXPECT_EQ(probe().finder()->radioID, phoneID);
    EXPECT_EQ(scanner->linked, twin);
    ASSERT_TRUE(monitor->lastMove());
    EXPECT_EQ(monitor->lastMove()->name, "Watch");

    // Now an LE device: no more searches.
    tick(40);
    // 39 s have passed since the first search, so a device that was still Classic would have asked
    // again.
    EXPECT_EQ(scanner->connectedRequests, 1);
}

TEST_F(Following, TwinSearchesAreThirtySecondsApartAndOnlyForTheSameClassicDevice) {
    monitor->follow(pairedPhone(classicPhoneID, "Watch"), deskSettings());
    tick(1);
    tick(30.5);
    // The first search was at 1, so 30.5 is half a second early and 31 is exactly 30 s later,
    // which is enough.
    EXPECT_EQ(scanner->connectedRequests, 1);
    tick(31);
    EXPECT_EQ(scanner->connectedRequests, 2);

    // An answer for a device no longer followed changes only the connected list.
    PairedDevice other = pairedPhone(classicPhoneID, "Watch");
    // Radio ID and name stay equal, so the id alone tells this device from the one the pending
    // search was made for.
    other.id = Uuid::random();
    monitor->follow(other, deskSettings());
    scanner->connected = {{uuidOf(phoneID), "Watch"}};
    scanner->answerConnected();
    scheduler.runPending();
    EXPECT_EQ(monitor->systemConnected(), (std::vector<std::string>{"Watch (le:00000000)"}));
    EXPECT_TRUE(changes.empty());
    tick(32);
    // The last search was one second ago. Following another device clears that time, so the 30 s
    // do not hold it back.
    EXPECT_EQ(scanner->connectedRequests, 3) << "a newly followed device searches at once";

    // An empty answer empties the list.
    scanner->connected = {};
    scanner->answerConnected();
    scheduler.runPending();
    EXPECT_TRUE(monitor->systemConnected().empty());
}

// Shows that a step survives its own callback: the device is reported in the middle of handling a
// tick, and the answer may change what is being followed. After the callback the step must look
// again at which device is followed, and go on only if it is the same one.
TEST_F(Following, ACallbackMayReplaceOrRemoveTheFollowedDevice) {
    PairedDevice phone = pairedPhone();
    phone.signature.name.reset();  // learned on the first tick, reported through onDeviceChanged
    PairedDevice watch = pairedPhone(otherPhoneID, "Watch");
    watch.id = Uuid::random();

    struct Case {
        const char* what;
        std::function<void(ProximityMonitor&)> answer;
        std::optional<Uuid> followed;
    };
    const std::vector<Case> cases = {
        {"the same device again", [&](ProximityMonitor& m) { m.follow(phone, deskSettings()); }, phone.id},
        {"another device", [&](ProximityMonitor& m) { m.follow(watch, deskSettings()); }, watch.id},
        {"unfollowed", [](ProximityMonitor& m) { m.unfollow(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from nothing, as the previous case may have left another device or none.
        monitor->unfollow();
        reported.clear();
        monitor->follow(phone, deskSettings());
        monitor->onDeviceChanged = [&](const PairedDevice&) { c.answer(*monitor); };
        // Both devices are heard at the desk's level, so a step that wrongly went on after a
        // switch to the watch would make it near at once.
        tick(1, {lowEnergy(phoneID, "Ada’s Phone", -60), lowEnergy(otherPhoneID, "Watch", -60)});
        EXPECT_EQ(monitor->followedDeviceID(), c.followed);
        EXPECT_EQ(probe().tracker().has_value(), c.followed.has_value());
        EXPECT_EQ(probe().finder().has_value(), c.followed.has_value());
        EXPECT_EQ(monitor->scanReasons().contains(Scan::following), c.followed.has_value());
        if (c.followed == phone.id) {
            EXPECT_EQ(monitor->deviceState(), near) << "the step went on";
            EXPECT_EQ(probe().followLog().size(), 1u);
        } else {
            // The watch waits for its own first step, on the next tick, although it was heard in
            // this one.
            EXPECT_EQ(monitor->deviceState(), unknown) << "the replaced device's step ended";
            EXPECT_TRUE(probe().followLog().empty());
        }
        // Removed so that the second tick runs undisturbed; otherwise learning something there
        // could answer with another switch. It also shows that the monitor works without a
        // callback.
        monitor->onDeviceChanged = nullptr;
        tick(2, {lowEnergy(phoneID, "Ada’s Phone", -60), lowEnergy(otherPhoneID, "Watch", -60)});
        EXPECT_EQ(monitor->deviceState(), c.followed ? near : unknown);
    }
}

}  // namespace
}  // namespace corvane
