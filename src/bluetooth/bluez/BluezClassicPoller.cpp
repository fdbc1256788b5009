#include "bluetooth/bluez/BluezClassicPoller.h"

#include <limits>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include "bluetooth/bluez/BluezDevice.h"
#include "bluetooth/bluez/BluezLog.h"

namespace corvane {

namespace {

// BlueZ answers at once or not at all; the poller's queue does not wait long for it.
constexpr int callTimeoutMs = 1000;

struct Objects {
    std::map<QString, std::string> adapters;  // path → address
    std::vector<bluez::DeviceProperties> devices;
};

Objects managedObjects(const QDBusConnection& connection) {
    Objects objects;
    auto message = QDBusMessage::createMethodCall(bluez::service, QStringLiteral("/"),
                                                  QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                  QStringLiteral("GetManagedObjects"));
    const QDBusMessage reply = connection.call(message, QDBus::Block, callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return objects;
    // In object-path order, the order BlueZ lists them in.
    for (const auto& [path, interfaces] : bluez::managedObjects(reply.arguments().at(0).value<QDBusArgument>())) {
        if (auto a = interfaces.find(bluez::adapterInterface); a != interfaces.end())
            objects.adapters[path] = a->second.value(QStringLiteral("Address")).toString().toUpper().toStdString();
        if (auto d = interfaces.find(bluez::deviceInterface); d != interfaces.end()) {
            bluez::DeviceProperties device;
            bluez::apply(device, d->second);
            objects.devices.push_back(std::move(device));
        }
    }
    return objects;
}

}  // namespace

BluezClassicPoller::BluezClassicPoller(std::shared_ptr<HciLinks> links, QDBusConnection connection)
    : links_(std::move(links)), connection_(std::move(connection)) {}

BluezClassicPoller::~BluezClassicPoller() {
    stop();
    queue_.sync([] {});
}

std::vector<BluetoothDevice> BluezClassicPoller::poll(double at) {
    std::lock_guard guard(lock_);
    if (!polling_) {
        polling_ = true;
        queue_.async([this, at, generation = generation_] {
            std::vector<BluetoothDevice> found = pollNow(at);
            std::lock_guard guard(lock_);
            polling_ = false;
            if (generation == generation_) latest_ = std::move(found);
        });
    }
    return latest_;
}

void BluezClassicPoller::settle() { queue_.sync([] {}); }

std::vector<BluetoothDevice> BluezClassicPoller::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

std::vector<BluetoothDevice> BluezClassicPoller::pollNow(double at) {
    std::vector<BluetoothDevice> result;
    const Objects objects = managedObjects(connection_);
    for (const bluez::DeviceProperties& source : objects.devices) {
        // Paired Classic devices only: those with a class of device.
        if (!source.paired || !source.deviceClass || source.address.empty()) continue;
        const auto adapter = objects.adapters.find(source.adapterPath);
        const std::string adapterAddress = adapter == objects.adapters.end() ? std::string() : adapter->second;
        BluetoothDevice device;
        device.id = "classic:" + source.address;
        device.name = source.name;
        device.kind = BluetoothDevice::Kind::classic;
        device.classMajor = bluez::majorClass(*source.deviceClass);
        device.classMinor = bluez::minorClass(*source.deviceClass);
        device.isPaired = true;
        if (source.connected) {
            device.isConnected = true;
            const auto rssi = links_->readRssi(adapterAddress, source.address, HciLinks::Link::classic).rssi;
            // A connected device whose controller gives no negative reading counts as close by.
            device.rssi = rssi && *rssi < 0 ? double(*rssi) : -60.0;
        } else if (*device.classMajor == 2) {
            const auto last = lastPaged_.find(device.id);
            const double previous = last == lastPaged_.end() ? -std::numeric_limits<double>::infinity() : last->second;
            if (at - previous >= pagingInterval) {
                lastPaged_[device.id] = at;
                if (links_->page(adapterAddress, source.address)) {
                    opened_[device.id] = source.address;
                } else {
                    qCDebug(lcBluetooth, "Paging %s was refused", device.id.c_str());
                }
            }
        }
        result.push_back(std::move(device));
    }
    return result;
}

void BluezClassicPoller::stop() {
    {
        std::lock_guard guard(lock_);
        ++generation_;
        latest_.clear();
    }
    queue_.async([this] {
        for (const auto& [id, address] : opened_) links_->close(address);
        opened_.clear();
        lastPaged_.clear();
    });
}

}  // namespace corvane
