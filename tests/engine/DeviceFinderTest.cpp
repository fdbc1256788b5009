/*
 * Checks how DeviceFinder keeps following a device whose radio identifier changes. Each call to
 * process hands it the sightings of one tick and the time, and returns a new identifier only in
 * the tick in which one is adopted. The finder carries its state from tick to tick: when it
 * started, when the followed identifier was last heard, and when each look-alike was first heard.
 * Ticks therefore have to be fed in time order to one finder, and each timeline needs a fresh one.
 */
#include <gtest/gtest.h>

#include "engine/DeviceFinder.h"

using namespace corvane;

namespace {

// Serves both as the followed signature and as the default for sightings, so a sighting that names
// no signature is a look-alike of the followed device.
const DeviceSignature phone{"Anna’s iPhone", 76, {"FE9F"}, std::nullopt};

// The default of -60 is strong enough for adoption; the timelines put the limit between -71, which
// is refused, and -70, which is accepted.
DeviceSighting sighting(std::string id, double rssi = -60, DeviceSignature signature = phone) {
    return {std::move(id), std::move(signature), rssi};
}

// One call to process: its time in seconds, its input, and the identifier it should return, or
// nullopt for no change.
struct Tick {
    double t;
    std::vector<DeviceSighting> sightings;
    std::optional<std::string> adopted;
};

// Takes the finder by reference because each tick builds on the state left by the previous one. A
// mismatch does not stop the run, so later ticks are still checked.
void run(DeviceFinder& finder, const std::vector<Tick>& ticks) {
    for (const auto& tick : ticks) {
        SCOPED_TRACE(testing::Message() << "t = " << tick.t);
        EXPECT_EQ(finder.process(tick.sightings, tick.t), tick.adopted);
    }
}

}  // namespace

TEST(DeviceFinder, Timelines) {
    // A look-alike qualifies if it was first heard no earlier than the last hearing of the
    // followed identifier. It is adopted once 20 s have passed since that hearing, or since the
    // start if there was none, provided that it is the only one to qualify and is strong enough in
    // this tick.
    struct Scenario {
        const char* what;
        // The wait runs from the last hearing, not from the candidate's first one: in the first
        // scenario le:OLD is last heard at 100 and le:B first at 110, yet le:B is adopted at 120,
        // not 130.
        std::vector<Tick> ticks;
        // Checked besides the return values, so that the finder cannot change its identifier
        // without reporting it, or report one that it does not take over.
        std::string finalRadioID;
    };
    // Candidates keep counting while silent: with le:A and le:B both first heard at 5, le:A alone
    // at 300 still gives no decision. The last two scenarios differ at t = 40. There le:C would be
    // adopted, 20 s after le:B was, but le:OLD turns up as a second new look-alike and blocks it.
    const std::vector<Scenario> scenarios{
        {"look-alike seen before the last hearing never qualifies; a later one is adopted after 20 s",
         {
             {90, {sighting("le:A"), sighting("le:OLD")}, std::nullopt},
             {100, {sighting("le:A"), sighting("le:OLD")}, std::nullopt},
             {110, {sighting("le:A"), sighting("le:B")}, std::nullopt},
             {119, {sighting("le:A"), sighting("le:B")}, std::nullopt},
             {120, {sighting("le:A"), sighting("le:B")}, "le:B"},
         },
         "le:B"},
        {"never heard since following started: adopted at t = 20 at the earliest",
         {
             {0, {}, std::nullopt},
             {5, {sighting("le:B")}, std::nullopt},
             {19, {sighting("le:B")}, std::nullopt},
             {20, {sighting("le:B")}, "le:B"},
         },
         "le:B"},
        {"two candidates: no decision, and none once the followed device is heard again",
         {
             {0, {sighting("le:OLD")}, std::nullopt},
             {5, {sighting("le:A"), sighting("le:B")}, std::nullopt},
             {30, {sighting("le:A"), sighting("le:B")}, std::nullopt},
             {300, {sighting("le:A")}, std::nullopt},
             {301, {sighting("le:OLD")}, std::nullopt},
             {400, {sighting("le:A"), sighting("le:B")}, std::nullopt},
         },
         "le:OLD"},
        {"a candidate too weak in this tick waits for a stronger one",
         {
             {0, {sighting("le:OLD")}, std::nullopt},
             {1, {sighting("le:B", -75)}, std::nullopt},
             {20, {sighting("le:B", -71)}, std::nullopt},
             {21, {}, std::nullopt},
             {22, {sighting("le:B", -70)}, "le:B"},
         },
         "le:B"},
        {"a new address first heard in the tick of the last reading: the phone changed it within a second",
         {
             {0, {sighting("le:OLD")}, std::nullopt},
             {1, {sighting("le:B"), sighting("le:OLD")}, std::nullopt},
             {20, {sighting("le:B")}, std::nullopt},
             {21, {sighting("le:B")}, "le:B"},
         },
         "le:B"},
        {"the same, the old address listed after the new one",
         {
             {7, {sighting("le:OLD"), sighting("le:B")}, std::nullopt},
             {27, {sighting("le:B")}, "le:B"},
         },
         "le:B"},
        {"heard together in an earlier tick as well: another device",
         {
             {0, {sighting("le:B"), sighting("le:OLD")}, std::nullopt},
             {1, {sighting("le:B"), sighting("le:OLD")}, std::nullopt},
             {30, {sighting("le:B")}, std::nullopt},
             {300, {sighting("le:B")}, std::nullopt},
         },
         "le:OLD"},
        {"heard together once, then the followed device alone: another device",
         {
             {0, {sighting("le:B"), sighting("le:OLD")}, std::nullopt},
             {1, {sighting("le:OLD")}, std::nullopt},
             {30, {sighting("le:B")}, std::nullopt},
         },
         "le:OLD"},
        {"heard in a tick of silence before the last reading: another device",
         {
             {0, {sighting("le:OLD")}, std::nullopt},
             {1, {sighting("le:B")}, std::nullopt},
             {2, {sighting("le:OLD")}, std::nullopt},
             {40, {sighting("le:B")}, std::nullopt},
         },
         "le:OLD"},
        {"two new addresses in the tick of the last reading: no decision",
         {
             {0, {sighting("le:OLD"), sighting("le:B"), sighting("le:C")}, std::nullopt},
             {20, {sighting("le:B"), sighting("le:C")}, std::nullopt},
             {60, {sighting("le:B")}, std::nullopt},
         },
         "le:OLD"},
        {"the old identifier heard again after adopting is just another look-alike",
         {
             {0, {sighting("le:OLD")}, std::nullopt},
             {1, {sighting("le:B")}, std::nullopt},
             {20, {sighting("le:B")}, "le:B"},
             {21, {sighting("le:C")}, std::nullopt},
             {40, {sighting("le:C"), sighting("le:OLD")}, std::nullopt},
         },
         "le:B"},
        {"after adopting, the cycle starts again from the new identifier",
         {
             {0, {sighting("le:OLD")}, std::nullopt},
             {1, {sighting("le:B")}, std::nullopt},
             {20, {sighting("le:B")}, "le:B"},
             {21, {sighting("le:C")}, std::nullopt},
             {39, {sighting("le:C")}, std::nullopt},
             {40, {sighting("le:C")}, "le:C"},
         },
         "le:C"},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        // A new finder for each scenario, since look-alikes and times left from another would
        // change what qualifies.
        DeviceFinder finder("le:OLD", phone);
        run(finder, s.ticks);
        EXPECT_EQ(finder.radioID, s.finalRadioID);
    }
}

