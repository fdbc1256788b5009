#include "platform/dbus/LinuxSystemEvents.h"

#include <xcb/dpms.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <unistd.h>

#include <cstdlib>

#include "platform/x11/X11Connection.h"
#include "support/Logging.h"

namespace corvane {
namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kGnomeScreenSaver = QStringLiteral("org.gnome.ScreenSaver");
const QString kGnomeScreenSaverPath = QStringLiteral("/org/gnome/ScreenSaver");
constexpr int kCallTimeoutMs = 3000;

}  // namespace

LinuxSystemEvents::LinuxSystemEvents(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    QDBusConnection& system = options_.systemBus;
    if (!system.connect(kLogin1, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this,
                        SLOT(onPrepareForSleep(bool,QDBusMessage)))) {
        qCWarning(lcApp) << "Cannot watch for system sleep:" << system.lastError().message();
    }
    lockRequestTimer_.setSingleShot(true);
    lockRequestTimer_.setInterval(options_.lockRequestMilliseconds);
    connect(&lockRequestTimer_, &QTimer::timeout, this, [this] {
        lockRequested_ = false;
        updateLocking();
    });
    resolveSession(options_.sessionId);

    // Screen savers announce themselves under either name; both mean the screen is locked or blanked.
    options_.sessionBus.connect(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("ActiveChanged"), this,
                                SLOT(onScreenSaverActiveChanged(bool,QDBusMessage)));
    options_.sessionBus.connect(kGnomeScreenSaver, kGnomeScreenSaverPath, kGnomeScreenSaver,
                                QStringLiteral("ActiveChanged"), this, SLOT(onGnomeScreenSaverActiveChanged(bool,QDBusMessage)));

    lockerLook_.setInterval(options_.lockerLookMilliseconds);
    connect(&lockerLook_, &QTimer::timeout, this, [this] { lookForLocker(false); });
    lockerDeadline_.setSingleShot(true);
    lockerDeadline_.setInterval(options_.lockerWaitMilliseconds);
    connect(&lockerDeadline_, &QTimer::timeout, this, [this] { lookForLocker(true); });
    lockerWatch_.setInterval(options_.lockerLookMilliseconds);
    connect(&lockerWatch_, &QTimer::timeout, this, &LinuxSystemEvents::watchLocker);
    if (!options_.keyboardTaken) options_.keyboardTaken = [this] { return keyboardTakenOnX(); };

    x11_ = std::make_unique<X11Connection>(options_.display);
    if (!options_.displaysAsleep) {
        const xcb_query_extension_reply_t* ext =
            x11_->isValid() ? xcb_get_extension_data(x11_->get(), &xcb_dpms_id) : nullptr;
        if (ext && ext->present) {
            options_.displaysAsleep = [this] { return readDpms(); };
        } else {
            qCInfo(lcApp) << "The X server has no DPMS: display sleep is not seen";
        }
    }
    if (options_.displaysAsleep) {
        checkDisplayPower();  // the starting state, so only changes are reported
        if (options_.displayPollMilliseconds > 0) {
            connect(&dpmsTimer_, &QTimer::timeout, this, &LinuxSystemEvents::checkDisplayPower);
            dpmsTimer_.start(options_.displayPollMilliseconds);
        }
    }
}

// A keyboard offered to a locker is not left offered by a watcher that is gone.
LinuxSystemEvents::~LinuxSystemEvents() {
    lockerWatch_.stop();
    endAwaiting();
}

void LinuxSystemEvents::resolveSession(const QString& sessionId) {
    QDBusConnection& system = options_.systemBus;
    QString id = sessionId;
    if (id.isEmpty()) id = qEnvironmentVariable("XDG_SESSION_ID");
    QDBusMessage call;
    if (!id.isEmpty()) {
        call = QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManager, QStringLiteral("GetSession"));
        call << id;
    } else {
        call = QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
        call << static_cast<uint>(getpid());
    }
    const QDBusMessage reply = system.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCInfo(lcApp) << "No login session found; screen locks are seen only through a screen saver";
        return;
    }
    sessionPath_ = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
    system.connect(kLogin1, sessionPath_, kProperties, QStringLiteral("PropertiesChanged"), this,
                   SLOT(onSessionPropertiesChanged(QString,QVariantMap,QStringList,QDBusMessage)));
    system.connect(kLogin1, sessionPath_, kSession, QStringLiteral("Lock"), this, SLOT(onLockRequested(QDBusMessage)));
    system.connect(kLogin1, sessionPath_, kSession, QStringLiteral("Unlock"), this, SLOT(onUnlockRequested(QDBusMessage)));
    readLockedHint(true);
}

