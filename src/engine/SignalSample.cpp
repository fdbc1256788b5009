#include "engine/SignalSample.h"

#include "engine/Json.h"

namespace corvane {

void to_json(nlohmann::json& j, const SignalSample& s) {
    j = nlohmann::json::object();
    j["timestamp"] = jsonio::finite(s.timestamp);
    jsonio::put(j, "rssi", s.rssi);
    if (s.ownerPresent) j["ownerPresent"] = *s.ownerPresent;
}

void from_json(const nlohmann::json& j, SignalSample& s) {
    SignalSample out;
    out.timestamp = jsonio::requiredNumber(j, "timestamp");
    out.rssi = jsonio::optionalNumber(j, "rssi");
    if (auto* v = jsonio::optional(j, "ownerPresent")) out.ownerPresent = jsonio::boolean(*v);
    s = out;
}

}  // namespace corvane
