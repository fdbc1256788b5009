/*
 * Translates what BlueZ sends over D-Bus into plain device records, with free functions that keep
 * no state between calls. managedObjects() unpacks a whole listing and uses interfacesOf() for the
 * interfaces of each object. A property map then goes through apply(), which clears the
 * invalidated fields, lets parse() turn the map into values plus a mask of the fields it reported,
 * and has merge() copy just those fields. The remaining functions derive short service texts,
 * stable identifiers, device class parts and the state of the service from raw values.
 */
#include "bluetooth/bluez/BluezDevice.h"

#include <algorithm>
#include <map>

#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusVariant>

namespace corvane::bluez {

namespace {

std::vector<std::uint8_t> bytesOf(const QByteArray& data) { return {data.begin(), data.end()}; }

// A D-Bus value that arrives as a variant inside a map, unwrapped.
QVariant unwrap(const QVariant& value) {
    if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        return value.value<QDBusVariant>().variant();
    return value;
}

// a{qv} with byte-array values, keyed by company identifier.
std::optional<std::map<std::uint16_t, QByteArray>> companyMap(const QVariant& value) {
    // Both the type and the signature are checked before reading, because QDBusArgument is read in
    // sequence and the steps below fit this one layout. A mismatch gives nullopt, while a
    // well-formed map without entries gives an empty map.
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a{qv}")) return std::nullopt;
    std::map<std::uint16_t, QByteArray> result;
    argument.beginMap();
    while (!argument.atEnd()) {
        quint16 company = 0;
        QDBusVariant data;
        argument.beginMapEntry();
        argument >> company >> data;
        argument.endMapEntry();
        // An entry whose value is not a byte array is left out, and the rest of the map is still
        // read.
        if (data.variant().userType() == QMetaType::QByteArray) result[company] = data.variant().toByteArray();
    }
    argument.endMap();
    return result;
}

// a{sv} with byte-array values, keyed by service UUID text.
std::optional<std::map<QString, QByteArray>> serviceMap(const QVariant& value) {
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a{sv}")) return std::nullopt;
    std::map<QString, QByteArray> result;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString uuid;
        QDBusVariant data;
        argument.beginMapEntry();
        argument >> uuid >> data;
        argument.endMapEntry();
        // Keys are lower-cased so that the lookup of eddystoneService, written in lower case,
        // matches however BlueZ spells the UUID.
        if (data.variant().userType() == QMetaType::QByteArray) result[uuid.toLower()] = data.variant().toByteArray();
    }
    argument.endMap();
    return result;
}

// The 16-bit service FEAA written out in full on the Bluetooth base UUID, the form in which the
// keys of ServiceData are compared.
const QString eddystoneService = QStringLiteral("0000feaa-0000-1000-8000-00805f9b34fb");

}  // namespace

// Reads from the argument's current position, so it serves for a whole argument as well as for the
// value part of an entry that managedObjects() has opened. Another signature gives an empty result
// and reads nothing.
Interfaces interfacesOf(const QDBusArgument& argument) {
    Interfaces result;
    if (argument.currentSignature() != QLatin1String("a{sa{sv}}")) return result;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString name;
        QVariantMap values;
        argument.beginMapEntry();
        argument >> name >> values;
        argument.endMapEntry();
        result[name] = values;
    }
    argument.endMap();
    return result;
}

std::map<QString, Interfaces> managedObjects(const QDBusArgument& argument) {
    std::map<QString, Interfaces> objects;
    if (argument.currentSignature() != QLatin1String("a{oa{sa{sv}}}")) return objects;
    argument.beginMap();
    while (!argument.atEnd()) {
        QDBusObjectPath path;
        argument.beginMapEntry();
        argument >> path;
        // The path has to be read first: this call continues in the same argument right behind it,
        // and endMapEntry() may follow only once the interfaces are consumed.
        objects[path.path()] = interfacesOf(argument);
        argument.endMapEntry();
    }
    argument.endMap();
    return objects;
}

// Optional fields become empty and the service list is cleared. A name that is not handled here,
// such as Paired or Connected, leaves its field at the last known value.
void invalidate(DeviceProperties& device, const QStringList& invalidated) {
    for (const QString& name : invalidated) {
        if (name == QLatin1String("Name")) device.name.reset();
        else if (name == QLatin1String("RSSI")) device.rssi.reset();
        else if (name == QLatin1String("ManufacturerData")) device.manufacturerData.reset();
        else if (name == QLatin1String("ServiceData")) device.eddystoneData.reset();
        else if (name == QLatin1String("UUIDs")) device.serviceUUIDs.clear();
        else if (name == QLatin1String("Class")) device.deviceClass.reset();
    }
}

