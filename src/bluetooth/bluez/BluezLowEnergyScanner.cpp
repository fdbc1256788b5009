#include "bluetooth/bluez/BluezLowEnergyScanner.h"

#include <chrono>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QThread>

#include "bluetooth/bluez/BluezLog.h"
#include "engine/Beacon.h"

namespace corvane {

// Debug lines (signal reads, paging) are off unless asked for with QT_LOGGING_RULES.
Q_LOGGING_CATEGORY(lcBluetooth, "com.tamsivorell.Corvane.Bluetooth", QtInfoMsg)

namespace {

const QString objectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

BluetoothAvailability failureOf(const QString& errorName) {
    if (errorName == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
        errorName == QLatin1String("org.bluez.Error.NotAuthorized") ||
        errorName == QLatin1String("org.bluez.Error.NotPermitted"))
        return BluetoothAvailability::denied;
    return BluetoothAvailability::unsupported;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Lives on the D-Bus thread: calls BlueZ, watches its name, and hands each reply to the queue.
class BluezLowEnergyScanner::Bus final : public QObject {
    Q_OBJECT
public:
    Bus(BluezLowEnergyScanner& scanner, QDBusConnection connection)
        : scanner_(scanner), connection_(std::move(connection)) {}

    // Reads every object once; again whenever BlueZ comes back.
    void begin() {
        auto* watcher = new QDBusServiceWatcher(bluez::service, connection_,
                                                QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& owner) {
                    if (owner.isEmpty()) {
                        scanner_.handOver([&s = scanner_] { s.busLost(); });
                    } else {
                        load();
                    }
                });
        load();
    }

    void load() {
        auto message = QDBusMessage::createMethodCall(bluez::service, QStringLiteral("/"), objectManager,
                                                      QStringLiteral("GetManagedObjects"));
        send(message, [this](const QDBusMessage& reply) {
            std::map<QString, QVariantMap> adapters;
            std::map<QString, QVariantMap> devices;
            std::optional<QString> failure;
            if (reply.type() != QDBusMessage::ReplyMessage) {
                failure = reply.errorName();
                qCInfo(lcBluetooth, "BlueZ gave no listing: %s: %s", qPrintable(reply.errorName()),
                       qPrintable(reply.errorMessage()));
            } else if (!reply.arguments().isEmpty()) {
                for (const auto& [path, interfaces] :
                     bluez::managedObjects(reply.arguments().at(0).value<QDBusArgument>())) {
                    if (auto a = interfaces.find(bluez::adapterInterface); a != interfaces.end())
                        adapters[path] = a->second;
                    if (auto d = interfaces.find(bluez::deviceInterface); d != interfaces.end())
                        devices[path] = d->second;
                }
            }
            scanner_.handOver([&s = scanner_, adapters = std::move(adapters), devices = std::move(devices),
                               failure] { s.reload(adapters, devices, failure); });
        });
    }

    // Calls a method; `done` runs on the queue with the error's name and text, if any.
    void call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
              std::function<void(std::optional<std::pair<QString, QString>>)> done) {
        auto message = QDBusMessage::createMethodCall(bluez::service, path, interface, method);
        message.setArguments(arguments);
        send(message, [this, done = std::move(done)](const QDBusMessage& reply) {
            std::optional<std::pair<QString, QString>> error;
            if (reply.type() != QDBusMessage::ReplyMessage) error = std::pair{reply.errorName(), reply.errorMessage()};
            if (done) scanner_.handOver([done, error] { done(error); });
        });
    }

    // Asks BlueZ for nothing but an answer; the queue learns whether one came.
    void probe() {
        auto message = QDBusMessage::createMethodCall(bluez::service, QStringLiteral("/"),
                                                      QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        send(message, [this](const QDBusMessage& reply) {
            // Only the bus giving up on the call means no answer; BlueZ leaving the bus is told by its name.
            const QString error = reply.type() == QDBusMessage::ReplyMessage ? QString() : reply.errorName();
            const bool answered = error != QLatin1String("org.freedesktop.DBus.Error.NoReply") &&
                                  error != QLatin1String("org.freedesktop.DBus.Error.Timeout");
            scanner_.handOver([&s = scanner_, answered] { s.probeAnswered(answered); });
        });
    }

    // Calls still awaiting their reply.
    int pending() const { return pending_; }

private:
    void send(const QDBusMessage& message, std::function<void(const QDBusMessage&)> onReply) {
        ++pending_;
        auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, onReply = std::move(onReply)] {
            --pending_;
            onReply(watcher->reply());
            watcher->deleteLater();
        });
    }

