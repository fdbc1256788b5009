#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QSet>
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
// read back from the service before it is believed. Any program may also own a screen saver's name
// nobody holds: its lock counts only once a locker really holds the keyboard.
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
        // How long a screen saver's lock waits for a locker to take the keyboard, and how often it
        // looks meanwhile and while the lock lasts.
        int lockerWaitMilliseconds = 2000;
        int lockerLookMilliseconds = 100;
        // Whether another client holds the keyboard; none when that cannot be told. Empty: a grab of
        // our own on the X server answers.
        std::function<std::optional<bool>()> keyboardTaken;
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

    // True while a screen saver's lock waits for its locker to take the keyboard.
    bool isAwaitingLocker() const { return !awaitedOwner_.isEmpty(); }

signals:
    void sessionLockingChanged(bool locking);
    // While awaited, the keyboard is left free for the locker to take; nothing else steps aside.
    void lockerAwaited(bool awaited);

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
    void readScreenSaver(const QString& service, const QString& path, const QString& owner);
    void awaitLocker(const QString& service, const QString& owner);
    void lookForLocker(bool last);
    void endAwaiting();
    void watchLocker();
    void confirmLockerGone(const QString& service, const QString& owner);
    void endScreenSaverLock();
    std::optional<bool> keyboardTakenOnX() const;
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
    QString awaitedService_;
    QString awaitedOwner_;
    QSet<QString> untrueOwners_;  // owners whose lock no locker followed
    QTimer lockerLook_;
    QTimer lockerDeadline_;
    // The screen saver whose lock is believed, on the strength of its locker's hold on the keyboard.
    QString lockService_;
    QString lockOwner_;
    QTimer lockerWatch_;
    int keyboardFreeLooks_ = 0;
    std::optional<bool> displaysAsleep_;
    std::unique_ptr<X11Connection> x11_;
    QTimer dpmsTimer_;
};

}  // namespace corvane