// The mask separates "reported" from "not mentioned", which the values alone cannot show: a
// default `false` for paired might mean either. For most keys a value of an unexpected type sets
// no bit, so merge() keeps the old value; ManufacturerData and ServiceData set theirs regardless.
DeviceUpdate parse(const QVariantMap& changed) {
    DeviceUpdate update;
    DeviceProperties& device = update.values;
    for (auto it = changed.begin(); it != changed.end(); ++it) {
        const QVariant value = unwrap(it.value());
        const QString& key = it.key();
        const int type = value.userType();
        if (key == QLatin1String("RSSI") && type == QMetaType::Short) {
            device.rssi = double(value.value<qint16>());
            update.fields |= DeviceUpdate::rssi;
        } else if (key == QLatin1String("Address") && type == QMetaType::QString) {
            device.address = value.toString().toUpper().toStdString();
            update.fields |= DeviceUpdate::address;
        } else if (key == QLatin1String("Adapter") && type == qMetaTypeId<QDBusObjectPath>()) {
            device.adapterPath = value.value<QDBusObjectPath>().path();
            update.fields |= DeviceUpdate::adapter;
        } else if (key == QLatin1String("Name") && type == QMetaType::QString) {
            device.name = value.toString().toStdString();
            update.fields |= DeviceUpdate::name;
        } else if (key == QLatin1String("ManufacturerData")) {
            // A value of another shape clears what was known.
            if (auto companies = companyMap(value); companies && !companies->empty()) {
                // The map is sorted by company identifier, so with several companies the lowest
                // one is taken and the others are dropped.
                const auto& [company, data] = *companies->begin();
                // The identifier goes in front of the data with its low byte first, as in the
                // advertisement itself: company 0x0102 with data AA gives 02 01 AA.
                std::vector<std::uint8_t> bytes{std::uint8_t(company & 0xFF), std::uint8_t(company >> 8)};
                bytes.insert(bytes.end(), data.begin(), data.end());
                device.manufacturerData = std::move(bytes);
            }
            update.fields |= DeviceUpdate::manufacturerData;
        } else if (key == QLatin1String("ServiceData")) {
            if (auto services = serviceMap(value)) {
                // Without an Eddystone entry the value stays empty while the bit is still set
                // below, so merge() clears frames known from before.
                if (auto found = services->find(eddystoneService); found != services->end())
                    device.eddystoneData = bytesOf(found->second);
            }
            update.fields |= DeviceUpdate::serviceData;
        } else if (key == QLatin1String("UUIDs") && type == QMetaType::QStringList) {
            for (const QString& uuid : value.toStringList()) device.serviceUUIDs.push_back(serviceText(uuid));
            // Sorting comes first because std::unique removes only neighbouring duplicates. It
            // also makes lists with the same services equal, whatever order they arrived in.
            std::sort(device.serviceUUIDs.begin(), device.serviceUUIDs.end());
            device.serviceUUIDs.erase(std::unique(device.serviceUUIDs.begin(), device.serviceUUIDs.end()),
                                      device.serviceUUIDs.end());
            update.fields |= DeviceUpdate::uuids;
        } else if (key == QLatin1String("Class") && type == QMetaType::UInt) {
            device.deviceClass = value.toUInt();
            update.fields |= DeviceUpdate::deviceClass;
        } else if (key == QLatin1String("Paired") && type == QMetaType::Bool) {
            device.paired = value.toBool();
            update.fields |= DeviceUpdate::paired;
        } else if (key == QLatin1String("Bonded") && type == QMetaType::Bool) {
            device.bonded = value.toBool();
            update.fields |= DeviceUpdate::bonded;
        } else if (key == QLatin1String("AddressType") && type == QMetaType::QString) {
            // Any text other than "random" counts as a public address.
            device.randomAddress = value.toString() == QLatin1String("random");
            update.fields |= DeviceUpdate::addressType;
        } else if (key == QLatin1String("Connected") && type == QMetaType::Bool) {
            device.connected = value.toBool();
            update.fields |= DeviceUpdate::connected;
        }
    }
    return update;
}