    int pending_ = 0;

    BluezLowEnergyScanner& scanner_;
    QDBusConnection connection_;
};

BluezLowEnergyScanner::BluezLowEnergyScanner(std::shared_ptr<HciLinks> links, Options options)
    : links_(std::move(links)), options_(std::move(options)) {
    if (!options_.uptime) options_.uptime = monotonicSeconds;
    busThread_ = std::make_unique<QThread>();
    busThread_->setObjectName(QStringLiteral("Corvane.bluetooth.dbus"));
    bus_ = new Bus(*this, options_.connection);
    bus_->moveToThread(busThread_.get());
    QObject::connect(busThread_.get(), &QThread::finished, bus_, &QObject::deleteLater);
    busThread_->start();
    signals_ = std::make_unique<bluez::Signals>(
        options_.address,
        bluez::Signals::Handlers{
            .device =
                [this](const QString& path, bluez::DeviceUpdate update, QStringList invalidated, bool urgent) {
                    handOver([this, path, update = std::move(update), invalidated = std::move(invalidated)] {
                        deviceChanged(path, update, invalidated);
                    },
                             urgent);
                },
            .adapter = [this](const QString& path,
                              QVariantMap changed) { handOver([this, path, changed] { adapterChanged(path, changed); }); },
            .removed = [this](const QString& path) { handOver([this, path] { deviceRemoved(path); }); },
        });
    QMetaObject::invokeMethod(bus_, [bus = bus_] { bus->begin(); }, Qt::QueuedConnection);
    // Without a system bus no answer ever comes: say so from the first tick.
    if (!options_.connection.isConnected()) {
        queue_.async([this] {
            qCWarning(lcBluetooth, "No system bus: Bluetooth is unavailable");
            failure_ = BluetoothAvailability::unsupported;
            service_ = BluetoothService::noSystemBus;
        });
    }
}

BluezLowEnergyScanner::~BluezLowEnergyScanner() {
    // Nothing reaches the queue once the D-Bus threads are gone; the queue then finishes what it has.
    signals_.reset();
    busThread_->quit();
    busThread_->wait();
    queue_.sync([this] {
        ++timerGeneration_;
        ++probes_;
        // A link we made is ours to drop; nothing else is.
        if (linked_ && linkMadeHere_ && linkedIsConnected()) {
            auto message = QDBusMessage::createMethodCall(bluez::service, *linked_, bluez::deviceInterface,
                                                          QStringLiteral("Disconnect"));
            options_.connection.call(message, QDBus::NoBlock);
        }
    });
}

void BluezLowEnergyScanner::start() {
    queue_.async([this] {
        takeHandedOver();
        if (isActive_) return;
        isActive_ = true;
        update();
        if (options_.ticksItself) scheduleTick(++timerGeneration_);
    });
}

void BluezLowEnergyScanner::stop() {
    queue_.async([this] {
        takeHandedOver();
        isActive_ = false;
        ++timerGeneration_;
        heard_.clear();
        update();
    });
}

void BluezLowEnergyScanner::setNeedsAllDevices(bool needsAllDevices) {
    queue_.async([this, needsAllDevices] {
        takeHandedOver();
        if (needsAllDevices == needsAllDevices_) return;
        needsAllDevices_ = needsAllDevices;
        update();
    });
}

void BluezLowEnergyScanner::link(std::optional<Uuid> peripheral) {
    queue_.async([this, peripheral] {
        takeHandedOver();
        if (peripheral == linkedID_) return;
        linkedID_ = peripheral;
        connectRetry_.reset();
        update();
    });
}

