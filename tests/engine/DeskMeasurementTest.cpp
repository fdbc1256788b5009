/*
 * Checks how DeskMeasurement reduces a run of timed signal samples to a median reading plus a
 * quality. The helpers build samples one second apart, with silence shown as an empty rssi, and
 * the tables then place cases on both sides of each limit. Quality depends on two things tested
 * apart: the share of samples that were heard, and the longest stretch without a reading. The last
 * tests cover the JSON form and the raw strings of SignalQuality.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/DeskMeasurement.h"
#include "engine/Json.h"

using namespace corvane;
using nlohmann::json;

// An even count averages the two middle values after sorting: -70, -66, -64, -60 gives (-66 + -64)
// / 2 = -65. An empty list has no median and yields nullopt, not zero.
TEST(DeskMeasurement, Median) {
    struct Case {
        std::vector<double> values;
        std::optional<double> expected;
    };
    for (const auto& c : std::vector<Case>{
             {{}, std::nullopt},
             {{-61}, -61},
             {{-60, -70, -64, -66}, -65},
             {{-50, -80, -70}, -70},
         }) {
        EXPECT_EQ(DeskMeasurement::median(c.values), c.expected);
    }
}

namespace {

SignalSample at(double t, std::optional<double> rssi = std::nullopt) { return SignalSample{t, rssi, std::nullopt}; }

// One sample per second from t = 0; `heard[i]` says whether second i was heard (at -60 + i).
std::vector<SignalSample> samplesHeard(const std::vector<bool>& heard) {
    std::vector<SignalSample> out;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        auto s = at(static_cast<double>(i));
        // Readings cycle through -60, -61 and -62. A second that was not heard still gets a
        // sample, with rssi left empty, because the share is counted over all samples.
        if (heard[i]) s.rssi = -60.0 - static_cast<double>(i % 3);
        out.push_back(s);
    }
    return out;
}

// Index 0 is always heard, so pattern(32, 4) marks 0, 4, ... 28, which is 8 entries. heardEvery
// must be above zero, or the loop would not advance.
std::vector<bool> pattern(std::size_t count, std::size_t heardEvery) {
    std::vector<bool> out(count);
    for (std::size_t i = 0; i < count; i += heardEvery) out[i] = true;
    return out;
}

}  // namespace

TEST(DeskMeasurement, QualityFromSamples) {
    struct Case {
        const char* what;
        std::vector<SignalSample> samples;
        std::optional<SignalQuality> expected;
    };
    // 8 of 32 heard, every fourth second: share 0.25 exactly, silences of 3 s.
    auto quarter = samplesHeard(pattern(32, 4));
    // 6 of 25: share 0.24.
    std::vector<bool> lowShare(25);
    // These readings are only 4 s apart, so the silences stay short and the share of 0.24 alone
    // has to make the result quiet.
    for (std::size_t i : {0, 4, 8, 12, 16, 20}) lowShare[i] = true;
    // Every second heard except a stretch leaving 7.5 s between two readings.
    std::vector<SignalSample> longGap{at(0, -60), at(1, -60), at(9.5, -60), at(10.5, -60)};
    // Silence at the start only counts from the first sample: 7 s exactly is still regular.
    auto lateStart =
        samplesHeard({false, false, false, false, false, false, false, true, true, true, true, true, true, true, true,
                      true,  true,  true,  true,  true,  true,  true,  true, true, true, true, true, true, true, true});
    // 22 of 30 seconds are heard, far above a quarter, so the 8 s before the first reading are the
    // sole reason for quiet.
    auto tooLateStart = samplesHeard({false, false, false, false, false, false, false, false, true, true,
                                      true,  true,  true,  true,  true,  true,  true,  true,  true, true,
                                      true,  true,  true,  true,  true,  true,  true,  true,  true, true});
    // Each quiet row fails one criterion and meets the other. In longGap all four samples are
    // heard, a share of 1, so only the hole between t = 1 and t = 9.5 can decide.
    for (const auto& c : std::vector<Case>{
             {"empty", {}, std::nullopt},
             {"nothing heard", samplesHeard(std::vector<bool>(30, false)), std::nullopt},
             {"every second", samplesHeard(std::vector<bool>(30, true)), SignalQuality::regular},
             {"share 0.25", quarter, SignalQuality::regular},
             {"share 0.24", samplesHeard(lowShare), SignalQuality::quiet},
             {"silence 7.5 s", longGap, SignalQuality::quiet},
             {"7 s silent at start", lateStart, SignalQuality::regular},
             {"8 s silent at start", tooLateStart, SignalQuality::quiet},
         }) {
        SCOPED_TRACE(c.what);
        auto m = DeskMeasurement::fromSamples(c.samples);
        // A fatal assertion, since c.expected is dereferenced below and may be empty.
        ASSERT_EQ(m.has_value(), c.expected.has_value());
        if (m) {
            EXPECT_EQ(m->quality, *c.expected);
        }
    }
}

TEST(DeskMeasurement, RssiIsTheMedianOfHeardSamples) {
    // The silent sample at t = 1 is left out of the median; the other four, given unsorted,
    // average their middle pair -66 and -64.
    auto m = DeskMeasurement::fromSamples({at(0, -60), at(1), at(2, -70), at(3, -64), at(4, -66)});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rssi, -65);
}

TEST(DeskMeasurement, JsonRoundTripAndFailures) {
    DeskMeasurement d{-55.5, SignalQuality::quiet};
    json j = d;
    // The exact text is stable because nlohmann::json keeps object keys sorted, which puts quality
    // before rssi.
    EXPECT_EQ(j.dump(), R"({"quality":"quiet","rssi":-55.5})");
    EXPECT_EQ(j.get<DeskMeasurement>(), d);

    // Each text breaks one rule: a missing key, an unknown quality, a number given as a string, a
    // null, and an array in place of the object.
    for (const char* text : {R"({"rssi":-50})", R"({"quality":"regular"})", R"({"rssi":-50,"quality":"loud"})",
                             R"({"rssi":"-50","quality":"regular"})", R"({"rssi":-50,"quality":null})", "[]"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW((void)json::parse(text).get<DeskMeasurement>());
    }
    // The library would write NaN as null, which could not be read back, so the conversion itself
    // has to throw.
    EXPECT_THROW((j = DeskMeasurement{std::nan(""), SignalQuality::regular}), jsonio::EncodingError);
}

TEST(SignalQuality, RawValues) {
    for (auto q : {SignalQuality::regular, SignalQuality::quiet, SignalQuality::connection})
        EXPECT_EQ(fromRawValue<SignalQuality>(rawValue(q)), q);
    EXPECT_EQ(rawValue(SignalQuality::connection), "connection");
    // Raw values match by exact case.
    EXPECT_FALSE(fromRawValue<SignalQuality>("Regular"));
}
