#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "bluetooth/bluez/BluezDevice.h"

struct DBusConnection;
struct DBusMessage;

namespace corvane::bluez {

// BlueZ's signals (objects added and removed, properties changed) over a D-Bus connection of their
// own, read by a thread of their own in batches and parsed straight from the message: in a crowd
// they come by the thousand a second, and going through QtDBus costs a thread hop and a variant
// map each.
class Signals {
public:
    struct Handlers {
        // `urgent`: anything but an advertisement, which may wait for the next batch.
        std::function<void(const QString& path, DeviceUpdate update, QStringList invalidated, bool urgent)> device;
        std::function<void(const QString& path, QVariantMap changed)> adapter;
        std::function<void(const QString& path)> removed;
    };

    // Listens on the bus at `address`, or on the system bus when none is given.
    Signals(std::optional<std::string> address, Handlers handlers);
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // Whether the connection is up; once lost it stays lost.
    bool connected() const;
    // Returns once every signal that reached the connection before the call has been handed to
    // the handlers. For tests.
    void flush();

private:
    void run();
    void wake();
    void handle(DBusMessage* message);

    Handlers handlers_;
    DBusConnection* connection_ = nullptr;
    int wakeFd_ = -1;

    mutable std::mutex lock_;
    std::condition_variable flushed_;
    bool stopping_ = false;
    bool connected_ = false;
    std::uint64_t flushesAsked_ = 0;
    std::uint64_t flushesSent_ = 0;
    std::uint64_t flushesDone_ = 0;
    // Listener thread only.
    std::optional<std::uint32_t> flushSerial_;

    std::thread thread_;
};

}  // namespace corvane::bluez