void BluezLowEnergyScanner::systemConnectedDevices(ConnectedAnswer answer) {
    queue_.async([this, answer = std::move(answer)] {
        takeHandedOver();
        std::vector<ConnectedPeripheral> result;
        if (availability() == BluetoothAvailability::on) {
            for (const auto& [path, device] : devices_) {
                if (!device.connected || device.adapterPath != adapter_->path) continue;
                // Connected over LE, and not a Classic device: BlueZ says Connected for either link,
                // and a phone paged over BR/EDR lists the generic services too, but it is no twin of
                // itself. A random address is LE's alone; a public one needs the LE link itself.
                if (device.deviceClass.value_or(0) != 0) continue;
                if (!device.randomAddress &&
                    !links_->hasLink(adapter_->address, device.address, HciLinks::Link::lowEnergy))
                    continue;
                const bool common = std::any_of(device.serviceUUIDs.begin(), device.serviceUUIDs.end(),
                                                [](const std::string& uuid) {
                                                    for (const char* service : commonServices)
                                                        if (uuid == service) return true;
                                                    return false;
                                                });
                if (auto id = identifierOf(device); common && id) result.push_back({*id, device.name});
            }
        }
        answer(std::move(result));
    });
}

void BluezLowEnergyScanner::tickNow() {
    queue_.async([this] {
        if (isActive_) tick();
    });
}

bool BluezLowEnergyScanner::settle() {
    // Until no call is awaiting its reply: a reply on the connection comes after every signal that
    // reached it before, the D-Bus thread hands those on before it runs the look at `pending`, and the
    // queue runs what they handed on before sync.
    signals_->flush();
    // What is queued here may still have calls to make: they must be on their way before `pending` is read.
    queue_.sync([this] { takeHandedOver(); });
    QDeadlineTimer deadline(10000);
    for (;;) {
        QMetaObject::invokeMethod(bus_, [] {}, Qt::BlockingQueuedConnection);
        options_.connection.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
        int pending = 0;
        QMetaObject::invokeMethod(bus_, [&] { pending = bus_->pending(); }, Qt::BlockingQueuedConnection);
        if (pending == 0 || deadline.hasExpired()) break;
        QThread::usleep(2000);
    }
    bool scanning = false;
    queue_.sync([&] {
        takeHandedOver();
        scanning = discovering_;
    });
    return scanning;
}

BluetoothAvailability BluezLowEnergyScanner::availability() const {
    if (failure_) return *failure_;
    if (notAnswering_) return BluetoothAvailability::unsupported;
    if (!loaded_) return BluetoothAvailability::unknown;
    if (!adapter_) return BluetoothAvailability::unsupported;
    return adapter_->powered ? BluetoothAvailability::on : BluetoothAvailability::off;
}

std::optional<Uuid> BluezLowEnergyScanner::identifierOf(const bluez::DeviceProperties& device) const {
    if (!adapter_ || device.address.empty()) return std::nullopt;
    // A hash for every reading would cost more than the rest of it; addresses come and go in a
    // crowd, so the cache is emptied now and then, and whenever the adapter changes.
    if (identifiersOf_ != adapter_->address) {
        identifiers_.clear();
        identifiersOf_ = adapter_->address;
    }
    if (auto known = identifiers_.find(device.address); known != identifiers_.end()) return known->second;
    if (identifiers_.size() >= 4096) identifiers_.clear();
    const Uuid id = bluez::lowEnergyIdentifier(adapter_->address, device.address);
    identifiers_.emplace(device.address, id);
    return id;
}

bool BluezLowEnergyScanner::linkedIsConnected() const {
    if (!linked_) return false;
    auto found = devices_.find(*linked_);
    return found != devices_.end() && found->second.connected;
}

double BluezLowEnergyScanner::Retry::failed() {
    waiting = true;
    ++generation;
    const double delay = std::min(60.0, double(1 << std::min(failures, 6)));
    ++failures;
    return delay;
}

void BluezLowEnergyScanner::retryLater(Retry& retry, std::function<void()> attempt) {
    const double delay = retry.failed();
    runAfter(options_.after, delay, [this, &retry, generation = retry.generation, attempt = std::move(attempt)] {
        if (generation != retry.generation || !retry.waiting) return;
        retry.waiting = false;
        if (attempt) {
            attempt();
        } else {
            update();
        }
    });
}

void BluezLowEnergyScanner::runAfter(const std::function<void(double, std::function<void()>)>& timer, double seconds,
                                     std::function<void()> task) {
    if (timer) {
        timer(seconds, [this, alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
            if (alive.lock()) queue_.async(task);
        });
    } else {
        queue_.after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                     std::move(task));
    }
}

void BluezLowEnergyScanner::stoppedAnswering() {
    qCWarning(lcBluetooth, "BlueZ does not answer: Bluetooth is unavailable");
    notAnswering_ = true;
}

