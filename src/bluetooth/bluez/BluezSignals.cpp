/*
 * Turns raw libdbus messages into typed device and adapter updates and hands them to callbacks on
 * a listener thread. The constructor opens a private connection, subscribes and starts run(),
 * which sleeps in poll(), drains the queue through handle() and then rests briefly; handle() picks
 * the parser by signal member and interface. The counters and flags under lock_ connect that
 * thread to flush(), connected() and the destructor, and an eventfd wakes it when one of them
 * needs it. Handlers run on the listener thread with lock_ not held, so they can call connected(),
 * but a flush() from inside one would wait for its own thread.
 */
#include "bluetooth/bluez/BluezSignals.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "bluetooth/bluez/BluezLog.h"

namespace corvane::bluez {

namespace {

// How long the listener rests after a batch, so that a crowd's advertisements are read a batch at
// a time rather than one wake-up each.
constexpr int restMs = 50;

const char* const deviceInterface1 = "org.bluez.Device1";
const char* const adapterInterface1 = "org.bluez.Adapter1";
// Lower case, because ServiceData keys are lowered before they are compared with it.
const std::string eddystoneService = "0000feaa-0000-1000-8000-00805f9b34fb";

// Gives DBUS_TYPE_INVALID once the iterator is past the last element, which is what ends the loops
// below.
int typeOf(DBusMessageIter* it) { return dbus_message_iter_get_arg_type(it); }

// Accepts object paths as well as strings, so callers that need one of the two also test the type
// themselves. The characters belong to the message, which run() releases after handle(), hence the
// copy. Past the end of an array it gives none, so it can serve as a loop condition.
std::optional<std::string> text(DBusMessageIter* it) {
    const int type = typeOf(it);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    const char* value = nullptr;
    dbus_message_iter_get_basic(it, &value);
    return std::string(value ? value : "");
}

std::optional<bool> boolean(DBusMessageIter* it) {
    if (typeOf(it) != DBUS_TYPE_BOOLEAN) return std::nullopt;
    dbus_bool_t value = FALSE;
    dbus_message_iter_get_basic(it, &value);
    return value != FALSE;
}

// A variant holding "ay"; none for anything else.
std::optional<std::vector<std::uint8_t>> bytesIn(DBusMessageIter* variant) {
    // An empty byte array gives an empty vector, not none: callers can tell "present without
    // bytes" from "not bytes at all".
    if (typeOf(variant) != DBUS_TYPE_VARIANT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(variant, &inner);
    // The element type has to be known before the block read below, which hands out the array's
    // memory as it lies in the message, without any conversion per element.
    if (typeOf(&inner) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&inner) != DBUS_TYPE_BYTE)
        return std::nullopt;
    DBusMessageIter array;
    dbus_message_iter_recurse(&inner, &array);
    const std::uint8_t* data = nullptr;
    int length = 0;
    dbus_message_iter_get_fixed_array(&array, &data, &length);
    return std::vector<std::uint8_t>(data, data + std::max(0, length));
}

// Calls `entry(key iterator, value iterator)` for each entry of the dictionary at `it`.
template <class Entry>
bool forEachEntry(DBusMessageIter* it, Entry entry) {
    // False means the value is no dictionary; an empty dictionary gives true without a call to
    // `entry`.
    if (typeOf(it) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(it) != DBUS_TYPE_DICT_ENTRY) return false;
    DBusMessageIter entries;
    dbus_message_iter_recurse(it, &entries);
    while (typeOf(&entries) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter pair;
        dbus_message_iter_recurse(&entries, &pair);
        // An iterator is a plain position, so this copy stays on the key while `pair` moves on to
        // the value. Both point into the message and are valid during the call only.
        DBusMessageIter key = pair;
        if (dbus_message_iter_next(&pair)) entry(&key, &pair);
        dbus_message_iter_next(&entries);
    }
    return true;
}

// The Device1 properties of an a{sv}, as bluez::parse reads them from Qt's types.
DeviceUpdate parseDevice(DBusMessageIter* properties) {
    // A bit in `fields` says that the message carried the property, and `values` holds what it
    // said. Properties that were not sent leave their bit unset, so a default in `values` can be
    // told from a real value.
    DeviceUpdate update;
    DeviceProperties& device = update.values;
    forEachEntry(properties, [&](DBusMessageIter* keyIt, DBusMessageIter* valueIt) {
        const auto name = text(keyIt);
        // This return, like those in the branches below, ends the handling of one entry; the
        // remaining properties are still parsed.
        if (!name || typeOf(valueIt) != DBUS_TYPE_VARIANT) return;
        const std::string& key = *name;
        DBusMessageIter value;
        dbus_message_iter_recurse(valueIt, &value);
        const int type = typeOf(&value);
        if (key == "RSSI") {
            // A value of the wrong type leaves the bit unset, so it reads as if the property had
            // not been sent.
            if (type != DBUS_TYPE_INT16) return;
            dbus_int16_t rssi = 0;
            dbus_message_iter_get_basic(&value, &rssi);
            device.rssi = double(rssi);
            update.fields |= DeviceUpdate::rssi;
        } else if (key == "ManufacturerData") {
            // The lowest company identifier with data; a value of another shape clears what was known.
            std::map<std::uint16_t, std::vector<std::uint8_t>> companies;
            if (type == DBUS_TYPE_ARRAY) {
                forEachEntry(&value, [&](DBusMessageIter* company, DBusMessageIter* data) {
                    if (typeOf(company) != DBUS_TYPE_UINT16) return;
                    dbus_uint16_t id = 0;
                    dbus_message_iter_get_basic(company, &id);
                    // The map sorts by identifier, which makes begin() below the lowest one
                    // whatever order the message used. A repeated identifier keeps its last data.
                    if (auto bytes = bytesIn(data)) companies[id] = std::move(*bytes);
                });
            }
            if (!companies.empty()) {
                const auto& [company, data] = *companies.begin();
                // The identifier goes in front of the data, low byte first, as in an
                // advertisement: company 0x0102 with data {0x0A} becomes {0x02, 0x01, 0x0A}.
                std::vector<std::uint8_t> bytes{std::uint8_t(company & 0xFF), std::uint8_t(company >> 8)};
                bytes.insert(bytes.end(), data.begin(), data.end());
                device.manufacturerData = std::move(bytes);
            }
            update.fields |= DeviceUpdate::manufacturerData;
        } else if (key == "ServiceData") {
            if (type == DBUS_TYPE_ARRAY) {
                forEachEntry(&value, [&](DBusMessageIter* uuidIt, DBusMessageIter* data) {
                    auto uuid = text(uuidIt);
                    if (!uuid) return;
                    std::transform(uuid->begin(), uuid->end(), uuid->begin(), [](unsigned char c) { return std::tolower(c); });
                    if (*uuid != eddystoneService) return;
                    if (auto bytes = bytesIn(data)) device.eddystoneData = std::move(*bytes);
                });
            }
            // Set even when no entry matched, so an update without Eddystone data is reported as a
            // change to empty rather than as nothing.
            update.fields |= DeviceUpdate::serviceData;
        } else if (key == "Name") {
            // text() would take an object path too, so the type is tested again.
            if (auto v = text(&value); v && type == DBUS_TYPE_STRING) {
                device.name = *v;
                update.fields |= DeviceUpdate::name;
            }
        } else if (key == "Address") {
            if (auto v = text(&value); v && type == DBUS_TYPE_STRING) {
                // Upper case gives each address one spelling, whatever case it arrived in.
                device.address = QString::fromStdString(*v).toUpper().toStdString();
                update.fields |= DeviceUpdate::address;
            }
        } else if (key == "Adapter") {
            if (auto v = text(&value); v && type == DBUS_TYPE_OBJECT_PATH) {
                device.adapterPath = QString::fromStdString(*v);
                update.fields |= DeviceUpdate::adapter;
            }
        } else if (key == "UUIDs") {
            if (type != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&value) != DBUS_TYPE_STRING) return;
            DBusMessageIter uuids;
            dbus_message_iter_recurse(&value, &uuids);
            // An empty array ends the loop at once and still sets the bit below: the device then
            // lists no services, which differs from not having mentioned them.
            while (auto uuid = text(&uuids)) {
                device.serviceUUIDs.push_back(serviceText(QString::fromStdString(*uuid)));
                if (!dbus_message_iter_next(&uuids)) break;
            }
            // Sorting first puts equal entries side by side, which std::unique needs, and makes
            // lists with the same services equal whatever order they were sent in.
            std::sort(device.serviceUUIDs.begin(), device.serviceUUIDs.end());
            device.serviceUUIDs.erase(std::unique(device.serviceUUIDs.begin(), device.serviceUUIDs.end()),
                                      device.serviceUUIDs.end());
            update.fields |= DeviceUpdate::uuids;
        } else if (key == "Class") {
            if (type != DBUS_TYPE_UINT32) return;
            dbus_uint32_t value32 = 0;
            dbus_message_iter_get_basic(&value, &value32);
            device.deviceClass = value32;
            update.fields |= DeviceUpdate::deviceClass;
        } else if (key == "AddressType") {
            if (auto v = text(&value); v && type == DBUS_TYPE_STRING) {
                // Any string other than exactly "random" counts as not random.
                device.randomAddress = *v == "random";
                update.fields |= DeviceUpdate::addressType;
            }
        } else if (auto flag = boolean(&value)) {
            if (key == "Paired") {
                device.paired = *flag;
                update.fields |= DeviceUpdate::paired;
            } else if (key == "Bonded") {
                device.bonded = *flag;
                update.fields |= DeviceUpdate::bonded;
            } else if (key == "Connected") {
                device.connected = *flag;
                update.fields |= DeviceUpdate::connected;
            }
        }
    });
    return update;
}

// The Adapter1 properties the scanner reads, as Qt values.
QVariantMap parseAdapter(DBusMessageIter* properties) {
    QVariantMap changed;
    forEachEntry(properties, [&](DBusMessageIter* keyIt, DBusMessageIter* valueIt) {
        const auto name = text(keyIt);
        if (!name || typeOf(valueIt) != DBUS_TYPE_VARIANT) return;
        DBusMessageIter value;
        dbus_message_iter_recurse(valueIt, &value);
        // Booleans stay bool and strings or object paths become QString; properties of other types
        // are left out of the map.
        if (auto flag = boolean(&value)) changed.insert(QString::fromStdString(*name), *flag);
        else if (auto v = text(&value)) changed.insert(QString::fromStdString(*name), QString::fromStdString(*v));
    });
    return changed;
}

// Gives an empty list for a value of another type as well as for an empty array.
QStringList strings(DBusMessageIter* it) {
    QStringList list;
    if (typeOf(it) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(it) != DBUS_TYPE_STRING) return list;
    DBusMessageIter items;
    dbus_message_iter_recurse(it, &items);
    while (auto item = text(&items)) {
        list << QString::fromStdString(*item);
        if (!dbus_message_iter_next(&items)) break;
    }
    return list;
}

}  // namespace

