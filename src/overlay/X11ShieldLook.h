#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace corvane {

class ShieldPanel;

// One look at the screen where the shown shield panels draw their marks, each mark judged against
// how it was painted (ShieldJudge). Marks are left out where one of our own other windows lies over
// them (the notch, a menu, the owner prompt), where another of our panels lies over them (mirrored
// or overlapping monitors: that panel's own marks are judged instead), and until their painting
// can be on the screen.
struct ShieldLook {
    int judged = 0;  // marks judged
    int failed = 0;  // of those, marks that did not show the shield
    std::string differed;  // what the first of them showed
};

// `panels`: every shown panel, each with the root of its screen; those `ready` (fully shown) are
// judged. `shields`: the windows of every panel, shown or not.
struct LookedPanel {
    ShieldPanel* panel;
    std::uint32_t root;
    bool ready;
};
ShieldLook lookAtShield(xcb_connection_t* c, const std::vector<LookedPanel>& panels,
                        const std::set<std::uint32_t>& shields, std::int64_t nowMs);

}  // namespace corvane
