/*
 * Each call to poll() returns the stored result of an earlier round and, when none is running,
 * queues pollNow() for the next. That round asks BlueZ for its objects in one blocking call, keeps
 * the paired Classic devices, reads the signal of connected ones and pages disconnected phones
 * through the shared HciLinks. The lock guards the results passed between caller and queue, while
 * the paging records belong to the queue alone and need no lock. stop() discards the results and
 * queues the closing of opened links.
 */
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
    std::optional<std::string> error;  // BlueZ's answer instead of a listing
};

// Blocks for up to callTimeoutMs, so it belongs on the queue. Without a usable reply both lists
// are empty, and `error` is set just when serviceOf() says that BlueZ itself answered; a timeout
// or a missing service looks like an empty listing.
Objects managedObjects(const QDBusConnection& connection) {
    Objects objects;
    auto message = QDBusMessage::createMethodCall(bluez::service, QStringLiteral("/"),
                                                  QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                  QStringLiteral("GetManagedObjects"));
    const QDBusMessage reply = connection.call(message, QDBus::Block, callTimeoutMs);
    // A listing given up on, or BlueZ gone, is the LE scanner's to tell; an error BlueZ answers
    // with is told here, as no device can be heard through it.
    if (reply.type() != QDBusMessage::ReplyMessage &&
        bluez::serviceOf(reply.errorName()) == BluetoothService::answeredWithError)
        objects.error = reply.errorName().toStdString();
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

// stop() queues work that uses `this`; the empty sync() returns after that work and a poll still
// running have finished.
BluezClassicPoller::~BluezClassicPoller() {
    stop();
    queue_.sync([] {});
}

std::vector<BluetoothDevice> BluezClassicPoller::poll(double at) {
    std::lock_guard guard(lock_);
    if (!polling_) {
        polling_ = true;
        // The generation is copied while the lock is held, so a stop() that comes later makes the
        // comparison below fail and the stale result is dropped.
        queue_.async([this, at, generation = generation_] {
            Poll found = pollNow(at);
            std::lock_guard guard(lock_);
            // Cleared for a stale round too, since otherwise no later poll() would start one.
            polling_ = false;
            if (generation == generation_) {
                latest_ = std::move(found.devices);
                latestError_ = std::move(found.error);
            }
        });
    }
    // Taken together with the list returned here, so error() keeps describing that list even if a
    // newer round finishes in between.
    handedError_ = latestError_;
    return latest_;
}

std::optional<std::string> BluezClassicPoller::error() const {
    std::lock_guard guard(lock_);
    return handedError_;
}

void BluezClassicPoller::settle() { queue_.sync([] {}); }

std::vector<BluetoothDevice> BluezClassicPoller::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

std::optional<std::string> BluezClassicPoller::latestError() const {
    std::lock_guard guard(lock_);
    return latestError_;
}

BluezClassicPoller::Poll BluezClassicPoller::pollNow(double at) {
    Poll poll;
    std::vector<BluetoothDevice>& result = poll.devices;
    const Objects objects = managedObjects(connection_);
    poll.error = objects.error;
    // Logs on a change, so the same error repeated in each round gives one warning.
    if (objects.error != loggedError_) {
        if (objects.error) {
            qCWarning(lcBluetooth, "BlueZ answered the listing of paired devices with %s", objects.error->c_str());
        } else if (loggedError_) {
            qCInfo(lcBluetooth, "BlueZ lists the paired devices again");
        }
        loggedError_ = objects.error;
    }
    for (const bluez::DeviceProperties& source : objects.devices) {
        // Paired Classic devices only: those with a class of device.
        if (!source.paired || !source.deviceClass || source.address.empty()) continue;
        // A device whose adapter is not in the listing is still reported, with an empty adapter
        // address passed to the links.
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
            // Minus infinity makes a phone that was never paged due at once.
            const double previous = last == lastPaged_.end() ? -std::numeric_limits<double>::infinity() : last->second;
            if (at - previous >= pagingInterval) {
                // Noted before the outcome is known, so a refused page also waits out the
                // interval: after a page at 100, a poll at 105 skips the phone and one at 110
                // pages it again.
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
    return poll;
}

void BluezClassicPoller::stop() {
    {
        std::lock_guard guard(lock_);
        // polling_ stays as it is: a round under way still ends by itself, and until then poll()
        // starts no second one.
        ++generation_;
        latest_.clear();
        latestError_.reset();
        handedError_.reset();
    }
    // The queue is serial, so this runs after a round under way and also closes links which that
    // round opened. Forgetting the paging times lets the next round page at once.
    queue_.async([this] {
        for (const auto& [id, address] : opened_) links_->close(address);
        opened_.clear();
        lastPaged_.clear();
    });
}

}  // namespace corvane
