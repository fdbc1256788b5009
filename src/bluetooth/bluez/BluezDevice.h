#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QDBusArgument>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "engine/BluetoothDevice.h"
#include "engine/Uuid.h"

namespace corvane::bluez {

inline constexpr const char* service = "org.bluez";
inline constexpr const char* adapterInterface = "org.bluez.Adapter1";
inline constexpr const char* deviceInterface = "org.bluez.Device1";

// What BlueZ tells of one remote device (org.bluez.Device1), as far as Corvane reads it. Everything
// here comes from radios anyone nearby controls: values of the wrong D-Bus type count as absent.
struct DeviceProperties {
    std::string address;  // "AA:BB:CC:DD:EE:FF"
    QString adapterPath;  // the object path of the adapter that knows the device
    std::optional<std::string> name;
    std::optional<double> rssi;  // the last advertisement's reading, dBm
    // The manufacturer data as advertised: the company identifier (little-endian) followed by the
    // company's bytes. BlueZ keeps one entry per company; the lowest identifier is taken.
    std::optional<std::vector<std::uint8_t>> manufacturerData;
    std::optional<std::vector<std::uint8_t>> eddystoneData;  // service data of "FEAA"
    std::vector<std::string> serviceUUIDs;                  // as the device record writes them, sorted
    std::optional<std::uint32_t> deviceClass;               // the class of device (Classic)
    bool paired = false;
    bool bonded = false;         // BlueZ 5.67 on; older ones say only Paired
    bool randomAddress = false;  // an LE-only address
    bool connected = false;
};

// The properties of one object by interface name (a{sa{sv}}).
using Interfaces = std::map<QString, QVariantMap>;
Interfaces interfacesOf(const QDBusArgument& argument);
// The objects of the object manager's GetManagedObjects answer (a{oa{sa{sv}}}), by path, in BlueZ's
// order; empty for an answer of another shape.
std::map<QString, Interfaces> managedObjects(const QDBusArgument& argument);

// The Device1 properties a property map (from the object manager or a PropertiesChanged signal)
// sets: their values, and which they are. Read where the message arrives, merged where the device
// is kept.
struct DeviceUpdate {
    enum Field : std::uint32_t {
        address = 1 << 0,
        adapter = 1 << 1,
        name = 1 << 2,
        rssi = 1 << 3,
        manufacturerData = 1 << 4,
        serviceData = 1 << 5,
        uuids = 1 << 6,
        deviceClass = 1 << 7,
        paired = 1 << 8,
        connected = 1 << 9,
        bonded = 1 << 10,
        addressType = 1 << 11,
    };
    // What every advertisement heard may change.
    static constexpr std::uint32_t advertisement = name | rssi | manufacturerData | serviceData;

    DeviceProperties values;
    std::uint32_t fields = 0;
    bool has(Field field) const { return fields & field; }
};
DeviceUpdate parse(const QVariantMap& changed);
void merge(DeviceProperties& device, const DeviceUpdate& update);
// Forgets the properties BlueZ names as invalidated.
void invalidate(DeviceProperties& device, const QStringList& invalidated);

// Applies a Device1 property map and the names of invalidated properties.
void apply(DeviceProperties& device, const QVariantMap& changed, const QStringList& invalidated = {});

// "0000180a-0000-1000-8000-00805f9b34fb" → "180A"; other UUIDs in full, upper-case.
std::string serviceText(const QString& uuid);

// The identifier of an LE device: a name-based UUID of the adapter's and the device's addresses, so
// a device keeps its identifier across runs for as long as its address stays.
Uuid lowEnergyIdentifier(const std::string& adapterAddress, const std::string& deviceAddress);

// Major and 6-bit minor class of a class of device.
std::uint32_t majorClass(std::uint32_t deviceClass);
std::uint32_t minorClass(std::uint32_t deviceClass);

// What an error in reply to a call to BlueZ says of the service: the bus gone, BlueZ gone, no
// answer in time, or an answer of BlueZ's own (`answeredWithError`).
BluetoothService serviceOf(const QString& errorName);

}  // namespace corvane::bluez
