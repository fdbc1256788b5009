/*
 * Works out a device's display name and category from the fields heard over the radio. Both go
 * through the evidence in a fixed order and take the first that gives an answer, so reordering the
 * checks changes what users see.
 */
#include "engine/BluetoothDevice.h"

#include <algorithm>
#include <cstdio>

#include "engine/Beacon.h"

namespace corvane {

std::string_view rawValue(BluetoothDevice::Kind kind) {
    return kind == BluetoothDevice::Kind::classic ? "Bluetooth Classic" : "Bluetooth LE";
}

template <>
std::optional<BluetoothDevice::Kind> fromRawValue<BluetoothDevice::Kind>(std::string_view text) {
    static constexpr BluetoothDevice::Kind all[]{BluetoothDevice::Kind::lowEnergy, BluetoothDevice::Kind::classic};
    return findRawValue<BluetoothDevice::Kind>(all, text);
}

std::string manufacturerName(std::uint16_t companyID) {
    switch (companyID) {
        case 0x0006:
            return "Microsoft";
        case 0x004C:
            return "Apple";
        case 0x0075:
            return "Samsung";
        case 0x00E0:
            return "Google";
        case 0x0157:
            return "Huami";
        case 0x038F:
            return "Xiaomi";
        default: {
            char text[16];
            // The longest result, such as "Company 0xFFFF", has 14 characters and a terminator,
            // which fits the 16 bytes.
            std::snprintf(text, sizeof text, "Company 0x%04X", static_cast<unsigned>(companyID));
            return text;
        }
    }
}

std::optional<std::string> BluetoothDevice::manufacturer() const {
    if (!companyID) return std::nullopt;
    return manufacturerName(*companyID);
}

std::string BluetoothDevice::displayName() const {
    if (name) return *name;
    if (beacon) return Beacon::shortName(*beacon);
    if (!companyID) return "Unnamed device";
    // The identifier is known to be present here, so manufacturer() has a value; 0x004C gives
    // "Apple device".
    return *manufacturer() + " device";
}

DeviceCategory BluetoothDevice::category() const {
    if (appleType == 7) return DeviceCategory::earphones;
    if (classMajor)
        if (auto c = categoryFromClass(*classMajor, classMinor.value_or(0))) return *c;
    if (auto c = categoryFromName(name)) return *c;
    // Asked last, so a category found from the class or the name wins over this service.
    if (std::find(serviceUUIDs.begin(), serviceUUIDs.end(), "180D") != serviceUUIDs.end()) return DeviceCategory::band;
    return DeviceCategory::other;
}

}  // namespace corvane