Signals::Signals(std::optional<std::string> address, Handlers handlers) : handlers_(std::move(handlers)) {
    // The connection is set up on the constructing thread and then used by the listener, so
    // libdbus needs its locks in place before the connection exists.
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    connection_ = address ? dbus_connection_open_private(address->c_str(), &error)
                          : dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    // A connection opened by address has not said hello to the bus yet, and a bus accepts nothing
    // else before that; dbus_bus_get_private() has already done it.
    if (connection_ && address && !dbus_bus_register(connection_, &error)) {
        // A private connection has to be closed before its last reference goes.
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
    if (!connection_) {
        qCInfo(lcBluetooth, "Cannot listen to BlueZ: %s", error.message ? error.message : "no bus");
        dbus_error_free(&error);
        return;
    }
    // libdbus ends the whole process by default when a connection to a bus drops. Here run()
    // notices the loss and the program goes on.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // By well-known name: the bus matches whoever owns org.bluez at the time, across restarts.
    for (const char* rule : {
             "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
             "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
             "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'"})
        dbus_bus_add_match(connection_, rule, nullptr);
    // With no error argument the match requests above do not wait for the bus, so they are pushed
    // out here before the listener starts.
    dbus_connection_flush(connection_);
    // No lock is needed yet, as the thread that shares this flag starts below.
    connected_ = true;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "bluetooth.bus");
        run();
    });
}

