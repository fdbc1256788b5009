#include "overlay/ShieldJudge.h"

#include <algorithm>
#include <cmath>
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
    while (all && pattern == (previous & all)) pattern = pick(random_);
    return pattern;
}

}  // namespace corvane