void BluezLowEnergyScanner::probeOverdue(std::uint64_t probe) {
    takeHandedOver();  // an answer that came meanwhile counts
    if (probe != probes_ || !probeSentAt_ || notAnswering_) return;
    stoppedAnswering();
    // Said now, not on the next tick; the ticks go on a second apart from this one.
    if (isActive_ && options_.ticksItself) {
        tick();
        scheduleTick(++timerGeneration_);
    }
}

void BluezLowEnergyScanner::probeAnswered(bool answered) {
    probeSentAt_.reset();
    if (!answered || !notAnswering_) return;
    qCInfo(lcBluetooth, "BlueZ answers again");
    notAnswering_ = false;
    // What it did meanwhile is read anew.
    QMetaObject::invokeMethod(bus_, [bus = bus_] { bus->load(); });
}

BluezLowEnergyScanner::Report BluezLowEnergyScanner::report(double now) {
    Report current{availability(), BluetoothService::running, std::nullopt};
    if (current.availability == BluetoothAvailability::unsupported)
        current.service = notAnswering_ ? BluetoothService::notAnswering : service_;
    if (current.service == BluetoothService::answeredWithError) current.serviceError = listingError_;
    if (adaptersAwaitedUntil_) {
        if (!adapter_ && !failure_ && !notAnswering_ && now < *adaptersAwaitedUntil_) return reported_;
        adaptersAwaitedUntil_.reset();
    }
    reported_ = std::move(current);
    return reported_;
}

void BluezLowEnergyScanner::reload(const std::map<QString, QVariantMap>& adapters,
                                   const std::map<QString, QVariantMap>& devices, std::optional<QString> error) {
    if (!options_.connection.isConnected()) return;  // said already; nothing more will come
    failure_ = error ? std::optional(failureOf(*error)) : std::nullopt;
    service_ = error ? bluez::serviceOf(*error) : BluetoothService::running;
    listingError_ = error ? std::optional(error->toStdString()) : std::nullopt;
    if (!error) {
        listRetry_.reset();
    } else if (service_ != BluetoothService::notRunning && service_ != BluetoothService::noSystemBus &&
               !listRetry_.waiting) {
        // BlueZ holds its name but gave no listing (slow, or refused): asked again, less and less
        // often. One that left the bus is listed when it returns.
        retryLater(listRetry_, [this] { QMetaObject::invokeMethod(bus_, [bus = bus_] { bus->load(); }); });
    }
    const bool again = loaded_;
    loaded_ = true;
    notAnswering_ = false;
    adapter_.reset();
    devices_.clear();
    // Everything starts over: linking, connecting and scanning, as on a first start.
    linked_.reset();
    connecting_ = false;
    linkMadeHere_ = false;
    disconnectRequested_ = false;
    connectRetry_.reset();
    discovering_ = false;
    discoveryRetry_.reset();
    scanError_.reset();
    signalError_.reset();
    // bluetoothd takes its name before it lists its adapters: one that has just come back is given
    // a moment before it counts as having none.
    adaptersAwaitedUntil_.reset();
    if (again && !error && adapters.empty()) adaptersAwaitedUntil_ = options_.uptime() + adapterGrace;
    for (const auto& [path, values] : adapters) adapterChanged(path, values);
    for (const auto& [path, values] : devices) {
        bluez::DeviceProperties device;
        bluez::apply(device, values);
        devices_[path] = std::move(device);
    }
    qCInfo(lcBluetooth, "Bluetooth adapter: %s", adapter_ ? qPrintable(adapter_->path) : "none");
    update();
}

void BluezLowEnergyScanner::adapterChanged(const QString& path, const QVariantMap& changed) {
    // The default adapter is the first one BlueZ lists (hci0 before hci1).
    if (!adapter_ || path < adapter_->path) {
        if (adapter_ && path != adapter_->path) return;
        if (!adapter_) adapter_ = Adapter{path, {}, false};
    }
    if (path != adapter_->path) return;
    const bool wasOn = availability() == BluetoothAvailability::on;
    if (auto a = changed.find(QStringLiteral("Address")); a != changed.end())
        adapter_->address = a->toString().toUpper().toStdString();
    if (auto p = changed.find(QStringLiteral("Powered")); p != changed.end() && p->userType() == QMetaType::Bool)
        adapter_->powered = p->toBool();
    if (auto d = changed.find(QStringLiteral("Discovering")); d != changed.end() && d->userType() == QMetaType::Bool) {
        // Someone else's discovery ending, or the adapter's reset, ends ours too.
        if (!d->toBool()) discovering_ = false;
    }
    if (wasOn && availability() != BluetoothAvailability::on) {
        qCInfo(lcBluetooth, "Bluetooth adapter powered off");
        linked_.reset();
        connecting_ = false;
        linkMadeHere_ = false;
        discovering_ = false;
    }
    update();
}