Signals::~Signals() {
    // Also true when run() has already returned after a lost connection, since a finished thread
    // must still be joined. It is false when the constructor got no connection.
    if (thread_.joinable()) {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }
    // The descriptor and the connection are released after the join because the listener polls and
    // reads both until it returns.
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (connection_) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
}

bool Signals::connected() const {
    std::lock_guard guard(lock_);
    return connected_;
}

// The eventfd adds up what is written, so several wakes before the listener looks collapse into
// one, and a wake sent while it is busy is kept for its next poll.
void Signals::wake() {
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void Signals::flush() {
    std::unique_lock guard(lock_);
    if (!connected_ || !thread_.joinable()) return;
    // Each call takes a number and waits until the done count reaches it. One round trip can
    // therefore serve several callers: if calls 1 and 2 are both waiting when the ping goes out,
    // its answer sets the done count to 2 and releases both.
    const std::uint64_t target = ++flushesAsked_;
    guard.unlock();
    wake();
    guard.lock();
    // A lost connection ends the wait too, since its answer would no longer come.
    flushed_.wait(guard, [&] { return flushesDone_ >= target || !connected_ || stopping_; });
}

void Signals::run() {
    int fd = -1;
    dbus_connection_get_unix_fd(connection_, &fd);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Messages libdbus has already read from the socket do not make it readable again, so
        // sleeping while some remain could leave them lying there. When poll() is skipped,
        // `revents` stays zero and a pending wake is kept for a later round.
        if (dbus_connection_get_dispatch_status(connection_) != DBUS_DISPATCH_DATA_REMAINS) poll(fds, 2, -1);
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
        }
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            // A round trip: its answer comes after every signal that reached the connection before.
            if (flushesAsked_ > flushesSent_ && !flushSerial_) {
                DBusMessage* ping = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                 "org.freedesktop.DBus", "GetId");
                dbus_uint32_t serial = 0;
                if (ping && dbus_connection_send(connection_, ping, &serial)) {
                    flushSerial_ = serial;
                    // Set only once the ping is queued, so a failed send leaves the request open
                    // for a later round.
                    flushesSent_ = flushesAsked_;
                }
                if (ping) dbus_message_unref(ping);
            }
        }
        // With a timeout of 0 this moves what it can in both directions without blocking,
        // including the ping queued above.
        dbus_connection_read_write(connection_, 0);
        bool any = false;
        while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
            handle(message);
            dbus_message_unref(message);
            any = true;
        }
        // Tested after the queue is drained, so signals that arrived before the loss still reach
        // the handlers.
        if (!dbus_connection_get_is_connected(connection_)) {
            qCWarning(lcBluetooth, "The system bus connection for BlueZ's signals was lost");
            std::lock_guard guard(lock_);
            connected_ = false;
            flushed_.notify_all();
            return;
        }
        if (any) {
            // The bus socket is left out on purpose: its messages pile up for the next batch,
            // while a flush or a stop still cuts the rest short. The wake is not read here, so the
            // next poll() returns at once and reads it.
            pollfd rest{wakeFd_, POLLIN, 0};
            poll(&rest, 1, restMs);
        }
    }
}

