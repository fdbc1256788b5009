/*
 * Turns one lock request into a chain of blocking D-Bus calls: logind on the system bus comes
 * first, then two screen saver services on the session bus. The first service to send a normal
 * reply ends the search. That reply means the request was accepted, not that the screen is locked
 * already.
 */
#include "platform/dbus/SessionLocker.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QLoggingCategory>

namespace corvane {
namespace {

Q_LOGGING_CATEGORY(lcLocker, "com.tamsivorell.Corvane.Locker", QtInfoMsg)

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
// Limits each call, not the whole request: two session lookups, LockSession and two Lock calls can
// follow one another, so a caller may wait close to 15 seconds.
constexpr int kCallTimeoutMs = 3000;

QDBusMessage call(QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& arguments = {}) {
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, kCallTimeoutMs);
}

// Timeouts and absent services come back as error messages, so the type alone tells success. A
// normal reply may still carry no arguments, which callers that read a value check themselves.
bool answered(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ReplyMessage; }

// Our session's id as logind names it, or empty.
QString ourSession(QDBusConnection& system, QString id) {
    if (id.isEmpty()) id = qEnvironmentVariable("XDG_SESSION_ID");
    if (!id.isEmpty()) return id;
    // GetSessionByPID takes an unsigned 32-bit number; a plain int would be sent under another
    // D-Bus type.
    const QDBusMessage path = call(system, kLogin1, kManagerPath, kManager, QStringLiteral("GetSessionByPID"),
                                   {static_cast<uint>(getpid())});
    if (!answered(path) || path.arguments().isEmpty()) return {};
    const QDBusMessage reply = call(system, kLogin1, qvariant_cast<QDBusObjectPath>(path.arguments().first()).path(),
                                    QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Id")});
    if (!answered(reply) || reply.arguments().isEmpty()) return {};
    // Properties.Get wraps the value in a D-Bus variant, hence the second unwrapping.
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toString();
}

}  // namespace

bool lockSession(QDBusConnection systemBus, QDBusConnection sessionBus, QString sessionId) {
    if (systemBus.isConnected()) {
        const QString id = ourSession(systemBus, sessionId);
        if (!id.isEmpty()) {
            const QDBusMessage reply = call(systemBus, kLogin1, kManagerPath, kManager, QStringLiteral("LockSession"), {id});
            if (answered(reply)) return true;
            qCWarning(lcLocker) << "logind did not lock the session:" << reply.errorMessage();
        }
    }
    if (sessionBus.isConnected()) {
        for (const auto& [service, path] : {std::pair{QStringLiteral("org.freedesktop.ScreenSaver"),
                                                      QStringLiteral("/org/freedesktop/ScreenSaver")},
                                            std::pair{QStringLiteral("org.gnome.ScreenSaver"),
                                                      QStringLiteral("/org/gnome/ScreenSaver")}}) {
            // Both services name their interface after themselves, so the service is passed twice.
            if (answered(call(sessionBus, service, path, service, QStringLiteral("Lock")))) return true;
        }
    }
    qCWarning(lcLocker) << "No locker took the request to lock the session";
    return false;
}

}  // namespace corvane