void LinuxSystemEvents::readLockedHint(bool baseline) {
    auto call = QDBusMessage::createMethodCall(kLogin1, sessionPath_, kProperties, QStringLiteral("Get"));
    call << kSession << QStringLiteral("LockedHint");
    auto* watcher = new QDBusPendingCallWatcher(options_.systemBus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, baseline](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (!reply.isValid()) return;
        lockedHint_ = reply.value().variant().toBool();
        // A session already locked at start is where we begin, not a change to report.
        if (baseline) locked_ = lockedHint_ || screenSaverActive_;
        updateLocked();
        updateLocking();
    });
}

// Whether `message` comes from the current owner of `service`: the bus sets the sender, so no other
// connection can pass for it.
bool LinuxSystemEvents::sentBy(const QDBusMessage& message, const QDBusConnection& bus, const QString& service) {
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(service);
    if (!owner.isValid() || owner.value() != message.service()) {
        qCWarning(lcApp) << "Ignored" << message.member() << "from" << message.service() << "which does not own"
                         << service;
        return false;
    }
    return true;
}

void LinuxSystemEvents::onPrepareForSleep(bool start, const QDBusMessage& message) {
    if (!sentBy(message, options_.systemBus, kLogin1)) return;
    sleeping_ = start;
    updateLocking();
    deliver(start ? SystemEvent::willSleep : SystemEvent::didWake);
}

void LinuxSystemEvents::onLockRequested(const QDBusMessage& message) {
    if (!sentBy(message, options_.systemBus, kLogin1)) return;
    lockRequested_ = true;
    lockRequestTimer_.start();
    updateLocking();
}

void LinuxSystemEvents::onUnlockRequested(const QDBusMessage& message) {
    if (!sentBy(message, options_.systemBus, kLogin1)) return;
    lockRequested_ = false;
    lockRequestTimer_.stop();
    updateLocking();
}

// A lock request ends when the lock it asked for ends (or never comes).
void LinuxSystemEvents::updateLocking() {
    if (locked_) {
        lockRequested_ = false;
        lockRequestTimer_.stop();
    }
    const bool locking = sleeping_ || lockRequested_ || locked_;
    if (locking == locking_) return;
    locking_ = locking;
    emit sessionLockingChanged(locking);
}

void LinuxSystemEvents::onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                   const QStringList& invalidated, const QDBusMessage& message) {
    if (interface != kSession || !sentBy(message, options_.systemBus, kLogin1)) return;
    // The value is read back from logind rather than taken from the signal.
    if (changed.contains(QStringLiteral("LockedHint")) || invalidated.contains(QStringLiteral("LockedHint"))) {
        readLockedHint(false);
    }
}

void LinuxSystemEvents::onScreenSaverActiveChanged(bool, const QDBusMessage& message) {
    if (sentBy(message, options_.sessionBus, kScreenSaver)) {
        readScreenSaver(kScreenSaver, kScreenSaverPath, message.service());
    }
}

void LinuxSystemEvents::onGnomeScreenSaverActiveChanged(bool, const QDBusMessage& message) {
    if (sentBy(message, options_.sessionBus, kGnomeScreenSaver)) {
        readScreenSaver(kGnomeScreenSaver, kGnomeScreenSaverPath, message.service());
    }
}

// Asks the screen saver whether it is active; only its answer counts, and an active one only once
// its locker has the keyboard.
void LinuxSystemEvents::readScreenSaver(const QString& service, const QString& path, const QString& owner) {
    const auto call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetActive"));
    auto* watcher = new QDBusPendingCallWatcher(options_.sessionBus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, service, owner](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<bool> reply = *w;
        if (!reply.isValid()) return;
        if (!reply.value()) {
            if (awaitedOwner_ == owner) endAwaiting();
            endScreenSaverLock();
            return;
        }
        if (screenSaverActive_ || isAwaitingLocker() || untrueOwners_.contains(owner)) return;
        awaitLocker(service, owner);
    });
}

// Lets go of the keyboard (the panels stay) and looks for a client that takes it.
void LinuxSystemEvents::awaitLocker(const QString& service, const QString& owner) {
    awaitedService_ = service;
    awaitedOwner_ = owner;
    emit lockerAwaited(true);
    lockerLook_.start();
    lockerDeadline_.start();
}

