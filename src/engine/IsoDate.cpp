/*
 * Converts between clock time points and fixed-layout UTC text. Parsing checks each character
 * position, applies the zone offset, then tests the calendar date and the clock's range before it
 * converts; input that fails a step gives no value.
 */
#include "engine/IsoDate.h"

#include <cstdio>

namespace corvane {

namespace {

// Reads exactly `count` decimal digits, so signs and spaces fail. After a failure `value` may hold
// a partial number and must not be used.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string formatIsoDate(Date date) {
    using namespace std::chrono;
    // floor, not truncation, keeps times before 1970 right: half a second before the epoch becomes
    // 23:59:59 of the previous day, and the time within the day is never negative.
    auto seconds = floor<std::chrono::seconds>(date);
    auto day = floor<days>(seconds);
    year_month_day ymd{day};
    hh_mm_ss time{seconds - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::optional<Date> parseIsoDate(std::string_view text) {
    using namespace std::chrono;
    int y, mo, d, h, mi, s;
    // The size test stands before the first direct index: 20 characters is the shortest accepted
    // form, and it also keeps substr(19) in range.
    if (!digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;

    int offsetMinutes = 0;
    auto zone = text.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted below to reach UTC: 14:05 at +02:00 is 120 minutes, giving
        // 12:05Z.
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }

    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses days the month lacks, such as 30 February; a leap second written as 60 is
    // refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    // Whole seconds hold every four-digit year; the clock's finer ticks span only a few centuries
    // around 1970, so a date outside them is refused rather than wrapped into another one.
    const sys_seconds utc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
    if (utc < ceil<seconds>(Date::min()) || utc > floor<seconds>(Date::max())) return std::nullopt;
    return time_point_cast<system_clock::duration>(utc);
}

}  // namespace corvane
