/*
 * Runs a fingerprint check as a chain of asynchronous D-Bus calls, each sent from the reply to the
 * one before: find the reader, list the user's fingers, claim, start verifying. Scan results then
 * arrive through the VerifyStatus signal. The flag active_ says a check is running, and replies
 * that find it false are dropped; claimed_ says the reader has to be given back when the check
 * ends.
 */
#include "platform/fprint/FprintVerifier.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include "support/Logging.h"

namespace corvane {
namespace {

const QString kService = QStringLiteral("net.reactivated.Fprint");
const QString kManagerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kManager = QStringLiteral("net.reactivated.Fprint.Manager");
const QString kDevice = QStringLiteral("net.reactivated.Fprint.Device");
constexpr int kTimeoutMs = 5000;

}  // namespace

FprintVerifier::FprintVerifier(QDBusConnection systemBus, QString user, QObject* parent)
    : QObject(parent), bus_(std::move(systemBus)), user_(std::move(user)) {}

FprintVerifier::~FprintVerifier() { stop(); }

// Needs device_ to be set already. Error replies reach onReply too, so each callback has to look
// at the message type itself.
template <class F>
void FprintVerifier::callDevice(const QString& method, const QVariantList& args, F&& onReply) {
    auto call = QDBusMessage::createMethodCall(kService, device_, kDevice, method);
    call.setArguments(args);
    // Being a child of this object, the watcher goes with it, and no callback runs on a destroyed
    // verifier.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, onReply = std::forward<F>(onReply)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (!active_) return;
                onReply(QDBusMessage(w->reply()));
            });
}

void FprintVerifier::start() {
    if (active_) return;
    active_ = true;
    attempts_ = 0;
    auto call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetDefaultDevice"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (!active_) return;
        QDBusPendingReply<QDBusObjectPath> device = *w;
        if (!device.isValid()) return fail();  // no fprintd, or no reader
        device_ = device.value().path();
        callDevice(QStringLiteral("ListEnrolledFingers"), {user_}, [this](const QDBusMessage& reply) {
            // A user without enrolled fingers ends here, before the reader is claimed.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
                reply.arguments().first().toStringList().isEmpty()) {
                return fail();
            }
            callDevice(QStringLiteral("Claim"), {user_}, [this](const QDBusMessage& reply) {
                if (reply.type() != QDBusMessage::ReplyMessage) return fail();
                // Set before anything else can fail, so that fail() and stop() give the reader
                // back from here on.
                claimed_ = true;
                // Connected ahead of VerifyStart, so that a result sent right after the start is
                // not missed.
                bus_.connect(kService, device_, kDevice, QStringLiteral("VerifyStatus"), this,
                             SLOT(onVerifyStatus(QString, bool)));
                callDevice(QStringLiteral("VerifyStart"), {QStringLiteral("any")}, [this](const QDBusMessage& reply) {
                    if (reply.type() != QDBusMessage::ReplyMessage) return fail();
                    emit verifying();
                });
            });
        });
    });
}

void FprintVerifier::onVerifyStatus(const QString& result, bool done) {
    if (!active_ || !claimed_) return;
    if (result == QLatin1String("verify-match")) {
        // Releasing first leaves both flags cleared, so a handler of matched() may call start()
        // again.
        release();
        emit matched();
        return;
    }
    if (!done) return;  // asks for another scan; the reader keeps waiting
    // With kMaxAttempts at 3, the first and second mismatch count to 1 and 2 and scan again; the
    // third makes 3 < 3 false and falls through to fail(). Other final results end the check
    // without counting.
    if (result == QLatin1String("verify-no-match") && ++attempts_ < kMaxAttempts) {
        emit failedAttempt();
        // A finished verification must be stopped before the next one starts.
        callDevice(QStringLiteral("VerifyStop"), {}, [this](const QDBusMessage&) {
            callDevice(QStringLiteral("VerifyStart"), {QStringLiteral("any")}, [this](const QDBusMessage& reply) {
                if (reply.type() != QDBusMessage::ReplyMessage) fail();
            });
        });
        return;
    }
    fail();
}

// The guard keeps unavailable() from following a match, a stop or an earlier failure.
void FprintVerifier::fail() {
    if (!active_) return;
    release();
    emit unavailable();
}

// Clears active_ even when nothing was claimed, which is how a check still looking for its reader
// is cancelled. VerifyStop goes out before Release, since the claim is needed to stop a
// verification.
void FprintVerifier::release() {
    active_ = false;
    if (!claimed_) return;
    claimed_ = false;
    bus_.disconnect(kService, device_, kDevice, QStringLiteral("VerifyStatus"), this,
                    SLOT(onVerifyStatus(QString, bool)));
    // Fire and forget: the reader must be freed even when we are going away.
    auto stop = QDBusMessage::createMethodCall(kService, device_, kDevice, QStringLiteral("VerifyStop"));
    bus_.send(stop);
    auto releaseCall = QDBusMessage::createMethodCall(kService, device_, kDevice, QStringLiteral("Release"));
    bus_.send(releaseCall);
}

void FprintVerifier::stop() {
    if (!active_) return;
    release();
}

}  // namespace corvane