void LinuxSystemEvents::lookForLocker(bool last) {
    if (!isAwaitingLocker()) return;
    const std::optional<bool> taken = options_.keyboardTaken();
    // Where it cannot be told, the screen saver is believed.
    if (!taken || *taken) {
        lockService_ = awaitedService_;
        lockOwner_ = awaitedOwner_;
        keyboardFreeLooks_ = 0;
        lockerWatch_.start();
        screenSaverActive_ = true;
        updateLocked();  // steps aside before the keyboard's offer ends
        endAwaiting();
        return;
    }
    if (!last) return;
    qCWarning(lcApp).noquote() << "Ignored the screen lock" << awaitedService_ << "reported: no screen locker took the keyboard";
    untrueOwners_.insert(awaitedOwner_);
    endAwaiting();
}

void LinuxSystemEvents::endAwaiting() {
    if (!isAwaitingLocker()) return;
    lockerLook_.stop();
    lockerDeadline_.stop();
    awaitedService_.clear();
    awaitedOwner_.clear();
    emit lockerAwaited(false);
}

// A locker holds the keyboard for as long as the screen is locked. Another client's grab may pass
// for one while the keyboard is offered (a window manager's Alt+Tab), and ends soon after: the
// keyboard found free twice in a row ends the lock at once. logind's lock is believed as it stands.
void LinuxSystemEvents::watchLocker() {
    if (!screenSaverActive_) {
        lockerWatch_.stop();
        return;
    }
    const std::optional<bool> taken = lockedHint_ ? std::nullopt : options_.keyboardTaken();
    if (!taken || *taken) {
        keyboardFreeLooks_ = 0;
        return;
    }
    if (++keyboardFreeLooks_ < 2) return;
    const QString service = lockService_;
    const QString owner = lockOwner_;
    untrueOwners_.insert(owner);  // until it says the lock ended; it may not answer at all
    endScreenSaverLock();
    confirmLockerGone(service, owner);
}

// A real locker lets go as its screen saver ends the lock, maybe before it says so: then its word
// still counts.
void LinuxSystemEvents::confirmLockerGone(const QString& service, const QString& owner) {
    const QString path = service == kScreenSaver ? kScreenSaverPath : kGnomeScreenSaverPath;
    const auto call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetActive"));
    auto* watcher = new QDBusPendingCallWatcher(options_.sessionBus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, service, owner](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<bool> reply = *w;
        if (reply.isValid() && !reply.value()) {
            untrueOwners_.remove(owner);
            return;
        }
        qCWarning(lcApp).noquote() << "Ended the screen lock" << service
                                   << "reported: no screen locker holds the keyboard any more";
    });
}

void LinuxSystemEvents::endScreenSaverLock() {
    lockerWatch_.stop();
    keyboardFreeLooks_ = 0;
    lockService_.clear();
    lockOwner_.clear();
    screenSaverActive_ = false;
    updateLocked();
}

// Our own grab of the keyboard, let go at once: refused as already grabbed when another client
// holds it.
std::optional<bool> LinuxSystemEvents::keyboardTakenOnX() const {
    if (!x11_ || !x11_->isValid()) return std::nullopt;
    xcb_connection_t* c = x11_->get();
    auto* reply = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, x11_->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    if (!reply) return std::nullopt;
    const std::uint8_t status = reply->status;
    std::free(reply);
    if (status == XCB_GRAB_STATUS_SUCCESS) {
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return false;
    }
    if (status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN) return true;
    return std::nullopt;
}

// Either source may report the lock; the receiver hears one lock and one unlock per cycle.
void LinuxSystemEvents::updateLocked() {
    const bool locked = lockedHint_ || screenSaverActive_;
    if (locked == locked_) return;
    locked_ = locked;
    updateLocking();
    deliver(locked ? SystemEvent::screenIsLocked : SystemEvent::screenIsUnlocked);
}

std::optional<bool> LinuxSystemEvents::readDpms() const {
    xcb_connection_t* c = x11_->get();
    auto* info = xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr);
    if (!info) return std::nullopt;
    const bool asleep = info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
    std::free(info);
    return asleep;
}

void LinuxSystemEvents::checkDisplayPower() {
    if (!options_.displaysAsleep) return;
    const std::optional<bool> state = options_.displaysAsleep();
    if (!state) return;
    const bool asleep = *state;
    const bool known = displaysAsleep_.has_value();
    if (known && *displaysAsleep_ == asleep) return;
    displaysAsleep_ = asleep;
    if (known) deliver(asleep ? SystemEvent::screensDidSleep : SystemEvent::screensDidWake);
}

void LinuxSystemEvents::deliver(SystemEvent event) {
    if (handler_) handler_(event);
}

}  // namespace corvane
