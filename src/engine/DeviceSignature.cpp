#include "engine/DeviceSignature.h"

#include "engine/Json.h"

namespace corvane {

void to_json(nlohmann::json& j, const DeviceSignature& s) {
    // Built aside and moved in at the end: when encoding throws inside a json constructor, nothing
    // destroys what was already put into `j`.
    nlohmann::json out = nlohmann::json::object();
    jsonio::put(out, "name", s.name);
    if (s.companyID) out["companyID"] = *s.companyID;
    out["serviceUUIDs"] = s.serviceUUIDs;
    jsonio::put(out, "beacon", s.beacon);
    j = std::move(out);
}

void from_json(const nlohmann::json& j, DeviceSignature& s) {
    DeviceSignature out;
    out.name = jsonio::optionalString(j, "name");
    if (auto* v = jsonio::optional(j, "companyID")) out.companyID = jsonio::integer<std::uint16_t>(*v);
    const auto& services = jsonio::required(j, "serviceUUIDs");
    if (!services.is_array()) throw jsonio::DecodingError("\"serviceUUIDs\" must be an array of strings");
    for (const auto& uuid : services) out.serviceUUIDs.push_back(jsonio::string(uuid));
    out.beacon = jsonio::optionalString(j, "beacon");
    s = std::move(out);
}

}  // namespace corvane
