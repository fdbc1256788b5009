/*
 * Condenses a window of signal samples into a typical strength and a verdict on how steadily the
 * device was heard. The strength is the median of the heard readings; the verdict rests on the
 * share of samples heard and the longest silence. Samples must come in time order, because
 * silences are differences between neighbours.
 */
#include "engine/DeskMeasurement.h"

#include <algorithm>

#include "engine/Json.h"

namespace corvane {

std::string_view rawValue(SignalQuality quality) {
    switch (quality) {
        case SignalQuality::regular:
            return "regular";
        case SignalQuality::quiet:
            return "quiet";
        case SignalQuality::connection:
            return "connection";
    }
    // Only a value outside the enum gets here.
    return "regular";
}

template <>
std::optional<SignalQuality> fromRawValue<SignalQuality>(std::string_view text) {
    static constexpr SignalQuality all[]{SignalQuality::regular, SignalQuality::quiet, SignalQuality::connection};
    return findRawValue<SignalQuality>(all, text);
}

void to_json(nlohmann::json& j, SignalQuality q) { j = std::string(rawValue(q)); }

void from_json(const nlohmann::json& j, SignalQuality& q) {
    auto text = jsonio::string(j);
    auto value = fromRawValue<SignalQuality>(text);
    // Thrown before the target is written, so it keeps its old value.
    if (!value) throw jsonio::DecodingError("unknown signal quality \"" + text + "\"");
    q = *value;
}

std::optional<double> DeskMeasurement::median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    auto n = values.size();
    if (n % 2 == 1) return values[n / 2];
    // For -70, -64, -60 and -50 this is the mean of -64 and -60, so -62.
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<DeskMeasurement> DeskMeasurement::fromSamples(const std::vector<SignalSample>& samples) {
    if (samples.empty()) return std::nullopt;
    std::vector<double> heard;
    // Silence boundaries: a virtual reading one second before the first sample and one after the last.
    std::vector<double> times{samples.front().timestamp - 1};
    for (const auto& s : samples) {
        // An unheard sample adds no time, which widens the gap between its neighbours, yet it
        // still counts in the total for the share.
        if (!s.rssi) continue;
        heard.push_back(*s.rssi);
        times.push_back(s.timestamp);
    }
    if (heard.empty()) return std::nullopt;
    times.push_back(samples.back().timestamp + 1);

    double longestSilence = 0;
    // One second is the normal spacing and is taken off: readings at 10 and 20 s give 20 - 10 - 1
    // = 9 s of silence.
    for (std::size_t i = 1; i < times.size(); ++i)
        longestSilence = std::max(longestSilence, times[i] - times[i - 1] - 1);
    // Computed before the list is moved into the median, which would leave its size unreliable.
    double heardShare = static_cast<double>(heard.size()) / static_cast<double>(samples.size());

    DeskMeasurement m;
    m.rssi = *median(std::move(heard));
    // Either sign is enough for quiet: 10 heard of 60 is about 0.17, below 0.25. Exactly 0.25, or
    // exactly 7 s, still counts as regular. The connection quality is not chosen here.
    m.quality = (heardShare < 0.25 || longestSilence > 7) ? SignalQuality::quiet : SignalQuality::regular;
    return m;
}

void to_json(nlohmann::json& j, const DeskMeasurement& d) {
    // Built aside and moved in at the end: when encoding throws inside a json constructor, nothing
    // destroys what was already put into `j`.
    nlohmann::json out = nlohmann::json::object();
    out["rssi"] = jsonio::finite(d.rssi);
    out["quality"] = d.quality;
    j = std::move(out);
}

void from_json(const nlohmann::json& j, DeskMeasurement& d) {
    // Filled aside, so that a missing key or unknown quality leaves the target untouched.
    DeskMeasurement out;
    out.rssi = jsonio::requiredNumber(j, "rssi");
    out.quality = jsonio::required(j, "quality").get<SignalQuality>();
    d = out;
}

}  // namespace corvane