void Signals::handle(DBusMessage* message) {
    const int kind = dbus_message_get_type(message);
    if (kind == DBUS_MESSAGE_TYPE_METHOD_RETURN || kind == DBUS_MESSAGE_TYPE_ERROR) {
        // Matching the serial keeps other replies from completing a flush; they are dropped.
        if (flushSerial_ && dbus_message_get_reply_serial(message) == *flushSerial_) {
            flushSerial_.reset();
            std::lock_guard guard(lock_);
            flushesDone_ = flushesSent_;
            flushed_.notify_all();
            // The wake of a flush asked for meanwhile may already have been read while this ping
            // was pending. Without another one the listener could sleep with that request unsent:
            // with 3 asked and 2 sent, this starts the ping for the third.
            if (flushesAsked_ > flushesSent_) wake();
        }
        return;
    }
    if (kind != DBUS_MESSAGE_TYPE_SIGNAL) return;
    const char* member = dbus_message_get_member(message);
    const char* objectPath = dbus_message_get_path(message);
    if (!member || !objectPath) return;
    DBusMessageIter args;
    if (!dbus_message_iter_init(message, &args)) return;

    if (std::strcmp(member, "PropertiesChanged") == 0) {
        const auto interface = text(&args);
        if (!interface || !dbus_message_iter_next(&args)) return;
        // Keeps the position of the changed properties, as `args` moves on to the names of the
        // invalidated ones.
        DBusMessageIter properties = args;
        QStringList invalidated;
        if (dbus_message_iter_next(&args)) invalidated = strings(&args);
        const QString path = QString::fromUtf8(objectPath);
        if (*interface == deviceInterface1) {
            DeviceUpdate update = parseDevice(&properties);
            // An update that touches advertisement fields alone may wait. One field outside that
            // mask, such as a mix of the two, or an invalidated property makes the whole update
            // urgent.
            const bool urgent = !invalidated.isEmpty() || (update.fields & ~DeviceUpdate::advertisement);
            if (handlers_.device) handlers_.device(path, std::move(update), std::move(invalidated), urgent);
        } else if (*interface == adapterInterface1) {
            if (handlers_.adapter) handlers_.adapter(path, parseAdapter(&properties));
        }
    } else if (std::strcmp(member, "InterfacesAdded") == 0) {
        // The new object's path is the first argument; the message's own path is that of the
        // object manager that sent it. PropertiesChanged is the other way round and comes from the
        // changed object itself.
        const auto path = text(&args);
        if (!path || !dbus_message_iter_next(&args)) return;
        const QString objectPathText = QString::fromStdString(*path);
        forEachEntry(&args, [&](DBusMessageIter* nameIt, DBusMessageIter* properties) {
            const auto name = text(nameIt);
            if (!name) return;
            if (*name == adapterInterface1 && handlers_.adapter) handlers_.adapter(objectPathText, parseAdapter(properties));
            if (*name == deviceInterface1 && handlers_.device)
                handlers_.device(objectPathText, parseDevice(properties), {}, true);
        });
    } else if (std::strcmp(member, "InterfacesRemoved") == 0) {
        const auto path = text(&args);
        if (!path || !dbus_message_iter_next(&args)) return;
        const QStringList removed = strings(&args);
        // One call per signal, even if both interfaces went. Losing some other interface is
        // ignored, as the device or adapter itself is still there.
        if ((removed.contains(QLatin1String(deviceInterface1)) || removed.contains(QLatin1String(adapterInterface1))) &&
            handlers_.removed)
            handlers_.removed(QString::fromStdString(*path));
    }
}

}  // namespace corvane::bluez
