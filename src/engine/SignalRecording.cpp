/*
 * Converts one device's signal recording to and from JSON. Reading fills a local recording and
 * moves it into the caller's only after the last field has decoded, so an exception on the way
 * leaves the caller's value as it was.
 */
#include "engine/SignalRecording.h"

#include "engine/Json.h"

namespace corvane {

void to_json(nlohmann::json& j, const SignalRecording& r) {
    // Built aside and moved in at the end: when encoding throws inside a json constructor, nothing
    // destroys what was already put into `j`.
    nlohmann::json out = nlohmann::json::object();
    jsonio::put(out, "awayDistance", r.awayDistance);
    if (r.desk) out["desk"] = *r.desk;
    out["deviceKind"] = r.deviceKind;
    out["deviceName"] = r.deviceName;
    out["label"] = r.label;
    out["recordedAt"] = formatIsoDate(r.recordedAt);
    out["samples"] = r.samples;
    j = std::move(out);
}

void from_json(const nlohmann::json& j, SignalRecording& r) {
    SignalRecording out;
    out.label = jsonio::requiredString(j, "label");
    auto recordedAt = parseIsoDate(jsonio::requiredString(j, "recordedAt"));
    if (!recordedAt) throw jsonio::DecodingError("\"recordedAt\" is not an ISO 8601 date");
    out.recordedAt = *recordedAt;
    out.deviceName = jsonio::requiredString(j, "deviceName");
    out.deviceKind = jsonio::requiredString(j, "deviceKind");
    const auto& samples = jsonio::required(j, "samples");
    if (!samples.is_array()) throw jsonio::DecodingError("\"samples\" must be an array");
    // An empty array is accepted and gives a recording without samples. One sample that fails to
    // decode throws out of the loop and so rejects the whole recording, not just that entry.
    for (const auto& s : samples) out.samples.push_back(s.get<SignalSample>());
    if (auto* desk = jsonio::optional(j, "desk")) out.desk = desk->get<DeskMeasurement>();
    out.awayDistance = jsonio::optionalNumber(j, "awayDistance");
    r = std::move(out);
}

}  // namespace corvane
