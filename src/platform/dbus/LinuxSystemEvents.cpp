#include "platform/dbus/LinuxSystemEvents.h"

#include <xcb/dpms.h>

#include <QDBusMessage>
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
constexpr int kCallTimeoutMs = 3000;

}  // namespace

LinuxSystemEvents::LinuxSystemEvents(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    QDBusConnection& system = options_.systemBus;
    if (!system.connect(kLogin1, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this,
                        SLOT(onPrepareForSleep(bool)))) {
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
    for (const auto& name : {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")}) {
        options_.sessionBus.connect(QString(), QString(), name, QStringLiteral("ActiveChanged"), this,
                                    SLOT(onScreenSaverActiveChanged(bool)));
    }

    if (!options_.displaysAsleep) {
        x11_ = std::make_unique<X11Connection>(options_.display);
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

LinuxSystemEvents::~LinuxSystemEvents() = default;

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
                   SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
    system.connect(kLogin1, sessionPath_, kSession, QStringLiteral("Lock"), this, SLOT(onLockRequested()));
    system.connect(kLogin1, sessionPath_, kSession, QStringLiteral("Unlock"), this, SLOT(onUnlockRequested()));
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

void LinuxSystemEvents::onPrepareForSleep(bool start) {
    sleeping_ = start;
    updateLocking();
    deliver(start ? SystemEvent::willSleep : SystemEvent::didWake);
}

void LinuxSystemEvents::onLockRequested() {
    lockRequested_ = true;
    lockRequestTimer_.start();
    updateLocking();
}

void LinuxSystemEvents::onUnlockRequested() {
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
                                                   const QStringList& invalidated) {
    if (interface != kSession) return;
    if (auto it = changed.find(QStringLiteral("LockedHint")); it != changed.end()) {
        setLockedHint(it->toBool());
    } else if (invalidated.contains(QStringLiteral("LockedHint"))) {
        readLockedHint(false);
    }
}

void LinuxSystemEvents::onScreenSaverActiveChanged(bool active) {
    screenSaverActive_ = active;
    updateLocked();
}

void LinuxSystemEvents::setLockedHint(bool locked) {
    lockedHint_ = locked;
    updateLocked();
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
