/*
 * Pins the saved form of a signal recording, from its date text up to the whole JSON object. Dates
 * are tested first because a recording stores its `recordedAt` through the same text form. The
 * recording tests then compare the exact JSON written, read it back into an equal value, and check
 * which damaged inputs are refused. Optional values are left out when absent, while required keys
 * must be there even if their value is empty.
 */
#include <gtest/gtest.h>

#include "engine/IsoDate.h"
#include "engine/Json.h"
#include "engine/SignalRecording.h"

using namespace corvane;
using nlohmann::json;
using namespace std::chrono;

namespace {

// Takes the fields as UTC; the cast brings the whole-second sum to the clock's own tick, which
// `Date` holds.
Date date(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return time_point_cast<system_clock::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                                   seconds{s});
}

SignalSample sample(double t, std::optional<double> rssi = std::nullopt, std::optional<bool> owner = std::nullopt) {
    return {t, rssi, owner};
}

}  // namespace

TEST(IsoDate, FormatsInUtcWithWholeSeconds) {
    EXPECT_EQ(formatIsoDate(date(2026, 3, 1, 14, 5, 9)), "2026-03-01T14:05:09Z");
    EXPECT_EQ(formatIsoDate(date(2026, 3, 1, 14, 5, 9) + milliseconds(999)), "2026-03-01T14:05:09Z");
    EXPECT_EQ(formatIsoDate(Date{}), "1970-01-01T00:00:00Z");
    // Rounding goes down, not towards zero: one millisecond before the epoch belongs to the last
    // second of 1969.
    EXPECT_EQ(formatIsoDate(Date{} - milliseconds(1)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(formatIsoDate(date(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
}

TEST(IsoDate, Parses) {
    struct Case {
        const char* text;
        std::optional<Date> expected;
    };
    // An offset is subtracted to reach UTC, so 15:35:09+01:30 becomes 14:05:09. The range counts
    // after that step: 2262-04-12T01:00:00+02:00 is 23:00:00 UTC the day before and still fits,
    // though midnight UTC on the 12th does not. With nanosecond ticks in 64 bits the last whole
    // second is 23:47:16 on 11 April 2262.
    for (const auto& c : std::vector<Case>{
             {"2026-03-01T14:05:09Z", date(2026, 3, 1, 14, 5, 9)},
             {"2026-03-01T15:35:09+01:30", date(2026, 3, 1, 14, 5, 9)},
             {"2026-03-01T09:05:09-05:00", date(2026, 3, 1, 14, 5, 9)},
             {"2024-02-29T00:00:00Z", date(2024, 2, 29, 0, 0, 0)},
             {"2023-02-29T00:00:00Z", std::nullopt},
             {"2026-13-01T00:00:00Z", std::nullopt},
             {"2026-03-01T24:00:00Z", std::nullopt},
             {"2026-03-01T14:05:09", std::nullopt},
             {"2026-03-01T14:05:09.5Z", std::nullopt},
             {"2026-03-01 14:05:09Z", std::nullopt},
             {"2026-3-01T14:05:09Z", std::nullopt},
             {"2026-03-01T14:05:09Zjunk", std::nullopt},
             {"", std::nullopt},
             // Beyond what the clock holds (about 1677 to 2262): refused, never read as another date.
             {"9999-12-31T23:59:59Z", std::nullopt},
             {"0000-01-01T00:00:00Z", std::nullopt},
             {"2262-04-12T00:00:00Z", std::nullopt},
             {"1677-09-21T00:00:00Z", std::nullopt},
             {"2262-04-11T23:47:16Z", date(2262, 4, 11, 23, 47, 16)},
             {"2262-04-11T23:47:17Z", std::nullopt},
             {"2262-04-12T01:00:00+02:00", date(2262, 4, 11, 23, 0, 0)},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIsoDate(c.text), c.expected);
    }
}

TEST(SignalRecording, FollowLogJson) {
    SignalRecording log{"desk test",
                        date(2026, 3, 1, 14, 5, 9),
                        "Anna’s iPhone",
                        "Bluetooth LE",
                        {sample(10.5, -61, true), sample(11.5, std::nullopt, false)},
                        DeskMeasurement{-58, SignalQuality::regular},
                        4.0};
    json j = log;
    // Keys come out in alphabetical order because the JSON library sorts them, so the order of the
    // struct's fields has no effect on this text.
    EXPECT_EQ(j.dump(2), R"({
  "awayDistance": 4.0,
  "desk": {
    "quality": "regular",
    "rssi": -58.0
  },
  "deviceKind": "Bluetooth LE",
  "deviceName": "Anna’s iPhone",
  "label": "desk test",
  "recordedAt": "2026-03-01T14:05:09Z",
  "samples": [
    {
      "ownerPresent": true,
      "rssi": -61.0,
      "timestamp": 10.5
    },
    {
      "ownerPresent": false,
      "timestamp": 11.5
    }
  ]
})");
    EXPECT_EQ(j.get<SignalRecording>(), log);
}

TEST(SignalRecording, SignalRecordingLeavesAbsentFieldsOut) {
    SignalRecording rec{"",
                        date(2026, 3, 1, 14, 5, 9),
                        "Unnamed device",
                        "Bluetooth Classic",
                        {sample(1), sample(2, -70)},
                        std::nullopt,
                        std::nullopt};
    json j = rec;
    EXPECT_EQ(j.dump(),
              R"({"deviceKind":"Bluetooth Classic","deviceName":"Unnamed device","label":"",)"
              R"("recordedAt":"2026-03-01T14:05:09Z","samples":[{"timestamp":1.0},{"rssi":-70.0,"timestamp":2.0}]})");
    EXPECT_EQ(j.get<SignalRecording>(), rec);

    rec.samples.clear();
    // An empty list is still written as `[]`, since reading refuses a recording without `samples`.
    EXPECT_EQ(json(rec)["samples"], json::array());
}

TEST(SignalRecording, ReadingNeedsTheRequiredKeys) {
    const json valid = json::parse(R"({"deviceKind":"Bluetooth LE","deviceName":"A","label":"",
        "recordedAt":"2026-03-01T14:05:09Z","samples":[{"timestamp":1}]})");
    EXPECT_NO_THROW((void)valid.get<SignalRecording>());
    for (const char* key : {"label", "recordedAt", "deviceName", "deviceKind", "samples"}) {
        SCOPED_TRACE(key);
        // A fresh copy each round, so exactly one key is missing at a time.
        auto j = valid;
        j.erase(key);
        EXPECT_ANY_THROW((void)j.get<SignalRecording>());
    }
    for (const char* patch : {
             R"({"recordedAt":"yesterday"})",
             R"({"recordedAt":1700000000})",
             R"({"samples":[{"rssi":-60}]})",
             R"({"samples":[{"timestamp":1,"ownerPresent":1}]})",
             R"({"samples":{}})",
             R"({"desk":{"rssi":-60}})",
             R"({"awayDistance":"4"})",
         }) {
        SCOPED_TRACE(patch);
        auto j = valid;
        // A merge patch replaces arrays whole, so the patched `samples` holds just the faulty
        // entry; an object patched over the array turns it into an empty object.
        j.merge_patch(json::parse(patch));
        EXPECT_ANY_THROW((void)j.get<SignalRecording>());
    }
    auto withNulls = valid;
    // Nulls are assigned directly because a merge patch would delete the keys instead. For
    // optional fields null reads the same as absent.
    withNulls["desk"] = nullptr;
    withNulls["awayDistance"] = nullptr;
    EXPECT_FALSE(withNulls.get<SignalRecording>().desk);
}

TEST(SignalRecording, NonFiniteNumbersAreNotWritten) {
    SignalRecording rec{"", Date{}, "A", "Bluetooth LE", {sample(1, std::nan(""))}, std::nullopt, std::nullopt};
    json j;
    // The library alone would dump NaN as null, so the conversion itself has to throw, before any
    // text exists.
    EXPECT_THROW(j = rec, jsonio::EncodingError);
}
