#include "engine/SignalSample.h"

#include "engine/Json.h"

namespace corvane {

void to_json(nlohmann::json& j, const SignalSample& s) {
    // Built aside and moved in at the end: when encoding throws inside a json constructor, nothing
    // destroys what was already put into `j`.
    nlohmann::json out = nlohmann::json::object();
    out["timestamp"] = jsonio::finite(s.timestamp);
    jsonio::put(out, "rssi", s.rssi);
    jsonio::put(out, "ownerPresent", s.ownerPresent);
    j = std::move(out);
}

void from_json(const nlohmann::json& j, SignalSample& s) {
    SignalSample out;
    out.timestamp = jsonio::requiredNumber(j, "timestamp");
    out.rssi = jsonio::optionalNumber(j, "rssi");
    if (auto* v = jsonio::optional(j, "ownerPresent")) out.ownerPresent = jsonio::boolean(*v);
    s = out;
}

}  // namespace corvane
