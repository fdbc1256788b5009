#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ports/SystemEvents.h"

namespace corvane {

class X11Connection;

// Sleep and wake from logind, screen lock from the session's LockedHint and the screen saver's
// ActiveChanged, display sleep from the X server's DPMS state. Any program on a bus may send any
// signal: a signal counts only from the current owner of the service's name, and a lock state is
// read back from the service before it is believed.
class LinuxSystemEvents : public QObject, public SystemEvents {
    Q_OBJECT
public:
    struct Options {
        QDBusConnection systemBus = QDBusConnection::systemBus();
        QDBusConnection sessionBus = QDBusConnection::sessionBus();
        QString sessionId;            // empty: $XDG_SESSION_ID, else the caller's session
        std::string display;          // empty: $DISPLAY
        int displayPollMilliseconds = 2000;  // 0: only checkDisplayPower() looks
        // Whether the displays are powered down; none when unknown. Empty: the X server's DPMS state.
        std::function<std::optional<bool>()> displaysAsleep;
        // How long a lock request counts without the session becoming locked (no locker running).
        int lockRequestMilliseconds = 10000;
    };

    explicit LinuxSystemEvents(Options options, QObject* parent = nullptr);
    ~LinuxSystemEvents() override;

    void observe(Handler handler) override { handler_ = std::move(handler); }

    // Reads the DPMS state and reports a change; X has no event for it, so it is polled.
    void checkDisplayPower();

    QString sessionPath() const { return sessionPath_; }

    // True while logind asks our session to lock, while it is locked and while the system prepares
    // for sleep: the desktop's own locker then needs the keyboard and pointer.
    bool isSessionLocking() const { return locking_; }

signals:
    void sessionLockingChanged(bool locking);

private slots:
    void onPrepareForSleep(bool start, const QDBusMessage& message);
    void onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated,
                                    const QDBusMessage& message);
    void onScreenSaverActiveChanged(bool active, const QDBusMessage& message);
    void onGnomeScreenSaverActiveChanged(bool active, const QDBusMessage& message);
    void onLockRequested(const QDBusMessage& message);
    void onUnlockRequested(const QDBusMessage& message);

private:
    static bool sentBy(const QDBusMessage& message, const QDBusConnection& bus, const QString& service);
    void readScreenSaver(const QString& service, const QString& path);
    void resolveSession(const QString& sessionId);
    void readLockedHint(bool baseline);
    void updateLocked();
    void deliver(SystemEvent event);
    void updateLocking();
    std::optional<bool> readDpms() const;

    Options options_;
    Handler handler_;
    QString sessionPath_;
    bool lockedHint_ = false;
    bool screenSaverActive_ = false;
    bool locked_ = false;
    bool sleeping_ = false;
    bool lockRequested_ = false;
    bool locking_ = false;
    QTimer lockRequestTimer_;
    std::optional<bool> displaysAsleep_;
    std::unique_ptr<X11Connection> x11_;
    QTimer dpmsTimer_;
};

}  // namespace corvane
