#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "overlay/ShieldJudge.h"

struct xcb_connection_t;

namespace corvane {

class ShieldPanel;

// One look at the screen where the shown shield panels draw their marks, each mark judged against
// how it was painted (ShieldJudge). Marks are left out where one of our own other windows lies, or
// lay a moment ago, over them (the notch, a menu, the owner prompt: a compositor may fade it out),
// where another of our panels lies over them (mirrored or overlapping monitors: that panel's own
// marks are judged instead), and until their painting can be on the screen. The failing marks of a
// panel we have just mapped do not count while they show a compositor fading it in (FadeIn).
struct ShieldLook {
    int judged = 0;  // marks judged
    int failed = 0;  // of those, marks that did not show the shield
    std::string differed;  // what the first of them showed
};

// A shown panel, with the root of its screen; only those `ready` (fully shown) are judged.
struct LookedPanel {
    ShieldPanel* panel;
    std::uint32_t root;
    bool ready;
};

class X11ShieldLooker {
public:
    // Reads on a connection of its own to `display` (null: $DISPLAY), so that the answers wake
    // nothing of Qt's; on `fallback` when that cannot be had.
    explicit X11ShieldLooker(xcb_connection_t* fallback, const char* display = nullptr);
    ~X11ShieldLooker();
    X11ShieldLooker(const X11ShieldLooker&) = delete;
    X11ShieldLooker& operator=(const X11ShieldLooker&) = delete;

    // `shields`: the windows of every panel, shown or not.
    ShieldLook look(const std::vector<LookedPanel>& panels, const std::set<std::uint32_t>& shields, std::int64_t nowMs);

private:
    xcb_connection_t* own_ = nullptr;
    xcb_connection_t* c_ = nullptr;
    // Until when each mark (window, index) is left out, one of our own windows having lain over it.
    std::map<std::pair<std::uint32_t, int>, std::int64_t> ownUntil_;
    // Each panel's window, as its marks came through since we last mapped it.
    std::map<std::uint32_t, FadeIn> fades_;
};

}  // namespace corvane