void BluezLowEnergyScanner::deviceChanged(const QString& path, const bluez::DeviceUpdate& change,
                                          const QStringList& invalidated) {
    auto [entry, added] = devices_.try_emplace(path);
    bluez::DeviceProperties& device = entry->second;
    const bool wasConnected = device.connected;
    const bool couldConnect = mayConnect(device);
    bluez::invalidate(device, invalidated);
    bluez::merge(device, change);

    if (linked_ && path == *linked_) {
        if (wasConnected != device.connected) {
            if (device.connected) {
                qCInfo(lcBluetooth, "Connected to the followed device; scanning rests");
                connectRetry_.reset();
            } else {
                qCInfo(lcBluetooth, "Followed device disconnected: %s",
                       disconnectRequested_ ? "on request" : "link lost");
                if (!disconnectRequested_) retryLater(connectRetry_);
                disconnectRequested_ = false;
                linkMadeHere_ = false;
            }
            update();
        } else if (couldConnect != mayConnect(device)) {
            update();  // paired meanwhile: it may be connected to now
        }
    }
    // Each advertisement updates RSSI; a reading counts only while scanning for LE devices.
    if (change.has(bluez::DeviceUpdate::rssi) && device.rssi && isActive_ && discovering_)
        record(device, *device.rssi, true);
    // A device that appears after we were asked to link to it is retrieved now.
    if (!linked_ && linkedID_ && isActive_ && (added || change.has(bluez::DeviceUpdate::address)) &&
        identifierOf(device) == linkedID_)
        update();
}

void BluezLowEnergyScanner::deviceRemoved(const QString& path) {
    if (adapter_ && path == adapter_->path) {
        adapter_.reset();
        linked_.reset();
        discovering_ = false;
        qCInfo(lcBluetooth, "Bluetooth adapter removed");
    }
    devices_.erase(path);
    if (linked_ && path == *linked_) {
        linked_.reset();
        connecting_ = false;
        linkMadeHere_ = false;
    }
    update();
}

void BluezLowEnergyScanner::busLost() {
    qCWarning(lcBluetooth, "BlueZ left the system bus");
    failure_ = BluetoothAvailability::unsupported;
    service_ = BluetoothService::notRunning;
    listingError_.reset();
    notAnswering_ = false;
    listRetry_.reset();
    adaptersAwaitedUntil_.reset();
    signalError_.reset();
    adapter_.reset();
    devices_.clear();
    linked_.reset();
    connecting_ = false;
    linkMadeHere_ = false;
    discovering_ = false;
}