TEST(DeviceFinder, Bookkeeping) {
    DeviceFinder finder("le:OLD", phone);
    // The first tick sets the start time, whatever is heard in it; a look-alike does not count as
    // hearing the followed device.
    finder.process({sighting("le:A")}, 3);
    EXPECT_EQ(finder.started, 3);
    EXPECT_FALSE(finder.lastHeard);
    finder.process({sighting("le:A"), sighting("le:B")}, 10);
    // le:A keeps the time of its first sighting, 3, although it was heard again at 10. Storing the
    // latest time instead would let old neighbours qualify later.
    EXPECT_EQ(finder.lookAlikes, (std::map<std::string, double>{{"le:A", 3}, {"le:B", 10}}));
    // This hearing at 11 rules out le:A and le:B, whose first times 3 and 10 now lie before it.
    finder.process({sighting("le:OLD")}, 11);
    EXPECT_EQ(finder.lastHeard, 11);
    finder.process({sighting("le:C")}, 12);
    // le:C, first heard at 12, is the only one left to qualify, and 31 is exactly 20 s after the
    // last hearing at 11.
    EXPECT_EQ(finder.process({sighting("le:C")}, 31), "le:C");
    // Adopting counts as hearing the device, so the next wait of 20 s starts here.
    EXPECT_EQ(finder.lastHeard, 31);
    EXPECT_EQ(finder.signature, phone);
    // The adopted identifier leaves the look-alikes, as it is now the followed one; the others
    // keep their first times.
    EXPECT_EQ(finder.lookAlikes, (std::map<std::string, double>{{"le:A", 3}, {"le:B", 10}}));
}

