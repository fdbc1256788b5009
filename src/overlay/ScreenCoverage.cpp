#include "overlay/ScreenCoverage.h"

#include <algorithm>

namespace corvane {

std::vector<DisplayInfo> coverWholeScreen(const Rect& root, std::vector<DisplayInfo> monitors) {
    if (root.width <= 0 || root.height <= 0) return monitors;
    // The screen cut along every monitor edge inside it: each cell is wholly covered or bare.
    std::vector<double> xs{root.minX(), root.maxX()};
    std::vector<double> ys{root.minY(), root.maxY()};
    std::vector<Rect> covering;
    for (const DisplayInfo& monitor : monitors) {
        if (!monitor.number) continue;  // gets no panel, so covers nothing
        const Rect& f = monitor.frame;
        covering.push_back(f);
        for (double x : {f.minX(), f.maxX()}) xs.push_back(std::clamp(x, root.minX(), root.maxX()));
        for (double y : {f.minY(), f.maxY()}) ys.push_back(std::clamp(y, root.minY(), root.maxY()));
    }
    for (auto* edges : {&xs, &ys}) {
        std::sort(edges->begin(), edges->end());
        edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
    }
    auto covered = [&](double x, double y) {
        return std::any_of(covering.begin(), covering.end(), [&](const Rect& f) {
            return x > f.minX() && x < f.maxX() && y > f.minY() && y < f.maxY();
        });
    };

    // Bare runs of cells per band, then runs of the same width in bands one under the other merged.
    std::vector<Rect> bare;
    std::vector<std::size_t> open;  // runs of the band above, still growing
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
        const double top = ys[j], bottom = ys[j + 1], middleY = (top + bottom) / 2;
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i + 1 < xs.size();) {
            if (covered((xs[i] + xs[i + 1]) / 2, middleY)) {
                ++i;
                continue;
            }
            std::size_t end = i + 1;
            while (end + 1 < xs.size() && !covered((xs[end] + xs[end + 1]) / 2, middleY)) ++end;
            const double left = xs[i], right = xs[end];
            auto above = std::find_if(open.begin(), open.end(), [&](std::size_t k) {
                return bare[k].x == left && bare[k].maxX() == right;
            });
            if (above != open.end()) {
                bare[*above].height = bottom - bare[*above].y;
                next.push_back(*above);
            } else {
                bare.push_back({left, top, right - left, bottom - top});
                next.push_back(bare.size() - 1);
            }
            i = end;
        }
        open = std::move(next);
    }
    std::uint32_t number = kUncoveredAreaNumber;
    for (const Rect& area : bare) monitors.push_back({number++, area});
    return monitors;
}

}  // namespace corvane