void BluezLowEnergyScanner::update() {
    if (availability() != BluetoothAvailability::on) return;
    const QString adapterPath = adapter_->path;

    // 1. Drop a link that is no longer wanted; only one we made is disconnected.
    if (linked_) {
        const auto found = devices_.find(*linked_);
        const bool same = found != devices_.end() && identifierOf(found->second) == linkedID_;
        if (!isActive_ || !same) {
            if (linkMadeHere_ && linkedIsConnected()) {
                disconnectRequested_ = true;
                QMetaObject::invokeMethod(bus_, [bus = bus_, path = *linked_] {
                    bus->call(path, bluez::deviceInterface, QStringLiteral("Disconnect"), {}, {});
                });
            }
            linked_.reset();
            connecting_ = false;
            linkMadeHere_ = false;
        }
    }
    // 2. Retrieve the followed device among those BlueZ knows.
    if (isActive_ && !linked_ && linkedID_) {
        for (const auto& [path, device] : devices_) {
            if (device.adapterPath == adapterPath && identifierOf(device) == linkedID_) {
                linked_ = path;
                break;
            }
        }
    }
    // 3. Connect when not connected, to a device the user paired only; a refused or lost link is
    //    asked for again after a growing delay. Any other device is followed by its advertisements.
    if (linked_ && !linkedIsConnected() && !connecting_ && !connectRetry_.waiting && mayConnect(devices_[*linked_])) {
        connecting_ = true;
        const QString path = *linked_;
        QMetaObject::invokeMethod(bus_, [this, bus = bus_, path] {
            bus->call(path, bluez::deviceInterface, QStringLiteral("Connect"), {},
                      [this, path](std::optional<std::pair<QString, QString>> error) {
                          connectFinished(path, error ? std::optional(error->second.isEmpty() ? error->first
                                                                                              : error->second)
                                                      : std::nullopt);
                      });
        });
    }
    // 4–5. Scan while all devices are wanted, or the followed device is not connected or its signal
    //      cannot be read over the link; a refused scan is asked for again after a growing delay.
    const bool wanted = isActive_ && (needsAllDevices_ || (linkedID_ && (!linkedIsConnected() || signalError_)));
    if (wanted && !discovering_ && !discoveryRetry_.waiting) {
        discovering_ = true;
        // LE only. Every advertisement's signal is wanted (a filter lifts BlueZ's 8 dB threshold),
        // but not its unchanged manufacturer and service data again each time.
        const QVariantMap filter{{QStringLiteral("Transport"), QStringLiteral("le")},
                                 {QStringLiteral("DuplicateData"), false}};
        QMetaObject::invokeMethod(bus_, [this, bus = bus_, adapterPath, filter] {
            bus->call(adapterPath, bluez::adapterInterface, QStringLiteral("SetDiscoveryFilter"), {filter}, {});
            bus->call(adapterPath, bluez::adapterInterface, QStringLiteral("StartDiscovery"), {},
                      [this](std::optional<std::pair<QString, QString>> error) { discoveryFinished(error); });
        });
    } else if (!wanted && discovering_) {
        discovering_ = false;
        QMetaObject::invokeMethod(bus_, [bus = bus_, adapterPath] {
            bus->call(adapterPath, bluez::adapterInterface, QStringLiteral("StopDiscovery"), {}, {});
        });
    }
    if (!wanted) {
        discoveryRetry_.reset();
        scanError_.reset();
    }
}

bool BluezLowEnergyScanner::mayConnect(const bluez::DeviceProperties& device) {
    return device.paired || device.bonded;
}

void BluezLowEnergyScanner::discoveryFinished(std::optional<std::pair<QString, QString>> error) {
    if (!error || error->first == QLatin1String("org.bluez.Error.InProgress")) {
        discoveryRetry_.reset();
        scanError_.reset();
        return;
    }
    const QString reason = error->second.isEmpty() ? error->first : error->second + " (" + error->first + ")";
    qCWarning(lcBluetooth, "Could not start scanning: %s", qPrintable(reason));
    scanError_ = reason.toStdString();
    discovering_ = false;
    retryLater(discoveryRetry_);
    if (failureOf(error->first) == BluetoothAvailability::denied) failure_ = BluetoothAvailability::denied;
}

void BluezLowEnergyScanner::connectFinished(const QString& path, std::optional<QString> error) {
    if (!linked_ || *linked_ != path) return;
    connecting_ = false;
    if (error) {
        qCInfo(lcBluetooth, "Could not connect to the followed device: %s", qPrintable(*error));
        retryLater(connectRetry_);
    } else {
        linkMadeHere_ = true;
        connectRetry_.reset();
        // BlueZ reports Connected separately; the reply alone already means the link is up.
        bluez::DeviceProperties& device = devices_[path];
        if (!device.connected) {
            device.connected = true;
            qCInfo(lcBluetooth, "Connected to the followed device; scanning rests");
        }
    }
    update();
}

void BluezLowEnergyScanner::record(const bluez::DeviceProperties& source, double rssi, bool fromAdvertisement) {
    if (!(rssi < 0)) return;
    const auto id = identifierOf(source);
    if (!id) return;
    auto [entry, added] = heard_.try_emplace(*id);
    BluetoothDevice& device = entry->second;
    if (added) {
        device.id = "le:" + id->toString();
        device.kind = BluetoothDevice::Kind::lowEnergy;
    }
    const double strongest = device.rssi.value_or(-std::numeric_limits<double>::infinity());
    if (source.name) device.name = source.name;
    if (fromAdvertisement) {
        if (const auto& data = source.manufacturerData; data && data->size() >= 2) {
            device.companyID = std::uint16_t((*data)[0] | ((*data)[1] << 8));
            if (*device.companyID == 0x004C && data->size() >= 3) device.appleType = (*data)[2];
        }
        if (auto beacon = Beacon::identity(source.manufacturerData, source.eddystoneData)) device.beacon = beacon;
        if (!source.serviceUUIDs.empty()) device.serviceUUIDs = source.serviceUUIDs;
    }
    device.isConnected = source.connected;
    device.rssi = std::max(strongest, rssi);
}

