/*
 * Pins down the wording and arithmetic behind the settings pages as plain functions, without a
 * window or a model. It covers value texts, the logarithmic delay scale, the choice and order of
 * devices offered for pairing, and the subtitle, note and symbol of the paired device. The small
 * builders device() and paired() fill in just the fields that these functions are tested on.
 */
#include <gtest/gtest.h>

#include <set>

#include "settings/SettingsTexts.h"

namespace corvane::settings {
namespace {

TEST(SettingsTexts, VersionAndPercent) {
    EXPECT_EQ(versionSubtitle(bundleVersion("1.4", "27")), "Version 1.4 (27).");
    // An empty part becomes a question mark on its own, so a known version is still shown when the
    // build number is missing.
    EXPECT_EQ(bundleVersion("1.4", ""), "1.4 (?)");
    EXPECT_EQ(bundleVersion("", ""), "? (?)");
    EXPECT_EQ(percentText(0), "0 %");
    EXPECT_EQ(percentText(0.35), "35 %");
    EXPECT_EQ(percentText(0.6), "60 %");
}

TEST(SettingsTexts, SensitivityValueTexts) {
    // Seconds are cut off and not rounded: 59.9 stays “59 s” and doesn't become “1 min”. Parts
    // that are zero are left out, as in “2 min”. Degrees below are cut the same way.
    const std::pair<double, const char*> locks[] = {{15, "15 s"},  {60, "1 min"},        {75, "1 min 15 s"},
                                                    {105, "1 min 45 s"}, {120, "2 min"}, {59.9, "59 s"}};
    for (auto [seconds, text] : locks) EXPECT_EQ(lockDelayText(seconds), text) << seconds;
    EXPECT_EQ(degreesText(44.9), "44°");
    EXPECT_EQ(degreesText(45), "45°");
    EXPECT_EQ(reachText(2.5), "2.5 × your distance");
    EXPECT_EQ(delayText(0.4), "0.4 s");
    EXPECT_EQ(delayText(10), "10.0 s");
}

// The scale spans a factor of 10 / 0.1 = 100, so a delay sits at log(delay / 0.1) / log(100). One
// second is ten times the start and lands at 0.5. Delays outside the range are held at the ends.
TEST(DelaySliderScale, LogarithmicBetweenTenthAndTenSeconds) {
    EXPECT_DOUBLE_EQ(delayPosition(0.1), 0);
    EXPECT_DOUBLE_EQ(delayPosition(0.05), 0);  // stored below the scale: knob at the start
    EXPECT_NEAR(delayPosition(1), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(delayPosition(10), 1);
    EXPECT_DOUBLE_EQ(delayPosition(25), 1);
    EXPECT_DOUBLE_EQ(delayFromPosition(0), 0.1);
    EXPECT_DOUBLE_EQ(delayFromPosition(0.5), 1.0);
    EXPECT_DOUBLE_EQ(delayFromPosition(1), 10);
    // Raw values and the step they round to.
    const std::pair<double, double> examples[] = {{0.44, 0.4}, {0.97, 1.0}, {2.7, 2.5}, {4.8, 5.0}, {7.4, 7.0}};
    for (auto [raw, expected] : examples) {
        const double position = std::log(raw / 0.1) / std::log(100.0);
        EXPECT_DOUBLE_EQ(delayFromPosition(position), expected) << raw;
    }
}

TEST(DelaySliderScale, DraggingWritesOnlyTheLadder) {
    // These are 10 + 7 + 6 = 23 values. The sets are compared exactly, so the scale has to produce
    // the very same doubles: 3 / 10.0 matches, while 3 * 0.1 would be a different number.
    std::set<double> ladder;
    for (int tenths = 1; tenths <= 10; ++tenths) ladder.insert(tenths / 10.0);
    for (int halves = 3; halves <= 9; ++halves) ladder.insert(halves / 2.0);
    for (int s = 5; s <= 10; ++s) ladder.insert(s);
    std::set<double> written;
    // One position in a thousand changes the delay by about 0.5 %, at most some 0.05 s near the
    // end. That is finer than the steps, so none is jumped over.
    for (int i = 0; i <= 1000; ++i) written.insert(delayFromPosition(i / 1000.0));
    EXPECT_EQ(written, ladder);
}

BluetoothDevice device(std::string id, std::optional<std::string> name, std::optional<double> rssi,
                       BluetoothDevice::Kind kind = BluetoothDevice::Kind::lowEnergy, bool connected = false) {
    BluetoothDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.rssi = rssi;
    d.kind = kind;
    d.isConnected = connected;
    return d;
}

std::vector<std::string> ids(const std::vector<BluetoothDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.id);
    return out;
}

TEST(AddDeviceCandidates, HeardRecentlyNamedAndNear) {
    ProximityView view;
    view.now = 100;
    view.devices = {device("le:a", "A", -60), device("le:b", "B", -55), device("le:c", "C", -56),
                    device("le:d", std::nullopt, -40), device("le:e", "E", -30), device("le:f", "F", std::nullopt),
                    device("le:g", "G", -50)};
    auto beacon = device("le:h", std::nullopt, -45);
    beacon.beacon = "iBeacon X 1 2";
    view.devices.push_back(beacon);
    view.lastHeard = {{"le:a", 99}, {"le:b", 85}, {"le:c", 100}, {"le:d", 100}, {"le:e", 84.9},
                      {"le:f", 100}, {"le:h", 100}};  // g never heard
    // -55 is in, -56 out; 15 s ago is in, 15.1 s out; no name nor beacon never.
    EXPECT_EQ(ids(addDeviceCandidates(view, false)), (std::vector<std::string>{"le:h", "le:b"}));
    EXPECT_EQ(ids(addDeviceCandidates(view, true)), (std::vector<std::string>{"le:a", "le:b", "le:c", "le:f", "le:h"}));
}

TEST(AddDeviceCandidates, StrongestFirstStableAndTwinsMerged) {
    using Kind = BluetoothDevice::Kind;
    ProximityView view;
    view.now = 10;
    // The two phones share a name across the two radio kinds and count as one device, with the
    // connected Classic one standing for both. The speakers share a name too, but both are
    // Classic, so they stay separate.
    view.devices = {device("le:1", "Phone", -50), device("classic:1", "Phone", -45, Kind::classic, true),
                    device("le:2", "Watch", -40), device("le:3", "Band", -50),
                    device("classic:2", "Speaker", -30, Kind::classic), device("classic:3", "Speaker", -30, Kind::classic)};
    for (const auto& d : view.devices) view.lastHeard[d.id] = 10;
    // Equal signals keep their order of arrival, as the speakers at −30 do. Showing all, checked
    // below, keeps the order of the input and ignores the signal.
    EXPECT_EQ(ids(addDeviceCandidates(view, false)),
              (std::vector<std::string>{"classic:2", "classic:3", "le:2", "classic:1", "le:3"}));
    view.devices[1].isConnected = false;  // the Classic twin disconnects: the LE one is offered
    EXPECT_EQ(ids(addDeviceCandidates(view, true)),
              (std::vector<std::string>{"le:1", "le:2", "le:3", "classic:2", "classic:3"}));
}

TEST(AddDeviceSheetTexts, ExplanationNamesTheReplacedDevice) {
    EXPECT_EQ(addDeviceExplanation(true, std::nullopt), "Devices heard nearby, by name.");
    EXPECT_EQ(addDeviceExplanation(true, std::string("Ana’s phone")),
              "Devices heard nearby, by name. Adding one replaces Ana’s phone.");
    EXPECT_TRUE(addDeviceExplanation(false, std::nullopt).startsWith("Hold it right next to your computer."));
}

// Without a quality there is no desk measurement, which the texts express as “Getting to know it”.
// The id is the same for each call, so a view that follows one such device follows the others too.
PairedDevice paired(std::string radio, std::optional<SignalQuality> quality = std::nullopt) {
    PairedDevice d;
    d.id = Uuid::parse("11111111-2222-3333-4444-555555555555").value();
    d.name = "my phone";
    d.radioID = std::move(radio);
    if (quality) d.desk = DeskMeasurement{-50, *quality};
    return d;
}

TEST(PairedDeviceTexts, SubtitleByKindQualityAndState) {
    ProximityView view;
    view.now = 100;
    const auto le = paired("le:x");
    EXPECT_EQ(pairedDeviceSubtitle(le, view), "Getting to know it · not heard yet");
    // The limit for “Heard now” is 5 seconds: 100 − 95.1 = 4.9 is inside, and 95 gives exactly 5
    // and is not. Further down, 3723 s is 3600 + 2 × 60 + 3.
    view.lastHeard["le:x"] = 95.1;
    EXPECT_EQ(pairedDeviceSubtitle(paired("le:x", SignalQuality::regular), view), "Heard now");
    view.lastHeard["le:x"] = 95;
    EXPECT_EQ(pairedDeviceSubtitle(paired("le:x", SignalQuality::connection), view), "Last heard 5 s ago");
    view.lastHeard["le:x"] = 100 - 3723;
    EXPECT_EQ(pairedDeviceSubtitle(paired("le:x", SignalQuality::quiet), view), "Quiet device · last heard 1 hr 2 min 3 s ago");

    view.followedDeviceID = le.id;
    // The estimate refines only the near state: from 1.5 on it reads “nearby”, below that or
    // without an estimate “close”.
    const std::tuple<ProximityState, std::optional<double>, const char*> states[] = {
        {ProximityState::unknown, std::nullopt, "Getting to know it · not heard nearby yet"},
        {ProximityState::near, std::nullopt, "Getting to know it · close"},
        {ProximityState::near, 1.4, "Getting to know it · close"},
        {ProximityState::near, 1.5, "Getting to know it · nearby"},
        {ProximityState::away, 6.0, "Getting to know it · away"},
    };
    for (auto [state, distance, text] : states) {
        view.deviceState = state;
        view.estimatedDistance = distance;
        EXPECT_EQ(pairedDeviceSubtitle(le, view), text);
    }
    auto classic = paired("classic:AA:BB");
    classic.id = le.id;
    const std::pair<ProximityState, const char*> classicStates[] = {
        {ProximityState::unknown, "Not connected yet"}, {ProximityState::near, "Connected"}, {ProximityState::away, "Out of range"}};
    for (auto [state, text] : classicStates) {
        // The estimate of 6.0 is still set from the loop above, yet near reads “Connected”: a
        // Classic device is described by its connection and not by distance.
        view.deviceState = state;
        EXPECT_EQ(pairedDeviceSubtitle(classic, view), text);
    }
}

TEST(PairedDeviceTexts, DistanceNoteAndSymbol) {
    EXPECT_FALSE(distanceNote(std::nullopt));
    EXPECT_FALSE(distanceNote(paired("le:x")));
    EXPECT_FALSE(distanceNote(paired("le:x", SignalQuality::connection)));
    EXPECT_TRUE(distanceNote(paired("le:x", SignalQuality::quiet))->startsWith("Not available for quiet devices"));
    EXPECT_TRUE(distanceNote(paired("classic:AA"))->startsWith("It locks when your device goes out"));

    auto d = paired("le:x");
    // The sources are tried in order: stored category, name, then advertised services, with a
    // general symbol when none helps. The steps below take them away one by one.
    EXPECT_EQ(pairedDeviceSymbol(d), "iphone");  // from the name
    d.category = DeviceCategory::watch;
    EXPECT_EQ(pairedDeviceSymbol(d), "applewatch");  // the stored category wins
    d.category.reset();
    d.name = "xyz";
    EXPECT_EQ(pairedDeviceSymbol(d), "dot.radiowaves.left.and.right");
    d.signature.serviceUUIDs = {"180D"};
    EXPECT_EQ(pairedDeviceSymbol(d), "applewatch.side.right");
}

TEST(AcknowledgementTexts, LinkShowsOnlyTheHost) {
    EXPECT_EQ(linkText("https://github.com/vladmandic/face-api"), "github.com");
    EXPECT_EQ(linkText("http://dlib.net"), "dlib.net");
    // Text without a host is shown whole, so a malformed entry remains readable.
    EXPECT_EQ(linkText("not an address"), "not an address");
}

}  // namespace
}  // namespace corvane::settings
