#include "engine/DeviceSignature.h"

#include "engine/Json.h"

namespace corvane {

void to_json(nlohmann::json& j, const DeviceSignature& s) {
    j = nlohmann::json::object();
    jsonio::put(j, "name", s.name);
    if (s.companyID) j["companyID"] = *s.companyID;
    j["serviceUUIDs"] = s.serviceUUIDs;
    jsonio::put(j, "beacon", s.beacon);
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
