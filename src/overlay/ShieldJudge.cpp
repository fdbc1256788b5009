#include "overlay/ShieldJudge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

namespace corvane {

namespace {

// The black square may read this far above black: rounding on the way to the screen, nothing
// more. A shield 98.8 % opaque over white already adds more.
constexpr int kBlackSlack = 3;
// How far the grey's channels may part (a 16-bit screen keeps 5 or 6 bits of each) and how far
// above its drawn level it may read.
constexpr int kGreySlack = 6;
// The darkest the grey may read: a compositor dimming by up to 80 %.
constexpr int kDimmestGrey = kMarkGrey / 5;

int highest(const Rgb& c) { return std::max({c.red, c.green, c.blue}); }
int lowest(const Rgb& c) { return std::min({c.red, c.green, c.blue}); }

}  // namespace

MarkSight judgeMark(const std::optional<Rgb>& grey, const std::optional<Rgb>& black) {
    if (!grey || !black) return MarkSight::absent;
    // A shield of opacity a over what lies beneath (b) shows a·120 + (1-a)·b in the grey square and
    // (1-a)·b in the black one: their difference is the shield's own grey, even in every channel,
    // whatever lies beneath. Dimming makes it darker, still even.
    const Rgb shield{grey->red - black->red, grey->green - black->green, grey->blue - black->blue};
    const bool shieldGrey = highest(shield) - lowest(shield) <= kGreySlack && lowest(shield) >= kDimmestGrey &&
                            highest(shield) <= kMarkGrey + kGreySlack;
    if (!shieldGrey) return MarkSight::absent;
    return highest(*black) <= kBlackSlack ? MarkSight::shield : MarkSight::blended;
}

std::optional<MarkSight> judgeMark(const DrawnMark& drawn, const std::optional<Rgb>& left,
                                   const std::optional<Rgb>& right, std::int64_t nowMs) {
    const bool settling = nowMs - drawn.atMs < kMarkSettleMs;
    if (settling && !drawn.leftGreyBefore) return std::nullopt;
    auto as = [&](bool leftGrey) { return leftGrey ? judgeMark(left, right) : judgeMark(right, left); };
    const MarkSight sight = as(drawn.leftGrey);
    if (sight != MarkSight::shield && settling && as(*drawn.leftGreyBefore) == MarkSight::shield) return MarkSight::shield;
    return sight;
}

void FadeIn::mapped(std::optional<std::int64_t> atMs) {
    if (atMs == mappedAt_) return;
    mappedAt_ = atMs;
    last_.clear();
    lastNearerAt_.reset();
}

bool FadeIn::excuses(const std::vector<Reading>& readings, std::int64_t nowMs) {
    if (!mappedAt_ || nowMs - *mappedAt_ > kFadeInMs) {
        last_.clear();
        lastNearerAt_.reset();
        return false;
    }
    bool compared = false;
    bool nearer = false;
    bool farther = false;
    for (const Reading& reading : readings) {
        if (!reading.left || !reading.right) {
            farther = true;
            continue;
        }
        // A window of opacity a drawn c over b shows a·c + (1-a)·b: the further a fade has come, the
        // nearer each square to how it was painted, and the nearer the two squares together to the
        // grey and black they add up to, whichever of them is grey (a mark painted the other way
        // round since, or shown as before for a moment).
        const Rgb& grey = reading.leftGrey ? *reading.left : *reading.right;
        const Rgb& black = reading.leftGrey ? *reading.right : *reading.left;
        auto off = [](int value, int from) { return std::abs(value - from); };
        const int distance = std::max({off(grey.red, kMarkGrey), off(grey.green, kMarkGrey), off(grey.blue, kMarkGrey)}) +
                             highest(black);
        const int sum = std::max({off(grey.red + black.red, kMarkGrey), off(grey.green + black.green, kMarkGrey),
                                  off(grey.blue + black.blue, kMarkGrey)});
        const Last now{reading.leftGrey, reading.settling ? std::nullopt : std::optional(distance), sum};
        if (const auto before = last_.find(reading.mark); before != last_.end()) {
            compared = true;
            const Last& last = before->second;
            if (now.distance && last.distance && now.leftGrey == last.leftGrey) {
                nearer = nearer || *now.distance < *last.distance;
                farther = farther || *now.distance > *last.distance;
            } else {
                // Each square rounded on its own: the two together may step back by one.
                nearer = nearer || now.sum < last.sum;
                farther = farther || now.sum > last.sum + 1;
            }
        }
        last_[reading.mark] = now;
    }
    if (farther) {
        lastNearerAt_.reset();
        return false;
    }
    if (nearer) lastNearerAt_ = nowMs;
    // The first look has nothing to compare with; a busy compositor may draw no frame for a while.
    return !compared || (lastNearerAt_ && nowMs - *lastNearerAt_ <= kFadeStallMs);
}

bool overlapsAnotherPanel(const std::vector<PanelPlace>& panels, std::size_t index, int px, int py) {
    for (std::size_t i = 0; i < panels.size(); ++i) {
        if (i != index && panels[i].root == panels[index].root && panels[i].contains(px, py)) return true;
    }
    return false;
}

bool underAnotherPanel(const std::vector<PanelPlace>& panels, std::size_t index, int px, int py) {
    for (std::size_t i = 0; i < panels.size(); ++i) {
        if (i != index && panels[i].root == panels[index].root && panels[i].contains(px, py) &&
            panels[i].level > panels[index].level) {
            return true;
        }
    }
    return false;
}

const char* name(ShieldWatch::PutBack kind) {
    switch (kind) {
    case ShieldWatch::PutBack::shape: return "shape";
    case ShieldWatch::PutBack::opacity: return "opacity";
    case ShieldWatch::PutBack::stacking: return "stacking";
    case ShieldWatch::PutBack::mapping: return "mapping";
    case ShieldWatch::PutBack::place: return "place";
    }
    return "";
}

ShieldWatch::ShieldWatch(std::uint64_t seed) : random_(seed) {}

void ShieldWatch::putBack(PutBack kind, std::int64_t nowMs) { putBacks_.push_back({nowMs, int(kind)}); }

void ShieldWatch::look(bool failed, std::int64_t nowMs, const std::string& detail) {
    looks_.push_back({nowMs, failed ? 1 : 0});
    if (failed) lastDetail_ = detail;
}

void ShieldWatch::forget(std::int64_t nowMs) {
    while (!putBacks_.empty() && putBacks_.front().atMs <= nowMs - kFightWindowMs) putBacks_.pop_front();
    while (!looks_.empty() && looks_.front().atMs <= nowMs - kLookWindowMs) looks_.pop_front();
}

std::optional<std::string> ShieldWatch::lockReason(std::int64_t nowMs) {
    forget(nowMs);
    const int failed = int(std::count_if(looks_.begin(), looks_.end(), [](const Event& e) { return e.what; }));
    const bool fight = int(putBacks_.size()) >= kFightPutBacks;
    if (!fight && failed < kFailedLooks) {
        told_ = false;
        return std::nullopt;
    }
    if (std::exchange(told_, true)) return std::nullopt;
    if (fight) {
        std::map<int, int> kinds;
        for (const Event& e : putBacks_) ++kinds[e.what];
        std::string text = "Another program keeps undoing the shield (put back " + std::to_string(putBacks_.size()) +
                           " times within " + std::to_string(kFightWindowMs / 1000) + " s:";
        for (const auto& [kind, count] : kinds) {
            text += std::string(text.back() == ':' ? " " : ", ") + name(PutBack(kind)) + " " + std::to_string(count);
        }
        return text + ")";
    }
    return "The screen does not show the shield (" + std::to_string(failed) + " of the last " +
           std::to_string(looks_.size()) + " looks within " + std::to_string(kLookWindowMs / 1000) +
           " s failed; the last: " + lastDetail_ + ")";
}

void ShieldWatch::clear() {
    putBacks_.clear();
    looks_.clear();
    lastDetail_.clear();
    told_ = false;
}

int ShieldWatch::nextLookMs() {
    std::exponential_distribution<double> wait(1.0 / (1000.0 / kLooksPerSecond - kMinLookGapMs));
    return kMinLookGapMs + int(std::lround(std::min(wait(random_), double(kLookWindowMs))));
}

std::uint32_t ShieldWatch::nextPattern(std::uint32_t previous, int marks) {
    const std::uint32_t all = marks >= 32 ? ~0u : (1u << marks) - 1;
    std::uniform_int_distribution<std::uint32_t> pick(0, all);
    std::uint32_t pattern = pick(random_);
    while (all && (pattern == (previous & all) || (marks > 1 && pattern == (~previous & all)))) pattern = pick(random_);
    return pattern;
}

}  // namespace corvane