void BluezLowEnergyScanner::scheduleTick(std::uint64_t generation) {
    queue_.after(std::chrono::seconds(1), [this, generation] {
        if (generation != timerGeneration_) return;
        tick();
        scheduleTick(generation);
    });
}

void BluezLowEnergyScanner::handOver(SerialQueue::Task task, bool urgent) {
    std::lock_guard guard(handedLock_);
    handed_.push_back(std::move(task));
    if (urgent && !takeQueued_) {
        takeQueued_ = true;
        queue_.async([this] { takeHandedOver(); });
    } else if (!urgent && !takeQueued_ && !takeDelayed_) {
        takeDelayed_ = true;
        queue_.after(kBatchDelay, [this] { takeHandedOver(); });
    }
}

void BluezLowEnergyScanner::takeHandedOver() {
    std::vector<SerialQueue::Task> tasks;
    {
        std::lock_guard guard(handedLock_);
        tasks.swap(handed_);
        takeQueued_ = takeDelayed_ = false;
    }
    for (auto& task : tasks) task();
}

void BluezLowEnergyScanner::tick() {
    // Readings heard before the tick count in it.
    takeHandedOver();
    if ((!options_.connection.isConnected() || !signals_->connected()) && service_ != BluetoothService::noSystemBus) {
        qCWarning(lcBluetooth, "The system bus went away: Bluetooth is unavailable");
        busLost();
        service_ = BluetoothService::noSystemBus;
    }
    const double now = options_.uptime();
    if (probeSentAt_ && !notAnswering_ && now - *probeSentAt_ >= answerWithin) stoppedAnswering();
    const auto reported = report(now);
    BluetoothTick tick{now, reported.availability, {}};
    tick.service = reported.service;
    tick.serviceError = reported.serviceError;
    tick.scanError = scanError_;
    tick.signalError = signalError_;
    if (linked_ && linkedID_) {
        if (const auto found = devices_.find(*linked_); found != devices_.end() && (found->second.paired || found->second.bonded))
            tick.bondedLink = "le:" + linkedID_->toString();
    }
    tick.devices.reserve(heard_.size());
    for (auto& [id, device] : heard_) tick.devices.push_back(std::move(device));
    heard_.clear();
    ticks_.yield(std::move(tick));

    // A BlueZ that has stopped answering is noticed by the one call that is always on its way.
    // Its time is kept by a timer of its own, so silence is said when it is due, not on a later tick.
    if (!probeSentAt_ && options_.connection.isConnected() && service_ != BluetoothService::noSystemBus) {
        probeSentAt_ = now;
        const std::uint64_t probe = ++probes_;
        QMetaObject::invokeMethod(bus_, [bus = bus_] { bus->probe(); });
        runAfter(options_.answerLimit, answerWithin, [this, probe] { probeOverdue(probe); });
    }

    // The followed device's signal while connected, for the next tick. Where it cannot be read (a
    // process without the kernel's Bluetooth sockets), the device is listened for among the
    // advertisements instead.
    if (linked_ && linkedIsConnected() && adapter_ && !notAnswering_) {
        const bluez::DeviceProperties& device = devices_[*linked_];
        const HciLinks::Reading reading = links_->readRssi(adapter_->address, device.address, HciLinks::Link::lowEnergy);
        if (reading.rssi) {
            record(device, *reading.rssi, false);
            if (signalError_) {
                qCInfo(lcBluetooth, "The connection's signal can be read again");
                signalError_.reset();
                update();
            }
        } else if (signalError_ != reading.failure) {
            if (!signalError_)
                qCWarning(lcBluetooth, "Could not read the connection's signal: %s; listening for its advertisements",
                          reading.failure.c_str());
            signalError_ = reading.failure;
            update();
        }
    } else if (signalError_) {
        signalError_.reset();
        update();
    }
}

}  // namespace corvane

#include "BluezLowEnergyScanner.moc"
