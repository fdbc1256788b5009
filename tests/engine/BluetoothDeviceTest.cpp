/*
 * Checks what a scanned Bluetooth device is called, who made it and what category it falls into.
 * Each answer comes from several optional fields tried in a fixed order, so most cases fill in two
 * competing fields and show which one wins. The last test fixes the text forms of the device kind.
 */
#include <gtest/gtest.h>

#include "engine/BluetoothDevice.h"

using namespace corvane;

namespace {

// Leaves all fields but the id and name at their defaults, so that each case states exactly what
// its result depends on.
BluetoothDevice device(std::optional<std::string> name = std::nullopt) {
    BluetoothDevice d;
    d.id = "le:6E1F0A4C-0B6A-4F0C-9A57-2C1A1C1A1C1A";
    d.name = std::move(name);
    return d;
}

}  // namespace

TEST(BluetoothDevice, DisplayName) {
    struct Case {
        const char* what;
        BluetoothDevice device;
        std::string expected;
    };
    auto named = device("Anna’s iPhone");
    named.beacon = "iBeacon 01020304-0506-0708-090A-0B0C0D0EABFF 1/2";
    // A copy that keeps the beacon but loses the name. It also gets a listed company, which shows
    // that the beacon's short name comes before the company.
    auto beaconOnly = named;
    beaconOnly.name.reset();
    beaconOnly.companyID = 76;
    auto samsung = device();
    samsung.companyID = 117;
    auto unlisted = device();
    // An id outside the known list is shown as four hex digits.
    unlisted.companyID = 0x0A0B;
    // What decides is whether a name is present, not whether it has text, so the company set here
    // is not used.
    auto emptyName = device("");
    emptyName.companyID = 6;
    for (const auto& c : std::vector<Case>{
             {"name wins", named, "Anna’s iPhone"},
             {"beacon short name", beaconOnly, "iBeacon 01020304"},
             {"nothing", device(), "Unnamed device"},
             {"listed company", samsung, "Samsung device"},
             {"unlisted company", unlisted, "Company 0x0A0B device"},
             {"an empty name is still a name", emptyName, ""},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.device.displayName(), c.expected);
    }
}

TEST(BluetoothDevice, Manufacturer) {
    // With no company id there is no manufacturer. An id of 0 is a real value, and the list below
    // expects "Company 0x0000" for it.
    EXPECT_FALSE(device().manufacturer());
    for (const auto& [id, name] : std::vector<std::pair<std::uint16_t, std::string>>{{6, "Microsoft"},
                                                                                     {76, "Apple"},
                                                                                     {117, "Samsung"},
                                                                                     {224, "Google"},
                                                                                     {343, "Huami"},
                                                                                     {911, "Xiaomi"},
                                                                                     {0, "Company 0x0000"},
                                                                                     {0xFFFF, "Company 0xFFFF"},
                                                                                     {0x00AB, "Company 0x00AB"}}) {
        auto d = device();
        d.companyID = id;
        EXPECT_EQ(d.manufacturer(), name);
    }
}

TEST(BluetoothDevice, Category) {
    struct Case {
        const char* what;
        BluetoothDevice device;
        DeviceCategory expected;
    };
    using enum DeviceCategory;
    // The name alone would suggest a phone; the Apple type is looked at before it.
    auto airpods = device("iPhone");
    airpods.appleType = 7;
    // "Living Room" matches no category by name, so the result can only come from the class of
    // device.
    auto classicPhone = device("Living Room");
    classicPhone.kind = BluetoothDevice::Kind::classic;
    classicPhone.classMajor = 2;
    auto wearableByName = device("Galaxy Watch5");
    // Major class 7 with minor 2 gives no category, and the search must go on to the name instead
    // of stopping at other.
    wearableByName.classMajor = 7;
    wearableByName.classMinor = 2;
    // The name says phone but the class of device says computer, and the class wins.
    auto tabletNoMinor = device("iPhone");
    tabletNoMinor.classMajor = 1;  // minor absent counts as 0: computer
    auto heartRate = device("Living Room");
    // The heart-rate service is found although it is not first in the list.
    heartRate.serviceUUIDs = {"180A", "180D"};
    auto heartRateNamed = heartRate;
    // Same services, but now with a telling name: services are consulted only after the name has
    // failed to decide.
    heartRateNamed.name = "Pixel 8";
    for (const auto& c : std::vector<Case>{
             {"apple type 7 beats the name", airpods, earphones},
             {"class of device", classicPhone, phone},
             {"no category from the class falls through to the name", wearableByName, watch},
             {"absent minor class is 0", tabletNoMinor, computer},
             {"heart-rate service", heartRate, band},
             {"name before heart-rate service", heartRateNamed, phone},
             {"nothing matches", device("Living Room"), other},
             {"no name at all", device(), other},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.device.category(), c.expected);
    }
}

TEST(BluetoothDevice, KindRawValues) {
    // These strings are matched exactly on the way back, so changing one would stop text written
    // earlier from being read.
    EXPECT_EQ(rawValue(BluetoothDevice::Kind::lowEnergy), "Bluetooth LE");
    EXPECT_EQ(rawValue(BluetoothDevice::Kind::classic), "Bluetooth Classic");
    EXPECT_EQ(fromRawValue<BluetoothDevice::Kind>("Bluetooth Classic"), BluetoothDevice::Kind::classic);
    // The enumerator's own name is not an accepted form; the result is empty rather than a default
    // kind.
    EXPECT_FALSE(fromRawValue<BluetoothDevice::Kind>("classic"));
}