TEST(DeviceFinder, LookAlikes) {
    struct Case {
        const char* what;
        DeviceSignature followed;
        DeviceSignature heard;
        bool lookAlike;
    };
    const DeviceSignature beacon{"Tag", std::nullopt, {}, "iBeacon 01020304-0506-0708-090A-0B0C0D0EABFF 1/2"};
    // A company or service list missing from the sighting is no contradiction, while a different
    // one is. The name has to be present and equal to the letter. If the followed device has a
    // beacon, that alone decides: the same beacon matches in spite of another name and company,
    // and the same name without it does not.
    for (const auto& c : std::vector<Case>{
             {"same everything", phone, phone, true},
             {"other company", phone, {"Anna’s iPhone", 117, {"FE9F"}, std::nullopt}, false},
             {"no company", phone, {"Anna’s iPhone", std::nullopt, {"FE9F"}, std::nullopt}, true},
             {"other services", phone, {"Anna’s iPhone", 76, {"180D"}, std::nullopt}, false},
             {"no services", phone, {"Anna’s iPhone", 76, {}, std::nullopt}, true},
             {"other name", phone, {"Anna’s iPad", 76, {"FE9F"}, std::nullopt}, false},
             {"no name", phone, {std::nullopt, 76, {"FE9F"}, std::nullopt}, false},
             {"name differs in case", phone, {"anna’s iphone", 76, {"FE9F"}, std::nullopt}, false},
             {"same beacon, other name", beacon, {"Other", 6, {"180D"}, beacon.beacon}, true},
             {"same name, other beacon", beacon, {"Tag", std::nullopt, {}, "AltBeacon X 1/2"}, false},
             {"same name, no beacon", beacon, {"Tag", std::nullopt, {}, std::nullopt}, false},
         }) {
        SCOPED_TRACE(c.what);
        DeviceFinder finder("le:OLD", c.followed);
        // One tick is enough, as look-alikes are recorded when first heard, long before any could
        // be adopted.
        finder.process({sighting("le:NEW", -60, c.heard)}, 0);
        EXPECT_EQ(finder.lookAlikes.contains("le:NEW"), c.lookAlike);
    }
}

TEST(DeviceFinder, NeverRefindsClassicDevicesOrUnrecognisableOnes) {
    DeviceFinder classic("classic:AA-BB-CC-DD-EE-FF", phone);
    // With neither a name nor a beacon, company and services alone are too little to recognise a
    // device by.
    DeviceFinder nameless("le:OLD", DeviceSignature{std::nullopt, 76, {"FE9F"}, std::nullopt});
    for (auto* finder : {&classic, &nameless}) {
        for (double t : {0.0, 30.0, 60.0}) {
            // The sighting is strong and carries the finder's own signature, and the ticks run
            // well past 20 s, so only the kind of device can prevent adoption.
            EXPECT_FALSE(finder->process({sighting("le:B", -40, finder->signature)}, t));
        }
        EXPECT_TRUE(finder->lookAlikes.empty());
        // The start time is still recorded, even though no look-alikes are.
        EXPECT_EQ(finder->started, 0);
    }
}

// Bonded devices keep their identifier: BlueZ resolves their private addresses itself. Whatever
// looks like one is another device, however well it fits.
TEST(DeviceFinder, NeverRefindsABondedDevice) {
    // Without the bonded flag these timelines would end in adoption: in the first, le:IMPOSTOR is
    // the only look-alike, appears after the last hearing at 0, and is strong enough at 20.
    const std::vector<std::vector<Tick>> timelines{
        // The owner leaves; five seconds later a device of the same name sits at the desk.
        {{0, {sighting("le:OLD", -55)}, std::nullopt},
         {5, {sighting("le:IMPOSTOR", -60)}, std::nullopt},
         {20, {sighting("le:IMPOSTOR", -60)}, std::nullopt},
         {600, {sighting("le:IMPOSTOR", -40)}, std::nullopt}},
        // First heard in the tick of the last reading.
        {{0, {sighting("le:OLD"), sighting("le:IMPOSTOR")}, std::nullopt},
         {30, {sighting("le:IMPOSTOR")}, std::nullopt}},
        // Never heard since following started.
        {{0, {}, std::nullopt}, {1, {sighting("le:IMPOSTOR")}, std::nullopt}, {60, {sighting("le:IMPOSTOR")}, std::nullopt}},
    };
    for (const auto& ticks : timelines) {
        DeviceFinder finder("le:OLD", phone);
        // Set before the first tick, so that no look-alike is handled under the rules for devices
        // that are not bonded.
        finder.bonded = true;
        run(finder, ticks);
        EXPECT_EQ(finder.radioID, "le:OLD");
    }
    DeviceFinder finder("le:OLD", phone);
    finder.bonded = true;
    finder.process({sighting("le:OLD")}, 4);
    // The flag only stops the search for a new identifier; hearing the known one still updates the
    // time.
    EXPECT_EQ(finder.lastHeard, 4) << "still heard";
}
