/*
 * Drives the tracker that turns signal readings into near, away or unknown, by feeding it steps of
 * an optional reading, whether the owner is present, and a time. Time is passed in with each step,
 * so the tests need no clock and can place a step exactly on a limit. The scenarios check the
 * state after each step; the later tests look at what the tracker carries between steps: the
 * window of readings, the adapted desk level and the learned signal quality. The order of steps
 * matters, because a pause longer than the gap limit clears most of this.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/ProximityTracker.h"

using namespace corvane;
using enum ProximityState;

namespace {

// RSSI that the default path-loss model (no desk measurement) maps to `metres`.
double rssiAt(double metres) { return -59 - 25 * std::log10(metres); }

const double closeRssi = rssiAt(1);     // 1 m
// The near limit of 2.8 m is 0.7 of the 4 m away distance. In between, neither the far nor the
// close stretch can go on.
const double middleRssi = rssiAt(3.5);  // neither close (< 2.8 m) nor far (> 4 m)
const double farRssi = rssiAt(10);

// One call to the tracker and the state that must hold right after it. An empty rssi is a step in
// which the device was not heard, which differs from leaving the step out: omitted steps widen the
// gap in time.
struct Step {
    double t;
    std::optional<double> rssi;
    bool owner;
    ProximityState expected;
};

// Only the newest reading counts, so each step's RSSI is the measured distance.
ProximitySettings instantSettings() {
    ProximitySettings s;
    // A reading leaves the window once it is as old as the window is long, so with steps a second
    // or more apart the previous one is already gone.
    s.medianWindow = 1;
    return s;
}

void run(ProximityTracker& tracker, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "t = " << step.t);
        EXPECT_EQ(tracker.process(step.rssi, step.owner, step.t), step.expected);
        // The returned state and the public field must agree after each step.
        EXPECT_EQ(tracker.state, step.expected);
    }
}

// `count` silent steps, one a second from `from`, all expecting `expected` unless the owner is present.
std::vector<Step> silent(double from, int count, bool owner, ProximityState expected) {
    std::vector<Step> out;
    for (int i = 0; i < count; ++i) out.push_back({from + i, std::nullopt, owner, expected});
    return out;
}

// Joins literal steps with generated silent ones; the times have to be made to follow on by the
// caller, as nothing here shifts them.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(ProximityTracker, Scenarios) {
    struct Scenario {
        const char* what;
        ProximitySettings settings;
        std::vector<Step> steps;
    };
    // In this mode being heard is what counts, not the level: farRssi gives near, and after an
    // absence the first reading gives near at once, without the two seconds of closeness that a
    // measured distance needs.
    auto connectionOnly = instantSettings();
    connectionOnly.isConnectionOnly = true;
    auto quietDesk = instantSettings();
    // The level belongs to the default desk distance of 0.6 m, so it equals the level a tracker
    // without a measurement starts from. What changes the behaviour is the quality: quiet yields
    // no distance, so even farRssi counts as near.
    quietDesk.desk = DeskMeasurement{rssiAt(0.6), SignalQuality::quiet};
    auto connectionDesk = instantSettings();
    connectionDesk.desk = DeskMeasurement{rssiAt(0.6), SignalQuality::connection};

    // Going away takes 3 s of unbroken far readings and coming back 2 s of close ones; a middle
    // reading restarts either count. Far at 4 after a middle reading therefore means away at 7.
    // Silence counts from the later of the last reading and the owner's last presence, so presence
    // until 5 gives away at 25. In the gap scenario the readings at 10.5 and 11 share the window:
    // the median of -84 and -59 is -71.5, about 3.2 m, which is enough to leave unknown.
    const std::vector<Scenario> scenarios{
        {"first step heard near", instantSettings(), {{0, middleRssi, false, near}}},
        {"never heard stays unknown", instantSettings(), silent(0, 30, false, unknown)},
        {"heard only far stays unknown",
         instantSettings(),
         {{0, farRssi, false, unknown},
          {1, farRssi, false, unknown},
          {2, std::nullopt, false, unknown},
          {3, farRssi, false, unknown}}},
        {"far from t0 = 1 without the owner: away at t0 + 3",
         instantSettings(),
         {{0, closeRssi, false, near},
          {1, farRssi, false, near},
          {2, farRssi, false, near},
          {3, farRssi, false, near},
          {4, farRssi, false, away}}},
        {"far with the owner present stays near",
         instantSettings(),
         {{0, closeRssi, true, near},
          {1, farRssi, true, near},
          {2, farRssi, true, near},
          {3, farRssi, true, near},
          {4, farRssi, true, near},
          {5, farRssi, true, near}}},
        {"a middle distance interrupts the far stretch",
         instantSettings(),
         {{0, closeRssi, false, near},
          {1, farRssi, false, near},
          {2, farRssi, false, near},
          {3, middleRssi, false, near},
          {4, farRssi, false, near},
          {5, farRssi, false, near},
          {6, farRssi, false, near},
          {7, farRssi, false, away}}},
        {"away, then close from t0 = 5: near at t0 + 2",
         instantSettings(),
         {{0, closeRssi, false, near},
          {1, farRssi, false, near},
          {4, farRssi, false, away},
          {5, closeRssi, false, away},
          {6, closeRssi, false, away},
          {7, closeRssi, false, near}}},
        {"away, close interrupted by a middle distance",
         instantSettings(),
         {{0, closeRssi, false, near},
          {1, farRssi, false, near},
          {4, farRssi, false, away},
          {5, closeRssi, false, away},
          {6, middleRssi, false, away},
          {7, closeRssi, false, away},
          {8, closeRssi, false, away},
          {9, closeRssi, false, near}}},
        {"away is never left while unheard", instantSettings(),
         std::vector<Step>{{0, closeRssi, false, near}, {1, farRssi, false, near}, {4, farRssi, false, away}} +
             silent(5, 5, false, away)},
        {"regular silence: away after 20 s", instantSettings(),
         std::vector<Step>{{0, closeRssi, false, near}} + silent(1, 19, false, near) + silent(20, 1, false, away)},
        {"silence with the owner reported present stays near", instantSettings(),
         std::vector<Step>{{0, closeRssi, true, near}} + silent(1, 40, true, near)},
        {"silence counts from the owner's last presence too", instantSettings(),
         std::vector<Step>{{0, closeRssi, true, near}} + silent(1, 5, true, near) + silent(6, 19, false, near) +
             silent(25, 1, false, away)},
        {"quiet quality: away after 60 s of silence, near again when heard", quietDesk,
         std::vector<Step>{{0, farRssi, false, near}} + silent(1, 59, false, near) + silent(60, 1, false, away) +
             std::vector<Step>{{61, farRssi, false, near}}},
        {"connection quality: 10 s of silence", connectionDesk,
         std::vector<Step>{{0, farRssi, false, near}} + silent(1, 9, false, near) + silent(10, 1, false, away)},
        {"connection-only: 10 s of silence, near on the first tick heard again", connectionOnly,
         std::vector<Step>{{0, farRssi, false, near}} + silent(1, 9, false, near) + silent(10, 2, false, away) +
             std::vector<Step>{{12, farRssi, false, near}}},
        {"a gap of exactly 5 s continues, 5.5 s starts afresh",
         instantSettings(),
         {{0, closeRssi, false, near},
          {5, farRssi, false, near},
          {10.5, farRssi, false, unknown},
          {11, closeRssi, false, near}}},
        {"after a gap the far stretch starts again",
         instantSettings(),
         {{0, closeRssi, false, near},
          {1, farRssi, false, near},
          {2, farRssi, false, near},
          {8, closeRssi, false, near},
          {9, farRssi, false, near},
          {11, farRssi, false, near},
          {12, farRssi, false, away}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        // Each scenario needs a new tracker, since state, timers and windows would otherwise carry
        // over.
        ProximityTracker tracker(s.settings);
        run(tracker, s.steps);
    }
}

TEST(ProximityTracker, EstimatedDistance) {
    struct Case {
        double rssi;
        std::optional<DeskMeasurement> desk;
        double metres;
        ProximityState state;
    };
    // Without a desk measurement the distance is 10^((-59 - rssi) / 25): -70 gives 10^0.44, or
    // 2.754 m. With one, it is scaled from the desk: -95 lies 25 dB below -70, hence ten times 0.6
    // m. Beyond the 4 m away distance, a first reading leaves the state unknown.
    for (const auto& c : std::vector<Case>{
             {-70, std::nullopt, 2.754, near},
             {-78.4, std::nullopt, 5.970, unknown},
             {-59, std::nullopt, 1.0, near},
             // A desk level of −70 dBm puts −70 dBm at the desk distance.
             {-70, DeskMeasurement{-70, SignalQuality::regular}, 0.6, near},
             {-95, DeskMeasurement{-70, SignalQuality::regular}, 6.0, unknown},
         }) {
        SCOPED_TRACE(c.rssi);
        ProximitySettings settings;
        settings.desk = c.desk;
        ProximityTracker tracker(settings);
        EXPECT_EQ(tracker.process(c.rssi, false, 0), c.state);
        ASSERT_TRUE(tracker.estimatedDistance);
        EXPECT_NEAR(*tracker.estimatedDistance, c.metres, 0.005);
    }

    ProximitySettings quiet;
    quiet.desk = DeskMeasurement{-60, SignalQuality::quiet};
    ProximityTracker unmeasured(quiet);
    unmeasured.process(-60, false, 0);
    // The device was heard, but a quiet device gets no distance; the line below has none because
    // nothing was heard at all.
    EXPECT_FALSE(unmeasured.estimatedDistance);
    EXPECT_FALSE(ProximityTracker(ProximitySettings{}).estimatedDistance);
}

TEST(ProximityTracker, StartingDeskLevel) {
    // The model's level at the desk distance: -59 - 25 · log10(0.6) is about -53.454.
    EXPECT_NEAR(ProximityTracker(ProximitySettings{}).deskLevel, -53.454, 0.001);
    ProximitySettings s;
    s.desk = DeskMeasurement{-48, SignalQuality::regular};
    EXPECT_EQ(ProximityTracker(s).deskLevel, -48);
}

TEST(ProximityTracker, MedianWindowDropsReadingsAtItsAge) {
    ProximityTracker tracker(ProximitySettings{});
    tracker.process(-60, false, 0);
    tracker.process(-70, false, 0.1);
    // Without this step the jump from 0.1 to 8 would exceed the 5 s gap limit, and the reset would
    // empty the window before its age rule could be tested.
    tracker.process(std::nullopt, false, 5);
    tracker.process(std::nullopt, false, 8);  // the reading of t = 0 is exactly 8 s old
    ASSERT_EQ(tracker.readings.size(), 1u);
    EXPECT_EQ(tracker.readings[0], (ProximityTracker::Reading{0.1, -70}));
    tracker.process(std::nullopt, false, 8.05);  // 7.95 s old: still in
    EXPECT_EQ(tracker.readings.size(), 1u);
    tracker.process(std::nullopt, false, 8.1);
    EXPECT_TRUE(tracker.readings.empty());
    EXPECT_FALSE(tracker.estimatedDistance);
}

TEST(ProximityTracker, MedianOfTheWindowGivesTheDistance) {
    ProximityTracker tracker(ProximitySettings{});
    for (auto [t, rssi] : std::vector<std::pair<double, double>>{{0, -60}, {1, -70}, {2, -64}, {3, -66}})
        tracker.process(rssi, false, t);
    ASSERT_TRUE(tracker.estimatedDistance);
    // In order the readings are -70, -66, -64 and -60; with an even count the median is the mean
    // of the middle two, -65. That gives 10^(6/25), about 1.74 m.
    EXPECT_NEAR(*tracker.estimatedDistance, std::pow(10.0, (-59.0 + 65.0) / 25), 1e-9);
}

TEST(ProximityTracker, DeskLevelAdaptsOnlyWhileNearWithTheOwnerAndMeasured) {
    ProximitySettings settings;
    settings.desk = DeskMeasurement{-50, SignalQuality::regular};
    ProximityTracker tracker(settings);
    tracker.process(-62, true, 0);  // first step: elapsed 0, previous state unknown
    EXPECT_EQ(tracker.deskLevel, -50);
    tracker.process(-62, true, 1);
    // Each step moves the level by elapsed time over adaptation time towards the median: 1/120 of
    // the 12 dB difference is 0.1, so -50 becomes -50.1.
    EXPECT_NEAR(tracker.deskLevel, -50 - 12.0 / 120, 1e-9);
    double before = tracker.deskLevel;
    tracker.process(-62, false, 2);  // owner not present
    EXPECT_EQ(tracker.deskLevel, before);
    tracker.process(-62, true, 3);
    EXPECT_NEAR(tracker.deskLevel, before + (-62 - before) / 120, 1e-9);

    // The factor never exceeds 1, so a long step lands on the median and never beyond it.
    auto slow = settings;
    slow.deskAdaptationTime = 2;
    ProximityTracker fast(slow);
    fast.process(-62, true, 0);
    fast.process(-62, true, 5);
    // Five seconds over an adaptation time of 2 would be a factor of 2.5 and carry the level from
    // -50 to -80; the cap at 1 stops it at -62.
    EXPECT_EQ(fast.deskLevel, -62);

    // Unmeasured distance: no adaptation.
    auto quiet = settings;
    quiet.desk = DeskMeasurement{-50, SignalQuality::quiet};
    ProximityTracker unmeasured(quiet);
    unmeasured.process(-62, true, 0);
    unmeasured.process(-62, true, 1);
    EXPECT_EQ(unmeasured.deskLevel, -50);
}

TEST(ProximityTracker, UpdateKeepsTheAdaptedDeskLevelUnlessTheDeskChanges) {
    ProximitySettings settings;
    settings.desk = DeskMeasurement{-50, SignalQuality::regular};
    ProximityTracker tracker(settings);
    // The first step only establishes near; the four after it move the desk level away from -50.
    for (int t = 0; t < 5; ++t) tracker.process(-62, true, t);
    ASSERT_EQ(tracker.state, near);
    double adapted = tracker.deskLevel;
    ASSERT_NE(adapted, -50);

    auto wider = settings;
    wider.awayDistance = 6;
    tracker.update(wider);
    // A new away distance has no bearing on the desk level, so what was learned stays. Resetting
    // it here would throw away the adaptation whenever the user moves the distance setting.
    EXPECT_EQ(tracker.deskLevel, adapted);
    EXPECT_EQ(tracker.settings, wider);
    EXPECT_EQ(tracker.state, near);

    auto newDesk = wider;
    newDesk.desk = DeskMeasurement{-55, SignalQuality::regular};
    tracker.update(newDesk);
    EXPECT_EQ(tracker.deskLevel, -55);

    auto noDesk = newDesk;
    noDesk.desk.reset();
    tracker.update(noDesk);
    // Removing the measurement counts as a change of desk, and the level returns to the model's
    // value at 0.6 m.
    EXPECT_NEAR(tracker.deskLevel, -53.454, 0.001);

    auto otherDeskDistance = noDesk;
    // Set by hand to a value the model would not give, so the next check can tell a recalculated
    // level from a kept one. At a desk distance of 1 m the model gives exactly -59.
    tracker.deskLevel = -40;
    otherDeskDistance.deskDistance = 1;
    tracker.update(otherDeskDistance);
    EXPECT_EQ(tracker.deskLevel, -59);
    EXPECT_EQ(tracker.readings.size(), 5u);  // windows and timers stay
}

TEST(ProximityTracker, GapResetKeepsOnlyWhatWasLearned) {
    ProximityTracker tracker(ProximitySettings{});
    // Heard on every second step, half of the thirty, which is enough for a regular quality to be
    // learned on the last one.
    for (int t = 0; t < 30; ++t) tracker.process(t % 2 ? std::nullopt : std::optional<double>(-60), true, t);
    ASSERT_EQ(tracker.learnedQuality, SignalQuality::regular);
    tracker.deskLevel = -47;
    // The last step was at 29, so 6.5 s have passed and the gap limit of 5 s is exceeded. The step
    // is handled after the reset, which is why its own sample and time are present below.
    tracker.process(std::nullopt, false, 35.5);
    EXPECT_EQ(tracker.state, unknown);
    EXPECT_EQ(tracker.deskLevel, -47);
    EXPECT_EQ(tracker.learnedQuality, SignalQuality::regular);
    EXPECT_TRUE(tracker.readings.empty());
    EXPECT_EQ(tracker.recent.size(), 1u);  // only this step's sample
    EXPECT_TRUE(tracker.learning.empty());
    EXPECT_FALSE(tracker.lastHeard);
    EXPECT_FALSE(tracker.ownerLastPresent);
    EXPECT_EQ(tracker.lastTime, 35.5);
}

TEST(ProximityTracker, LearnsAQualityEveryThirtySteps) {
    // One heard step in thirty: learned on the thirtieth step, and quiet.
    ProximityTracker once(ProximitySettings{});
    // One reading in thirty is too small a share for regular, yet it is enough to learn something,
    // unlike hearing nothing in the next block.
    for (int t = 0; t < 29; ++t) once.process(t == 3 ? std::optional<double>(-60) : std::nullopt, false, t);
    EXPECT_FALSE(once.learnedQuality);
    EXPECT_EQ(once.learning.size(), 29u);
    once.process(std::nullopt, false, 29);
    EXPECT_EQ(once.learnedQuality, SignalQuality::quiet);
    EXPECT_TRUE(once.learning.empty());

    // Nothing heard: no quality, and the next thirty try again (steps 4 s apart, no gap reset).
    ProximityTracker never(ProximitySettings{});
    for (int i = 0; i < 30; ++i) never.process(std::nullopt, false, i * 4);
    EXPECT_FALSE(never.learnedQuality);
    EXPECT_TRUE(never.learning.empty());
    // The thirty silent steps were discarded, so counting restarts: 29 heard steps are not yet
    // enough and the one after them decides.
    for (int i = 30; i < 59; ++i) never.process(-60, false, i * 4);
    EXPECT_FALSE(never.learnedQuality);
    never.process(-60, false, 59 * 4);
    EXPECT_EQ(never.learnedQuality, SignalQuality::regular);

    // Connection-only and a stored desk measurement never gather learning samples.
    ProximitySettings connection;
    connection.isConnectionOnly = true;
    ProximitySettings withDesk;
    withDesk.desk = DeskMeasurement{-60, SignalQuality::regular};
    for (const auto& s : {connection, withDesk}) {
        ProximityTracker tracker(s);
        for (int t = 0; t < 70; ++t) tracker.process(-60, false, t);
        EXPECT_FALSE(tracker.learnedQuality);
        EXPECT_TRUE(tracker.learning.empty());
        // The recent samples are gathered in these modes too, and they stop at 60 although 70
        // steps were made.
        EXPECT_EQ(tracker.recent.size(), 60u);
    }
}

TEST(ProximityTracker, QuietDeviceHeardRegularlyForAMinuteBecomesRegular) {
    ProximitySettings settings;
    settings.desk = DeskMeasurement{-60, SignalQuality::quiet};
    ProximityTracker tracker(settings);
    // Heard every fifth second for a minute: still quiet.
    for (int t = 0; t < 60; ++t) tracker.process(t % 5 ? std::nullopt : std::optional<double>(-60), false, t);
    EXPECT_FALSE(tracker.learnedQuality);
    // Then every second: at t = 63 the last 60 samples reach a heard share of 0.25.
    for (int t = 60; t < 63; ++t) tracker.process(-60, false, t);
    EXPECT_FALSE(tracker.learnedQuality);
    EXPECT_FALSE(tracker.estimatedDistance);
    tracker.process(-60, false, 63);
    EXPECT_EQ(tracker.learnedQuality, SignalQuality::regular);
    // The learned quality now outranks the stored quiet one, so the distance is estimated again
    // although the settings have not changed.
    EXPECT_TRUE(tracker.estimatedDistance);  // measured again
}
