// The judging of the looks at the screen, without a screen: a mark's pixels against what was
// drawn, the shield's put-backs and failing looks over the last seconds, the looks' moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "overlay/ShieldJudge.h"

namespace corvane {
namespace {

using PutBack = ShieldWatch::PutBack;

// What a compositor shows of a window drawn `drawn` at `opacity` over `beneath`, dimmed by `dim`
// (0: not at all), rounded as the screen keeps it.
Rgb shown(int drawn, double opacity, Rgb beneath, double dim = 0) {
    auto channel = [&](int b) { return int(std::lround((1 - dim) * (opacity * drawn + (1 - opacity) * b))); };
    return {channel(beneath.red), channel(beneath.green), channel(beneath.blue)};
}

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{208, 32, 32};

TEST(ShieldJudge, AMarkShowsTheShieldOnlyWhenNothingBeneathItMixesIn) {
    struct Case {
        const char* name;
        std::optional<Rgb> grey, black;
        MarkSight sight;
    };
    const std::vector<Case> cases{
        {"as drawn", Rgb{120, 120, 120}, kBlack, MarkSight::shield},
        {"dimmed evenly by 40 %", shown(kMarkGrey, 1, kWhite, 0.4), shown(0, 1, kWhite, 0.4), MarkSight::shield},
        {"dimmed evenly by 80 %", shown(kMarkGrey, 1, kWhite, 0.8), kBlack, MarkSight::shield},
        {"a 16-bit screen's rounding", Rgb{123, 121, 123}, kBlack, MarkSight::shield},
        {"97 % opaque over black: nothing beneath shows", shown(kMarkGrey, 0.97, kBlack), shown(0, 0.97, kBlack),
         MarkSight::shield},
        {"97 % opaque over white", shown(kMarkGrey, 0.97, kWhite), shown(0, 0.97, kWhite), MarkSight::blended},
        {"98 % opaque over white", shown(kMarkGrey, 0.98, kWhite), shown(0, 0.98, kWhite), MarkSight::blended},
        {"97 % opaque over red", shown(kMarkGrey, 0.97, kRed), shown(0, 0.97, kRed), MarkSight::blended},
        {"80 % opaque over white", shown(kMarkGrey, 0.8, kWhite), shown(0, 0.8, kWhite), MarkSight::blended},
        {"30 % opaque over white", shown(kMarkGrey, 0.3, kWhite), shown(0, 0.3, kWhite), MarkSight::blended},
        {"90 % opaque over white, then dimmed", shown(kMarkGrey, 0.9, kWhite, 0.4), shown(0, 0.9, kWhite, 0.4),
         MarkSight::blended},
        {"dimmed by 85 %: too dark to tell", shown(kMarkGrey, 1, kWhite, 0.85), kBlack, MarkSight::absent},
        {"the squares swapped", kBlack, Rgb{120, 120, 120}, MarkSight::absent},
        {"a white window instead", kWhite, kWhite, MarkSight::absent},
        {"a black window instead", kBlack, kBlack, MarkSight::absent},
        {"a grey window instead", Rgb{120, 120, 120}, Rgb{120, 120, 120}, MarkSight::absent},
        {"a window of the shield's colours, tinted", Rgb{120, 100, 120}, kBlack, MarkSight::absent},
        {"lighter than drawn", Rgb{140, 140, 140}, kBlack, MarkSight::absent},
        {"unreadable", std::nullopt, kBlack, MarkSight::absent},
    };
    for (const Case& c : cases) EXPECT_EQ(judgeMark(c.grey, c.black), c.sight) << c.name;
}

TEST(ShieldJudge, AMarkIsJudgedAgainstItsPaintingOnceThatCanBeOnTheScreen) {
    const Rgb grey{120, 120, 120};
    struct Case {
        const char* name;
        DrawnMark drawn;
        std::int64_t sinceMs;  // from the painting to the look
        std::optional<Rgb> left, right;
        std::optional<MarkSight> sight;  // none: not judged
    };
    const std::vector<Case> cases{
        {"first painted at its place just now, not there yet", {true, std::nullopt, 0}, 50, kWhite, kWhite, std::nullopt},
        {"first painted, and settled", {true, std::nullopt, 0}, kMarkSettleMs, grey, kBlack, MarkSight::shield},
        {"first painted, settled, missing", {true, std::nullopt, 0}, kMarkSettleMs, kWhite, kWhite, MarkSight::absent},
        {"first painted, settled, the other way round", {true, std::nullopt, 0}, 2000, kBlack, grey, MarkSight::absent},
        {"swapped just now, the old order still shown", {false, true, 0}, 50, grey, kBlack, MarkSight::shield},
        {"swapped just now, the new order shown", {false, true, 0}, 50, kBlack, grey, MarkSight::shield},
        {"swapped just now, neither shown", {false, true, 0}, 50, kWhite, kBlack, MarkSight::absent},
        {"swapped a while ago, the old order still shown", {false, true, 0}, kMarkSettleMs, grey, kBlack,
         MarkSight::absent},
        {"swapped just now, blended", {false, true, 0}, 50, shown(0, 0.8, kWhite), shown(kMarkGrey, 0.8, kWhite),
         MarkSight::blended},
    };
    for (const Case& c : cases) {
        DrawnMark drawn = c.drawn;
        drawn.atMs = 10'000;
        EXPECT_EQ(judgeMark(drawn, c.left, c.right, 10'000 + c.sinceMs), c.sight) << c.name;
    }
}

TEST(ShieldJudge, WhereOurPanelsOverlapOnlyTheTopmostIsJudged) {
    struct Case {
        const char* name;
        std::vector<PanelPlace> panels;
        std::size_t index;
        int x, y;
        bool overlaps, under;
    };
    // A laptop's screen mirrored on a projector: 1366x768 at 0,0 over 1920x1080 at 0,0.
    const PanelPlace large{1, 0, 0, 1920, 1080, 4}, small{1, 0, 0, 1366, 768, 5};
    PanelPlace largeAbove = large, smallBelow = small;
    largeAbove.level = 6;
    smallBelow.level = 3;
    const std::vector<Case> cases{
        {"the large one's mark under the small one", {large, small}, 0, 192, 324, true, true},
        {"the large one's mark beside the small one", {large, small}, 0, 1728, 324, false, false},
        {"the small one's mark over the large one", {large, small}, 1, 136, 230, true, false},
        {"the large one on top: its mark over the small one", {largeAbove, smallBelow}, 0, 192, 324, true, false},
        {"the large one on top: the small one's mark under it", {largeAbove, smallBelow}, 1, 136, 230, true, true},
        {"alike mirrors: the lower one", {large, PanelPlace{1, 0, 0, 1920, 1080, 5}}, 0, 192, 324, true, true},
        {"alike mirrors: the upper one", {large, PanelPlace{1, 0, 0, 1920, 1080, 5}}, 1, 192, 324, true, false},
        {"side by side", {PanelPlace{1, 0, 0, 960, 1080, 2}, PanelPlace{1, 960, 0, 960, 1080, 3}}, 0, 864, 324, false,
         false},
        {"another screen's root", {large, PanelPlace{2, 0, 0, 1366, 768, 9}}, 0, 192, 324, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(overlapsAnotherPanel(c.panels, c.index, c.x, c.y), c.overlaps) << c.name;
        EXPECT_EQ(underAnotherPanel(c.panels, c.index, c.x, c.y), c.under) << c.name;
    }
}

// How opaque a compositor shows a window `t` ms after it was mapped.
using Opacity = std::function<double(std::int64_t t)>;

// Fading in by `step` every `everyMs` up to `upTo`, as picom and xcompmgr fade a window in.
Opacity fadingIn(int everyMs, double step = 0.01, double upTo = 1) {
    return [=](std::int64_t t) { return std::min(upTo, double(t / everyMs) * step); };
}

// What lies beneath the two squares of each of a panel's six marks.
using Beneath = std::array<std::pair<Rgb, Rgb>, 6>;

// The looks as the overlay takes them at a panel mapped at 0 (by us, when `ours`), its marks
// painted then and taking a new pattern every second, while a compositor shows it at `opacity`
// over `beneath`, showing a mark as it was painted before for 20 ms after it is painted anew: when
// the looks lock (none: not within `forMs`).
std::optional<std::int64_t> lockWhileMapped(std::uint64_t seed, const Opacity& opacity, const Beneath& beneath,
                                            bool ours, std::int64_t forMs) {
    ShieldWatch watch(seed);
    FadeIn fade;
    fade.mapped(ours ? std::optional<std::int64_t>(0) : std::nullopt);
    std::uint32_t pattern = watch.nextPattern(0, 6);
    std::array<DrawnMark, 6> drawn;
    for (int i = 0; i < 6; ++i) drawn[i] = {bool(pattern >> i & 1), std::nullopt, 0};
    std::int64_t nextPattern = 1000;
    for (std::int64_t at = watch.nextLookMs(); at < forMs; at += watch.nextLookMs()) {
        for (; nextPattern <= at; nextPattern += 1000) {
            pattern = watch.nextPattern(pattern, 6);
            for (int i = 0; i < 6; ++i) {
                if (bool(pattern >> i & 1) != drawn[i].leftGrey) drawn[i] = {!drawn[i].leftGrey, drawn[i].leftGrey, nextPattern};
            }
        }
        const double a = opacity(at);
        std::vector<FadeIn::Reading> readings;
        bool failing = false;
        for (int i = 0; i < 6; ++i) {
            const bool leftGrey = at - drawn[i].atMs < 20 && drawn[i].leftGreyBefore ? *drawn[i].leftGreyBefore
                                                                                     : drawn[i].leftGrey;
            const Rgb left = shown(leftGrey ? kMarkGrey : 0, a, beneath[i].first);
            const Rgb right = shown(leftGrey ? 0 : kMarkGrey, a, beneath[i].second);
            const auto sight = judgeMark(drawn[i], left, right, at);
            if (!sight) continue;
            failing = failing || *sight != MarkSight::shield;
            readings.push_back({i, drawn[i].leftGrey, at - drawn[i].atMs < kMarkSettleMs, left, right});
        }
        const bool excused = fade.excuses(readings, at);
        watch.look(failing && !excused, at);
        if (watch.lockReason(at)) return at;
    }
    return std::nullopt;
}

TEST(FadeIn, OnlyOurOwnMapFadingInIsExcusedAndOnlyWhileTheMarksComeThroughMoreStrongly) {
    constexpr Rgb kLight{200, 200, 200};
    constexpr Rgb kDarkGrey{60, 60, 60};  // the two squares over it add up to the shield's grey and black
    const Beneath text{{{kWhite, kBlack}, {kBlack, kWhite}, {kWhite, kWhite}, {kBlack, kBlack}, {kWhite, kBlack},
                        {kBlack, kWhite}}};
    const Beneath darkText{{{kLight, kBlack}, {kBlack, kBlack}, {kBlack, kLight}, {kBlack, kBlack}, {kLight, kLight},
                            {kBlack, kBlack}}};
    Beneath darkTheme, red;
    darkTheme.fill({kDarkGrey, kDarkGrey});
    red.fill({kRed, kRed});
    auto takenAway = [](std::int64_t fromMs) {
        return [=](std::int64_t t) { return t < fromMs ? fadingIn(30)(t) : 0.0; };
    };
    struct Case {
        const char* name;
        Opacity opacity;
        const Beneath& beneath;
        bool ours = true;
        // Locked within this long of the moment it should be (none: never within ten seconds).
        std::optional<std::int64_t> lockedBy;
        std::int64_t from = 0;
    };
    const std::vector<Case> cases{
        {"picom fading in over 3 s, over text", fadingIn(30), text},
        {"the same, busy, drawing nothing for 200 ms of each second",
         [](std::int64_t t) { return fadingIn(30)(t % 1000 >= 800 ? t - t % 1000 + 800 : t); }, text},
        {"picom fading in over 1 s, over light text on black", fadingIn(10), darkText},
        {"picom fading in over 3 s, over a dark theme", fadingIn(30), darkTheme},
        {"picom fading in over 3 s, over red", fadingIn(30), red},
        {"xcompmgr fading in", fadingIn(10, 0.028), text},
        {"staying 80 % opaque", [](std::int64_t) { return 0.8; }, text, true, 2000},
        {"fading in to 70 % and staying there", fadingIn(30, 0.01, 0.7), text, true, 2000, 2100},
        {"taken off the screen halfway through the fade", takenAway(1500), text, true, 2000, 1500},
        {"taken off the screen from the start", [](std::int64_t) { return 0.0; }, darkTheme, true, 2000},
        {"fading in more slowly than allowed for", fadingIn(60), text, true, 2000, kFadeInMs},
        {"mapped again after another program unmapped it", fadingIn(30), text, false, 2000},
    };
    constexpr int kRuns = 300;
    for (const Case& c : cases) {
        for (int run = 0; run < kRuns; ++run) {
            const auto locked = lockWhileMapped(std::uint64_t(run) * 13 + 1, c.opacity, c.beneath, c.ours, 10'000);
            if (!c.lockedBy) {
                ASSERT_FALSE(locked) << c.name << ": run " << run << " locked at " << *locked << " ms";
                continue;
            }
            ASSERT_TRUE(locked) << c.name << ": run " << run;
            EXPECT_LE(*locked, c.from + *c.lockedBy) << c.name << ": run " << run;
        }
    }
}

// When a run of events first has the watch call for a lock, in milliseconds (none: never).
std::optional<std::int64_t> firstLock(ShieldWatch& watch, const std::vector<std::pair<std::int64_t, PutBack>>& events,
                                      std::string* why = nullptr) {
    for (const auto& [at, kind] : events) {
        watch.putBack(kind, at);
        if (auto reason = watch.lockReason(at)) {
            if (why) *why = *reason;
            return at;
        }
    }
    return std::nullopt;
}

// `count` put-backs of `kind` every `everyMs` from `fromMs`.
std::vector<std::pair<std::int64_t, PutBack>> every(std::int64_t everyMs, int count, PutBack kind = PutBack::stacking,
                                                    std::int64_t fromMs = 0) {
    std::vector<std::pair<std::int64_t, PutBack>> events;
    for (int i = 0; i < count; ++i) events.push_back({fromMs + i * everyMs, kind});
    return events;
}

TEST(ShieldWatch, APutBackAgainAndAgainIsAFightAPopupNowAndThenIsNot) {
    auto join = [](std::vector<std::vector<std::pair<std::int64_t, PutBack>>> parts) {
        std::vector<std::pair<std::int64_t, PutBack>> all;
        for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return all;
    };
    // A few notifications popping up together, every ten seconds for a minute.
    std::vector<std::vector<std::pair<std::int64_t, PutBack>>> notifications;
    for (int burst = 0; burst < 6; ++burst) notifications.push_back(every(300, 5, PutBack::stacking, burst * 10'000));
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, PutBack>> events;
        std::optional<std::int64_t> lockedBy;  // none: never locked
        const char* fought = "";
    };
    const std::vector<Case> cases{
        {"a window raised over the shield every 2 ms", every(2, 3000), 2000, "stacking 20"},
        {"a hole shaped in it after every put-back", every(8, 1000, PutBack::shape), 2000, "shape 20"},
        {"its opacity set to 0 ten times a second", every(100, 100, PutBack::opacity), 2000, "opacity 20"},
        {"shape, opacity and place in turn",
         join({every(30, 30, PutBack::shape), every(30, 30, PutBack::opacity, 10), every(30, 30, PutBack::place, 20)}),
         2000, "shape 7, opacity 7, place 6"},
        {"unmapped every 50 ms", every(50, 100, PutBack::mapping), 2000, "mapping 20"},
        {"a few notifications together, now and then", join(notifications), std::nullopt},
        {"eight notifications at once", every(5, 8), std::nullopt},
        {"a menu and its submenus", every(150, 6), std::nullopt},
        {"clicks raising covered windows, three a second for a minute", every(333, 180), std::nullopt},
        {"a popup every second for a minute", every(1000, 60), std::nullopt},
    };
    for (const Case& c : cases) {
        ShieldWatch watch(1);
        std::string why;
        const auto locked = firstLock(watch, c.events, &why);
        if (!c.lockedBy) {
            EXPECT_FALSE(locked) << c.name << ": locked at " << *locked << " ms";
            continue;
        }
        ASSERT_TRUE(locked) << c.name;
        EXPECT_LE(*locked - c.events.front().first, *c.lockedBy) << c.name;
        EXPECT_NE(why.find(c.fought), std::string::npos) << c.name << ": " << why;
    }

    // Told once while the fight goes on; again when it starts anew after a pause.
    ShieldWatch watch(1);
    int told = 0;
    for (auto [at, kind] : every(5, 400)) told += bool((watch.putBack(kind, at), watch.lockReason(at)));
    EXPECT_EQ(told, 1);
    for (auto [at, kind] : every(5, 400, PutBack::stacking, 10'000)) told += bool((watch.putBack(kind, at), watch.lockReason(at)));
    EXPECT_EQ(told, 2);
}

TEST(ShieldWatch, FailingLooksCountOverTheLastSeconds) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> failing;  // the moments of failing looks among looks every 80 ms
        std::int64_t untilMs;
        bool locked;
    };
    const std::vector<Case> cases{
        {"none", {}, 60'000, false},
        {"one now and then", {960, 9'040, 9'440, 20'000, 33'040}, 60'000, false},
        {"one every 2.56 s", {0, 2'560, 5'120, 7'680, 10'240, 12'800}, 15'000, false},
        {"two in a row", {2'000, 2'080}, 10'000, false},
        {"three in a row", {2'000, 2'080, 2'160}, 10'000, true},
        {"three within five seconds", {0, 2'400, 4'960}, 10'000, true},
        {"three over more than five seconds", {0, 2'560, 5'040}, 10'000, false},
    };
    for (const Case& c : cases) {
        ShieldWatch watch(1);
        bool locked = false;
        std::string why;
        for (std::int64_t at = 0; at <= c.untilMs && !locked; at += 80) {
            const bool failed = std::find(c.failing.begin(), c.failing.end(), at) != c.failing.end();
            watch.look(failed, at, "at 10,20 its grey and black marks showed as #ffffff and #ffffff");
            if (auto reason = watch.lockReason(at)) {
                locked = true;
                why = *reason;
            }
        }
        EXPECT_EQ(locked, c.locked) << c.name;
        if (locked) {
            EXPECT_NE(why.find("marks showed as #ffffff"), std::string::npos) << why;
        }
    }
}

// The looks as the overlay takes them, against another program that takes the shield off the
// screen whenever `away(t)` holds: when it is locked out, counted from its start at `startMs` (none:
// not within `forMs`).
std::optional<std::int64_t> lockedOut(std::uint64_t seed, std::int64_t startMs, std::int64_t forMs,
                                      const std::function<bool(std::int64_t)>& away) {
    ShieldWatch watch(seed);
    for (std::int64_t at = watch.nextLookMs(); at < startMs + forMs; at += watch.nextLookMs()) {
        const bool failed = at >= startMs && away(at - startMs);
        watch.look(failed, at, "taken away");
        if (watch.lockReason(at)) return at - startMs;
    }
    return std::nullopt;
}

TEST(ShieldWatch, AProgramTakingTheShieldAwayAQuarterOfTheTimeIsLockedOutWithinFiveSeconds) {
    struct Rhythm {
        const char* name;
        std::function<bool(std::int64_t)> away;
    };
    const std::vector<Rhythm> rhythms{
        {"250 ms of every second", [](std::int64_t t) { return t % 1000 < 250; }},
        {"50 ms of every 200", [](std::int64_t t) { return t % 200 < 50; }},
        {"10 ms of every 40", [](std::int64_t t) { return t % 40 < 10; }},
        {"one second of every four", [](std::int64_t t) { return t % 4000 < 1000; }},
        {"irregular, a quarter in all", [](std::int64_t t) { return (t * 7919 / 97) % 1000 < 250; }},
    };
    // Independent runs, each with its own seed and the program starting at its own moment.
    constexpr int kRuns = 1000;
    for (const Rhythm& rhythm : rhythms) {
        int within = 0;
        for (int run = 0; run < kRuns; ++run) {
            const auto locked = lockedOut(std::uint64_t(run) * 7 + 3, 3'000 + run % 997, 5'000, rhythm.away);
            within += locked.has_value();
        }
        // 0.997 by the arithmetic.
        EXPECT_GE(within, kRuns * 99 / 100) << rhythm.name;
    }
    // Taken away for good: locked out within two seconds every time.
    for (int run = 0; run < kRuns; ++run) {
        const auto locked = lockedOut(std::uint64_t(run), 2'000, 2'000, [](std::int64_t) { return true; });
        EXPECT_TRUE(locked) << "run " << run;
    }
}

TEST(ShieldWatch, LooksComeAtMomentsNoRhythmForetellsAndOneOffFailuresNeverLock) {
    ShieldWatch watch(42);
    // Past the least gap, waits that forget how long they have lasted: as likely to go on another
    // 100 ms after 100 ms as after the gap; with the mean of the rate.
    std::vector<int> waits;
    for (int i = 0; i < 50'000; ++i) waits.push_back(watch.nextLookMs());
    double sum = 0;
    int over100 = 0, over200 = 0, overGap100 = 0;
    for (int w : waits) {
        sum += w;
        EXPECT_GE(w, ShieldWatch::kMinLookGapMs);
        over100 += w > 100;
        over200 += w > 200;
        overGap100 += w > ShieldWatch::kMinLookGapMs + 100;
    }
    EXPECT_NEAR(sum / double(waits.size()), 1000 / ShieldWatch::kLooksPerSecond, 2);
    EXPECT_NEAR(double(over200) / over100, double(overGap100) / double(waits.size()), 0.02);

    // An honest desktop for ten minutes: a window pops over a mark every few seconds and stays
    // there for 5 ms before it is pushed under.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const auto locked = lockedOut(seed, 0, 600'000, [](std::int64_t t) { return t % 3'000 < 5; });
        EXPECT_FALSE(locked) << "seed " << seed << " locked at " << *locked;
    }

    // Every new pattern differs from the one before, keeps one mark of it at least, and any of
    // them can come.
    std::set<std::uint32_t> seen;
    std::uint32_t pattern = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t next = watch.nextPattern(pattern, 6);
        EXPECT_NE(next, pattern);
        EXPECT_NE(next, ~pattern & 63u);
        EXPECT_LT(next, 64u);
        seen.insert(pattern = next);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace corvane
