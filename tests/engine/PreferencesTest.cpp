/*
 * Exercises the user settings from three sides: the engine settings derived from them, their
 * stored JSON form, and the limits applied to their numbers. Reading takes bytes through
 * fromStored, which yields defaults for unusable input and otherwise settles each key by itself,
 * including keys of older forms. Writing goes through toStored, which gives either the complete
 * current form or nothing. Bringing numbers into the ranges of the settings window is a separate
 * call to limitToSettingRanges, so reading alone can leave values outside them. The helpers at the
 * top build devices and flatten settings so that whole results can be compared at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/Preferences.h"

using namespace corvane;
using nlohmann::json;

namespace {

const std::string kFirstID = "11111111-2222-4333-8444-555555555555";
const std::string kSecondID = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

// Holds the keys a readable device needs; category, desk and company identifier are left out, so
// the tests built on this also show that those are optional.
json deviceJson(const std::string& id, const std::string& name) {
    return json{{"id", id},
                {"name", name},
                {"radioID", "le:" + name},
                {"signature", {{"name", name}, {"serviceUUIDs", json::array()}}}};
}

// Fills the optional category, desk and company identifier too, so a round trip or comparison with
// this device notices when one of them is lost.
PairedDevice sampleDevice() {
    PairedDevice d;
    d.id = *Uuid::parse(kFirstID);
    d.name = "Ada’s Phone";
    d.radioID = "le:6F1C2A4B-0000-4000-8000-000000000001";
    d.signature.name = "Ada’s Phone";
    d.signature.companyID = 76;
    d.signature.serviceUUIDs = {"180D", "FE2C"};
    d.category = DeviceCategory::phone;
    d.desk = DeskMeasurement{-52.5, SignalQuality::quiet};
    return d;
}

// Goes through text rather than handing over the json value, so each case takes the same parsing
// path as stored bytes.
Preferences load(const json& j) { return Preferences::fromStored(j.dump()); }

// Flattens the settings into one list, with the switch as 1 or 0, so a single comparison covers
// them all. The order is a contract with the literal lists below, and one test keeps just the
// first ten entries; a new value belongs where those expectations still line up.
std::vector<double> values(const ShieldSettings& s) {
    return {s.lookAwayYaw, s.lookAwayPitchUp, s.lookAwayPitchDown, s.lookAwayDelay, s.lookBackMargin,
            s.lookBackDelay, s.absentDelay, s.lowConfidenceDelay, s.onlookerEnabled ? 1.0 : 0.0,
            s.onlookerMinRelativeHeight, s.onlookerMaxYaw, s.onlookerDelay, double(s.onlookerMinSightings),
            s.onlookerClearDelay, s.onlookerDropoutTolerance, s.onlookerEdgeLingerClearDelay, s.onlookerLingerMinimum,
            s.edgeMargin, s.trackingMinOverlap, s.trackingMaxSizeChange, s.ownerGracePeriod, s.reacquireMaxDistance,
            s.reacquireMinHeightRatio, s.neutralAdaptationTime, s.strangerMatchDistance, s.ownerMatchDistance,
            s.minimumMatchQuality, s.matchTurnLimit, s.manualSuppression, s.gapReset};
}

}  // namespace

TEST(Preferences, DefaultsOfAFreshInstallation) {
    Preferences p;
    // 6144 is 4096 + 2048, the modifiers that the display test below prints as Ctrl+Alt.
    EXPECT_EQ(p.toggleShortcut, (Shortcut{35, 6144, "P"}));
    EXPECT_EQ(p.proximityDistance, 4.0);
    EXPECT_EQ(p.detectionMode, Preferences::DetectionMode::camera);
    EXPECT_EQ(p.blurStrength, Preferences::BlurStrength::standard);
    EXPECT_FALSE(p.pairedDevice);
    EXPECT_EQ(rawValue(Preferences::DetectionMode::cameraAndBluetooth), "cameraAndBluetooth");
    EXPECT_EQ(fromRawValue<Preferences::BlurStrength>("strong"), Preferences::BlurStrength::strong);
    // Case names match exactly, so a different capital letter yields no value instead of a near
    // match.
    EXPECT_EQ(fromRawValue<Preferences::BlurStrength>("Strong"), std::nullopt);
}

TEST(Preferences, ShieldSettingsFromDefaultsAndFromTheSevenUserValues) {
    const std::vector<double> expected{45, 45, 35, 0.4, 5, 0.2, 1.0, 60, 1, 0.4, 25, 0.3, 3, 1.0, 0.5,
                                       10, 1.0, 0.03, 0.3, 1.5, 1.0, 0.15, 0.6, 30, 0.6, 0.55, 0.3, 15, 3, 1.0};
    EXPECT_EQ(values(Preferences{}.shieldSettings()), expected);

    Preferences p;
    p.headTurnAllowance = 30;
    p.lookUpAllowance = 20;
    p.lookDownAllowance = 25;
    p.lookAwayDelay = 1.5;
    p.absentDelay = 2;
    p.onlookersEnabled = false;
    p.onlookerReach = 4;
    auto derived = values(p.shieldSettings());
    // The seven user values land within the first ten entries, at positions 0 to 3, 6, 8 and 9.
    // The rest of the list is already covered by the comparison with the defaults.
    derived.resize(10);
    // The entries 5, 0.2 and 60 are fixed tuning that no user value touches. The switched-off
    // onlookers appear as 0, and the reach of 4 arrives as a relative height of 0.25, so a longer
    // reach means that smaller faces count.
    EXPECT_EQ(derived,
              (std::vector<double>{30, 20, 25, 1.5, 5, 0.2, 2, 60, 0, 0.25}));

    // Settings outside the seven leave the engine's tuning equal, so it is not rebuilt.
    Preferences other;
    other.lockAfterAbsent = 5;
    other.blurStrength = Preferences::BlurStrength::strong;
    other.dimming = 0.5;
    other.toggleShortcut.reset();
    other.showInNotch = false;
    other.detectionMode = Preferences::DetectionMode::bluetooth;
    other.pairedDevice = sampleDevice();
    other.proximityDistance = 7;
    EXPECT_EQ(other.shieldSettings(), Preferences{}.shieldSettings());
}

TEST(Preferences, ProximitySettingsForThePairedDevice) {
    Preferences p;
    p.proximityDistance = 6;
    auto none = p.proximitySettings();
    // Without a paired device there is no desk measurement and no connection-only mode, yet the
    // chosen distance of 6 still arrives as awayDistance.
    EXPECT_EQ(none.desk, std::nullopt);
    EXPECT_FALSE(none.isConnectionOnly);
    EXPECT_EQ((std::vector<double>{none.deskDistance, none.awayDistance, none.nearShare, none.medianWindow,
                                   none.deskAdaptationTime, none.awayDelay, none.nearDelay, none.regularSilence,
                                   none.quietSilence, none.connectionLostSilence, none.gapReset}),
              (std::vector<double>{0.6, 6, 0.7, 8, 120, 3, 2, 20, 60, 10, 5}));

    p.pairedDevice = sampleDevice();
    EXPECT_EQ(p.proximitySettings().desk, (DeskMeasurement{-52.5, SignalQuality::quiet}));
    // The prefix "classic:" alone decides, with its colon and in lower case: "Classic:" and a bare
    // "classic" both count as ordinary radio identifiers.
    for (auto [radioID, connectionOnly] : std::vector<std::pair<std::string, bool>>{
             {"classic:AA:BB:CC:DD:EE:FF", true}, {"le:6F1C2A4B", false}, {"Classic:AA:BB:CC:DD:EE:FF", false},
             {"classic", false}}) {
        p.pairedDevice->radioID = radioID;
        EXPECT_EQ(p.proximitySettings().isConnectionOnly, connectionOnly) << radioID;
    }
    // The device stays paired here, so this shows that a device without a measurement is passed on
    // as having none.
    p.pairedDevice->desk.reset();
    EXPECT_EQ(p.proximitySettings().desk, std::nullopt);
}

TEST(Shortcut, DisplayString) {
    struct Case {
        Shortcut shortcut;
        std::string expected;
    };
    // The modifiers are bits: 4096 and 2048 together print Ctrl+Alt, 512 prints Shift and 256
    // prints Super, in that fixed sequence. So 768 = 512 + 256 gives Shift+Super. Other bits, such
    // as 1, 128 and 65536, print nothing, and the key text is kept as it stands, trailing space
    // included.
    for (const auto& c : std::vector<Case>{
             {{35, 6144, "P"}, "Ctrl+Alt+P"},
             {{40, 4096 + 2048 + 256, "K"}, "Ctrl+Alt+Super+K"},
             {{49, 768, "Space"}, "Shift+Super+Space"},
             {{49, 256 + 512 + 2048 + 4096, "Space "}, "Ctrl+Alt+Shift+Super+Space "},
             {{35, 0, "P"}, "P"},
             {{35, 1 | 128 | 65536, "P"}, "P"},
         }) {
        EXPECT_EQ(c.shortcut.displayString(), c.expected);
    }
    // A label passed in replaces the stored key text and leaves the modifiers as they are.
    EXPECT_EQ((Shortcut{49, 768, "Space"}).displayString("Leertaste"), "Shift+Super+Leertaste");
}

TEST(Preferences, EqualityCoversTheDeviceDownToItsDeskQuality) {
    Preferences a, b;
    a.pairedDevice = b.pairedDevice = sampleDevice();
    EXPECT_EQ(a, b);
    // Changes one field at the deepest level, so an equality that stopped at the device or its
    // measurement would miss it.
    b.pairedDevice->desk->quality = SignalQuality::connection;
    EXPECT_NE(a, b);
    b = a;
    // The same identifiers in another order count as a different signature, since the list is
    // compared element by element.
    b.pairedDevice->signature.serviceUUIDs = {"FE2C", "180D"};
    EXPECT_NE(a, b);
}

TEST(StoredPreferences, UnusableBytesGiveTheDefaults) {
    // Valid JSON is not enough: an array, null, a number or a string at the top level gives the
    // defaults just like broken text. The truncated object shows that nothing is salvaged from an
    // incomplete one, although its dimming value could be read.
    for (const std::string& bytes : std::vector<std::string>{"", "not json", "[]", "null", "42", "\"preferences\"", "{\"dimming\": 0.5",
                              std::string("\xff\xfe{}", 4)}) {
        EXPECT_EQ(Preferences::fromStored(bytes), Preferences{}) << bytes;
    }
    // An empty object is readable and merely lacks keys, so it reaches the same result through the
    // defaults of the single keys.
    EXPECT_EQ(Preferences::fromStored("{}"), Preferences{});
}

TEST(StoredPreferences, EachKeyFallsBackToItsOwnDefault) {
    struct Case {
        const char* what;
        // Left empty in the cases that supply text, because a json value could not print a number
        // such as 1e999.
        json stored;
        std::function<bool(const Preferences&)> holds;
        const char* text = nullptr;  // stored bytes that no json value prints
    };
    // One bad key must cost only itself, which the cases show by placing good keys beside bad
    // ones. In the case with tiny numbers absentDelay is the telling field: its default is 1.0, so
    // 0 can only have come from the stored -0.0001e-400, while dimming is 0 by default as well.
    const std::vector<Case> cases{
        {"numbers are taken without range limits",
         {{"headTurnAllowance", -5}, {"lookUpAllowance", 200.5}, {"lookDownAllowance", 0}, {"lookAwayDelay", 3},
          {"absentDelay", 0.25}, {"lockAfterAbsent", 1e6}, {"onlookerReach", 0}, {"dimming", 2}},
         [](const Preferences& p) {
             // Out-of-range numbers such as -5 degrees or a dimming of 2 come through unchanged,
             // because reading does not limit them.
             return p.headTurnAllowance == -5 && p.lookUpAllowance == 200.5 && p.lookDownAllowance == 0 &&
                    p.lookAwayDelay == 3 && p.absentDelay == 0.25 && p.lockAfterAbsent == 1e6 && p.onlookerReach == 0 &&
                    p.dimming == 2;
         }},
        {"wrong types and null keep the defaults",
         {{"headTurnAllowance", "30"}, {"lookUpAllowance", nullptr}, {"lookDownAllowance", true},
          {"lockAfterAbsent", json::array({1})}, {"onlookersEnabled", "false"}, {"showInMenuBar", 0},
          {"showInNotch", nullptr}, {"dimming", json::object()}},
         [](const Preferences& p) { return p == Preferences{}; }},
        {"switches and cases",
         {{"onlookersEnabled", false}, {"showInMenuBar", false}, {"showInNotch", false}, {"blurStrength", "strong"},
          {"detectionMode", "cameraAndBluetooth"}},
         [](const Preferences& p) {
             return !p.onlookersEnabled && !p.showInMenuBar && !p.showInNotch &&
                    p.blurStrength == Preferences::BlurStrength::strong &&
                    p.detectionMode == Preferences::DetectionMode::cameraAndBluetooth;
         }},
        {"unknown case names",
         {{"blurStrength", "blurry"}, {"detectionMode", "Bluetooth"}, {"onlookersEnabled", "yes"}},
         [](const Preferences& p) { return p == Preferences{}; }},
        {"unknown keys are ignored", {{"somethingNew", 1}, {"dimming", 0.25}},
         [](const Preferences& p) { return p.dimming == 0.25; }},
        {"a number too large for a double loses only its key", {},
         [](const Preferences& p) { return p.dimming == 0 && p.absentDelay == 3 && p.lockAfterAbsent == 90; },
         R"({"dimming": 1e999, "absentDelay": 3, "lockAfterAbsent": 90})"},
        {"overflow in any spelling or nesting; text that only looks like a number stays text", {},
         [](const Preferences& p) {
             // 0.00001e320 is 1e315, above the largest double of about 1.8e308, so it overflows
             // although its mantissa is tiny. The device name holds an escaped backslash followed
             // by an escaped quote: handling of oversized numbers that lost track of the escapes
             // would take the 1e999 inside the string for a number. The switch after the device
             // shows that reading carries on to the end.
             return p.headTurnAllowance == Preferences{}.headTurnAllowance &&
                    p.lookUpAllowance == Preferences{}.lookUpAllowance && p.dimming == 0.5 && p.pairedDevice &&
                    p.pairedDevice->name == "-1e999 \\\" 1e999" && !p.showInNotch;
         },
         R"({"headTurnAllowance": -2.5E+400, "lookUpAllowance": 0.00001e320, "dimming": 0.5,
             "somethingNew": [1e999, {"x": -1e999}],
             "pairedDevice": {"id": "11111111-2222-4333-8444-555555555555", "name": "-1e999 \\\" 1e999",
                              "radioID": "le:x", "signature": {"name": "x", "serviceUUIDs": []}},
             "showInNotch": false})"},
        {"numbers too small for a double read as zero", {},
         [](const Preferences& p) { return p.dimming == 0 && p.absentDelay == 0; },
         R"({"dimming": 1e-999, "absentDelay": -0.0001e-400})"},
    };
    // Raw text takes precedence where a case has it; the others are printed from their json value
    // first.
    for (const auto& c : cases) EXPECT_TRUE(c.holds(c.text ? Preferences::fromStored(c.text) : load(c.stored))) << c.what;
}

TEST(StoredPreferences, ToggleShortcutPresenceMatters) {
    struct Case {
        json stored;
        std::optional<Shortcut> expected;
    };
    const Shortcut defaultShortcut{35, 6144, "P"};
    // Three outcomes must stay apart. A missing key means that the user never chose, so the
    // default applies; null means that the shortcut was cleared; and a value that cannot be read
    // also gives no shortcut rather than the default. A missing part, a negative key code,
    // modifiers written as text or a plain string each make the whole shortcut unreadable.
    for (const auto& c : std::vector<Case>{
             {json::object(), defaultShortcut},
             {{{"toggleShortcut", nullptr}}, std::nullopt},
             {{{"toggleShortcut", {{"keyCode", 40}, {"modifiers", 768}}}}, std::nullopt},
             {{{"toggleShortcut", {{"keyCode", -1}, {"modifiers", 768}, {"key", "K"}}}}, std::nullopt},
             {{{"toggleShortcut", {{"keyCode", 40}, {"modifiers", "768"}, {"key", "K"}}}}, std::nullopt},
             {{{"toggleShortcut", "⌃⌥P"}}, std::nullopt},
             {{{"toggleShortcut", {{"keyCode", 49}, {"modifiers", 768}, {"key", "Space"}}}}, Shortcut{49, 768, "Space"}},
         }) {
        EXPECT_EQ(load(c.stored).toggleShortcut, c.expected) << c.stored.dump();
    }
}

TEST(StoredPreferences, DistanceIsClampedAndMigratedFromTheOldReach) {
    struct Case {
        json stored;
        double expected;
    };
    // Readable distances are clamped to 2 to 8, so 1 becomes 2 and 9.5 becomes 8. The old reach is
    // consulted only when the proximityDistance key is absent: with "far" or null stored there,
    // the result is the default 4 even though "further" would give 7. An unknown or mistyped reach
    // also gives 4.
    for (const auto& c : std::vector<Case>{
             {{{"proximityDistance", 1}}, 2},
             {{{"proximityDistance", 9.5}}, 8},
             {{{"proximityDistance", 2}}, 2},
             {{{"proximityDistance", 8}}, 8},
             {{{"proximityDistance", 5.5}, {"proximityReach", "further"}}, 5.5},
             {{{"proximityDistance", "far"}, {"proximityReach", "further"}}, 4},
             {{{"proximityDistance", nullptr}, {"proximityReach", "further"}}, 4},
             {{{"proximityReach", "further"}}, 7},
             {{{"proximityReach", "fewSteps"}}, 2},
             {{{"proximityReach", "acrossTheRoom"}}, 4},
             {{{"proximityReach", "nextDoor"}}, 4},
             {{{"proximityReach", 7}}, 4},
             {{{"proximityReach", nullptr}}, 4},
         }) {
        EXPECT_EQ(load(c.stored).proximityDistance, c.expected) << c.stored.dump();
    }
}

TEST(StoredPreferences, PairedDeviceAndItsMigrations) {
    json first = deviceJson(kFirstID, "First");
    json second = deviceJson(kSecondID, "Second");
    // The older form has no identity and no signature; its id holds what is now the radio
    // identifier.
    json legacy = {{"id", "classic:AA:BB:CC:DD:EE:FF"}, {"name", "Old Watch"}, {"desk", {{"rssi", -60}, {"quality", "connection"}}}};
    json broken = first;
    // The signature is required, so without it the device as a whole cannot be read.
    broken.erase("signature");
    json unknownCategory = first;
    // A category that is present but unknown is an error for the whole device, unlike the null
    // category below, which reads as having none.
    unknownCategory["category"] = "toaster";
    json nullCategory = first;
    nullCategory["category"] = nullptr;
    json badDesk = first;
    // The number is fine and only the quality name is unknown, yet the failure spreads from the
    // measurement to the device.
    badDesk["desk"] = {{"rssi", -50}, {"quality", "loud"}};

    struct Case {
        const char* what;
        json stored;
        std::optional<std::string> expectedName;  // "Old Watch" marks the migrated legacy device
    };
    // The sources are tried from newest to oldest. If the pairedDevice key exists, it alone
    // decides, even when it is null or unreadable. Otherwise the list is used: the element with
    // the active identifier, or the first one if that identifier is missing, unreadable or matches
    // none. The single legacy device comes last, reached when the list is absent, empty or holds
    // an element that cannot be read.
    const std::vector<Case> cases{
        {"current key", {{"pairedDevice", first}, {"pairedDevices", json::array({second})}}, "First"},
        {"null current key skips migration", {{"pairedDevice", nullptr}, {"proximityDevice", legacy}}, std::nullopt},
        {"unreadable current key skips migration", {{"pairedDevice", broken}, {"pairedDevices", json::array({second})}},
         std::nullopt},
        {"unknown category makes the device unreadable", {{"pairedDevice", unknownCategory}}, std::nullopt},
        {"unknown desk quality makes the device unreadable", {{"pairedDevice", badDesk}}, std::nullopt},
        {"null category reads as none", {{"pairedDevice", nullCategory}}, "First"},
        {"list with the active one", {{"pairedDevices", json::array({first, second})}, {"activeDeviceID", kSecondID}},
         "Second"},
        {"active identifier in lower case",
         {{"pairedDevices", json::array({first, second})}, {"activeDeviceID", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}},
         "Second"},
        {"active identifier matching none",
         {{"pairedDevices", json::array({first, second})}, {"activeDeviceID", "22222222-2222-4222-8222-222222222222"}},
         "First"},
        {"no active identifier", {{"pairedDevices", json::array({first, second})}}, "First"},
        {"unreadable active identifier", {{"pairedDevices", json::array({first, second})}, {"activeDeviceID", 12}},
         "First"},
        {"list beats the legacy device", {{"pairedDevices", json::array({second})}, {"proximityDevice", legacy}},
         "Second"},
        {"one unreadable element discards the list",
         {{"pairedDevices", json::array({first, broken})}, {"proximityDevice", legacy}}, "Old Watch"},
        {"empty list falls back to the legacy device",
         {{"pairedDevices", json::array()}, {"proximityDevice", legacy}}, "Old Watch"},
        {"legacy device without a name", {{"proximityDevice", {{"id", "le:X"}}}}, std::nullopt},
        {"nothing at all", json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = load(c.stored);
        // Only the name is compared, which is enough to tell the candidates apart because each has
        // its own.
        EXPECT_EQ(p.pairedDevice ? std::optional(p.pairedDevice->name) : std::nullopt, c.expectedName) << c.what;
    }

    auto migrated = load({{"pairedDevices", json::array()}, {"proximityDevice", legacy}}).pairedDevice;
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->radioID, "classic:AA:BB:CC:DD:EE:FF");
    // The migrated signature is built from the name alone, as the old form holds nothing else to
    // fill it with.
    EXPECT_EQ(migrated->signature, (DeviceSignature{"Old Watch", std::nullopt, {}, std::nullopt}));
    EXPECT_EQ(migrated->category, std::nullopt);
    // The desk measurement survives the migration, so the user need not measure again.
    EXPECT_EQ(migrated->desk, (DeskMeasurement{-60, SignalQuality::connection}));
    // Every read of the old form makes a fresh identity until the new form is saved.
    auto again = load({{"proximityDevice", legacy}}).pairedDevice;
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, migrated->id);
}

TEST(StoredPreferences, WritesTheCurrentKeysInOrderAndReadsThemBack) {
    // Lists the keys in the sequence in which they must be written; the erase below depends on the
    // position of pairedDevice in it.
    const std::vector<std::string> order{"headTurnAllowance", "lookUpAllowance", "lookDownAllowance", "lookAwayDelay",
                                         "absentDelay", "lockAfterAbsent", "onlookersEnabled", "onlookerReach",
                                         "blurStrength", "dimming", "showInMenuBar", "showInNotch", "detectionMode",
                                         "pairedDevice", "proximityDistance", "toggleShortcut"};
    auto keysOf = [](const std::string& bytes) {
        std::vector<std::string> keys;
        // The ordered variant keeps the keys as they stand in the text. Plain json would sort them
        // by name and hide a wrong order.
        const auto object = nlohmann::ordered_json::parse(bytes);
        for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
        return keys;
    };

    auto defaults = Preferences{}.toStored();
    ASSERT_TRUE(defaults);
    auto withoutDevice = order;
    // Index 13 is pairedDevice. A missing device is left out altogether, whereas a cleared
    // shortcut keeps its key.
    withoutDevice.erase(withoutDevice.begin() + 13);
    EXPECT_EQ(keysOf(*defaults), withoutDevice);
    EXPECT_EQ(defaults->find_first_of(" \n"), std::string::npos);  // compact
    EXPECT_EQ(Preferences::fromStored(*defaults), Preferences{});

    Preferences p;
    p.headTurnAllowance = 30.5;
    p.onlookersEnabled = false;
    p.blurStrength = Preferences::BlurStrength::strong;
    p.dimming = 0.35;
    p.toggleShortcut.reset();
    p.detectionMode = Preferences::DetectionMode::bluetooth;
    p.pairedDevice = sampleDevice();
    // 2 and 8 are the ends of the accepted distance range, so a clamp that excluded its own limits
    // would break this round trip; 5.25 lies between them.
    for (double distance : {2.0, 5.25, 8.0}) {
        p.proximityDistance = distance;
        auto stored = p.toStored();
        ASSERT_TRUE(stored);
        EXPECT_EQ(keysOf(*stored), order);
        // The explicit null is what makes a cleared shortcut last: without the key, the next read
        // would bring the default back.
        EXPECT_TRUE(json::parse(*stored)["toggleShortcut"].is_null());
        EXPECT_EQ(Preferences::fromStored(*stored), p);
    }
}

TEST(StoredPreferences, LegacyKeysAreNeverWrittenBack) {
    json old = {{"pairedDevices", json::array({deviceJson(kFirstID, "First")})},
                {"activeDeviceID", kFirstID},
                {"proximityDevice", {{"id", "le:X"}, {"name", "X"}}},
                {"proximityReach", "further"}};
    // Reading picks the current values out of the old keys, and writing then has only the new form
    // to work from.
    auto stored = load(old).toStored();
    ASSERT_TRUE(stored);
    auto written = json::parse(*stored);
    for (const char* key : {"pairedDevices", "activeDeviceID", "proximityDevice", "proximityReach"})
        EXPECT_FALSE(written.contains(key)) << key;
    EXPECT_EQ(written["pairedDevice"]["name"], "First");
    // The old reach "further" has become the number 7, so the meaning is kept although the key is
    // gone.
    EXPECT_EQ(written["proximityDistance"], 7);
}

TEST(StoredPreferences, NonFiniteNumbersWriteNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    Preferences p;
    p.dimming = inf;
    // A single infinite number withholds the whole result. JSON has no notation for it, and a
    // partly written form would lose settings unnoticed on the next read.
    EXPECT_EQ(p.toStored(), std::nullopt);
    p = Preferences{};
    p.proximityDistance = std::nan("");
    EXPECT_EQ(p.toStored(), std::nullopt);
    p = Preferences{};
    p.pairedDevice = sampleDevice();
    // The check must also reach numbers nested in the paired device, here its desk level.
    p.pairedDevice->desk->rssi = -inf;
    EXPECT_EQ(p.toStored(), std::nullopt);
    // Numbers too large for a double cannot be read either; the field keeps its default.
    EXPECT_EQ(Preferences::fromStored(R"({"dimming": 1e999})").dimming, 0);
}

TEST(PreferencesLimits, NumbersOutsideTheSettingsWindowsRangesAreBroughtIntoThem) {
    struct Case {
        // A pointer to member lets one loop set and read whichever field a case names.
        double Preferences::*field;
        double stored;
        double used;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Each number moves to the nearest limit, infinities included: 14 becomes 15 and infinity
    // becomes 120 for lockAfterAbsent. Values on a limit, such as 90 degrees or a delay of 0.1,
    // stay and are not reported. NaN has no nearest limit, so the field returns to its default.
    const Case cases[] = {
        {&Preferences::headTurnAllowance, 9, 10},     {&Preferences::headTurnAllowance, 90, 90},
        {&Preferences::lookUpAllowance, 1e300, 90},   {&Preferences::lookDownAllowance, -inf, 10},
        {&Preferences::lookAwayDelay, 0, 0.1},        {&Preferences::absentDelay, 1e308, 10},
        {&Preferences::absentDelay, 0.1, 0.1},        {&Preferences::lockAfterAbsent, 14, 15},
        {&Preferences::lockAfterAbsent, inf, 120},    {&Preferences::onlookerReach, 0, 1.5},
        {&Preferences::onlookerReach, 4.5, 4},        {&Preferences::dimming, -0.1, 0},
        {&Preferences::dimming, 1, 0.6},              {&Preferences::proximityDistance, 20, 8},
        {&Preferences::absentDelay, std::nan(""), Preferences{}.absentDelay},
    };
    for (const Case& c : cases) {
        Preferences p;
        p.*c.field = c.stored;
        const auto limited = p.limitToSettingRanges();
        EXPECT_EQ(p.*c.field, c.used) << c.stored;
        // Written as a negated equality because NaN equals nothing, so the NaN case counts as
        // changed.
        const bool changed = !(c.stored == c.used);
        ASSERT_EQ(limited.size(), changed ? 1u : 0u) << c.stored;
        if (changed) {
            EXPECT_EQ(limited[0].used, c.used);
        }
        // Comparing with fresh settings that differ in this one field shows that limiting one
        // number leaves its neighbours alone.
        Preferences expected;
        expected.*c.field = c.used;
        EXPECT_EQ(p, expected) << "nothing else changes";
    }
    Preferences defaults;
    // The defaults must lie within the ranges themselves, or a fresh installation would report
    // corrections.
    EXPECT_TRUE(defaults.limitToSettingRanges().empty());
}