// Copies a marked field even when its new value is empty, which is how unusable manufacturer or
// service data erases the old. An update that holds just RSSI changes rssi and leaves the name and
// all else alone.
void merge(DeviceProperties& device, const DeviceUpdate& update) {
    const DeviceProperties& v = update.values;
    if (update.has(DeviceUpdate::address)) device.address = v.address;
    if (update.has(DeviceUpdate::adapter)) device.adapterPath = v.adapterPath;
    if (update.has(DeviceUpdate::name)) device.name = v.name;
    if (update.has(DeviceUpdate::rssi)) device.rssi = v.rssi;
    if (update.has(DeviceUpdate::manufacturerData)) device.manufacturerData = v.manufacturerData;
    if (update.has(DeviceUpdate::serviceData)) device.eddystoneData = v.eddystoneData;
    if (update.has(DeviceUpdate::uuids)) device.serviceUUIDs = v.serviceUUIDs;
    if (update.has(DeviceUpdate::deviceClass)) device.deviceClass = v.deviceClass;
    if (update.has(DeviceUpdate::paired)) device.paired = v.paired;
    if (update.has(DeviceUpdate::connected)) device.connected = v.connected;
    if (update.has(DeviceUpdate::bonded)) device.bonded = v.bonded;
    if (update.has(DeviceUpdate::addressType)) device.randomAddress = v.randomAddress;
}

// Invalidation runs first, so a property that is named in both arguments ends up with its new
// value.
void apply(DeviceProperties& device, const QVariantMap& changed, const QStringList& invalidated) {
    invalidate(device, invalidated);
    merge(device, parse(changed));
}

// Shortens a 16-bit service on the Bluetooth base UUID to its four digits:
// "0000180d-0000-1000-8000-00805f9b34fb" becomes "180D". A UUID whose first four digits are not
// zero, or that has another tail, keeps its full length in upper case.
std::string serviceText(const QString& uuid) {
    const QString upper = uuid.toUpper();
    static const QString base = QStringLiteral("-0000-1000-8000-00805F9B34FB");
    if (upper.size() == 36 && upper.startsWith(QLatin1String("0000")) && upper.mid(8) == base)
        return upper.mid(4, 4).toStdString();
    return upper.toStdString();
}

// The same pair of addresses gives the same identifier in every run, and the same device heard
// through another adapter gets a different one. The texts are hashed as they come, so a change of
// letter case changes the result; parse() delivers device addresses in upper case. Changing the
// namespace bytes or the layout of the name would change all identifiers.
Uuid lowEnergyIdentifier(const std::string& adapterAddress, const std::string& deviceAddress) {
    // A version-5 UUID (SHA-1, RFC 4122) in a namespace of Corvane's own.
    static constexpr std::uint8_t space[16] = {0x5B, 0x1E, 0x0C, 0x3A, 0x8E, 0x47, 0x4D, 0x2F,
                                               0x9A, 0x61, 0x2C, 0x0B, 0x7E, 0x53, 0xC4, 0x19};
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(space), sizeof space));
    const std::string name = "le:" + adapterAddress + "/" + deviceAddress;
    hash.addData(QByteArrayView(name.data(), qsizetype(name.size())));
    const QByteArray digest = hash.result();
    Uuid uuid;
    // SHA-1 yields 20 bytes; the first 16 fill the UUID and the last four are unused.
    std::copy_n(digest.begin(), 16, uuid.bytes.begin());
    // The upper four bits become the version, 5, and the lower four stay from the hash: 0xA7 turns
    // into 0x57.
    uuid.bytes[6] = std::uint8_t((uuid.bytes[6] & 0x0F) | 0x50);
    // The top two bits become binary 10, the RFC 4122 variant: 0xE3 turns into 0xA3.
    uuid.bytes[8] = std::uint8_t((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

// Bits 8 to 12 of the class of device: 0x5A020C gives 2, the value for a phone on which the
// poller's paging depends.
std::uint32_t majorClass(std::uint32_t deviceClass) { return (deviceClass >> 8) & 0x1F; }
// Bits 2 to 7, whose meaning depends on the major class: 0x5A020C gives 3.
std::uint32_t minorClass(std::uint32_t deviceClass) { return (deviceClass >> 2) & 0x3F; }

// Sorts D-Bus error names by how far the call got: no bus, no owner of the service name, no answer
// in time, or an answer that is an error. Names not listed fall into the last group, the one the
// Classic poller reports as its own error, so a name added above also changes what the poller
// tells.
BluetoothService serviceOf(const QString& errorName) {
    if (errorName == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
        errorName == QLatin1String("org.freedesktop.DBus.Error.NoServer"))
        return BluetoothService::noSystemBus;
    if (errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return BluetoothService::notRunning;
    // It holds its name but the bus gave up waiting: it runs, slowly or not at all.
    if (errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        errorName == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        return BluetoothService::notAnswering;
    // Any other error is BlueZ's own answer: it runs, but gave nothing.
    return BluetoothService::answeredWithError;
}

}  // namespace corvane::bluez
