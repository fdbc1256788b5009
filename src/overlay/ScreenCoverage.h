#pragma once

#include <cstdint>
#include <vector>

#include "overlay/OverlayPlatform.h"

namespace corvane {

// Numbers of the displays that stand for parts of the screen no monitor shows. Monitor numbers are
// atoms and window ids, which never reach this range.
constexpr std::uint32_t kUncoveredAreaNumber = 0xf0000000u;

// The monitors (as the server lists them) plus one display for each part of the screen `root`
// that no numbered monitor covers, so that panels made for all of them leave no pixel of the
// screen bare whatever monitors another client sets. The extra displays are numbered from
// kUncoveredAreaNumber, top to bottom and left to right.
std::vector<DisplayInfo> coverWholeScreen(const Rect& root, std::vector<DisplayInfo> monitors);

}  // namespace corvane
