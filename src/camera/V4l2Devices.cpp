/*
 * Finds video device nodes, turns V4L2 frame intervals into frames per second and keeps frame
 * timestamps strictly increasing. The functions share no state.
 */
#include "camera/V4l2Devices.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace corvane::v4l2 {

std::vector<std::string> videoNodes(const std::string& directory) {
    std::vector<std::pair<long, std::string>> nodes;
    std::error_code error;
    // A directory that can't be opened gives an empty list: the error code overload yields an end
    // iterator instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::string name = entry.path().filename().string();
        // A bare "video" must stop here, as strtol would read its empty rest as 0.
        if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
        char* end = nullptr;
        long number = std::strtol(name.c_str() + 5, &end, 10);
        if (*end != '\0' || number < 0) continue;
        nodes.emplace_back(number, entry.path().string());
    }
    // By number, video2 comes before video10; by path it would come after.
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> paths;
    for (auto& node : nodes) paths.push_back(std::move(node.second));
    return paths;
}

namespace {
double rateOf(unsigned numerator, unsigned denominator) {
    return numerator == 0 ? 0 : static_cast<double>(denominator) / numerator;
}
}  // namespace

FrameRateRange discreteRange(unsigned numerator, unsigned denominator) {
    double rate = rateOf(numerator, denominator);
    return {rate, rate};
}

FrameRateRange steppedRange(unsigned minNumerator, unsigned minDenominator, unsigned maxNumerator,
                            unsigned maxDenominator) {
    // The shortest interval is the highest rate.
    return {rateOf(maxNumerator, maxDenominator), rateOf(minNumerator, minDenominator)};
}

double frameTimestamp(bool driverMonotonic, double driverTime, double now, double last) {
    double t = driverMonotonic && driverTime > 0 ? driverTime : now;
    // With last 10.0, a t of 9.5 becomes 10.000001.
    return t > last ? t : last + 1e-6;
}

}  // namespace corvane::v4l2
