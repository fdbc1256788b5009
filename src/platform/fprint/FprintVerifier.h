#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace corvane {

// One fingerprint check through fprintd, for a user with enrolled fingers. Emits exactly one of
// matched() or unavailable() unless stopped first; failedAttempt() after each finger that did
// not match while tries remain.
class FprintVerifier : public QObject {
    Q_OBJECT
public:
    FprintVerifier(QDBusConnection systemBus, QString user, QObject* parent = nullptr);
    ~FprintVerifier() override;

    // Finds the reader, checks for enrolled fingers, claims the reader and starts verifying.
    void start();
    // Ends verification and releases the reader; no signal follows.
    void stop();

    static constexpr int kMaxAttempts = 3;

signals:
    void verifying();  // the reader waits for a finger
    void failedAttempt();
    void matched();
    void unavailable();

private slots:
    void onVerifyStatus(const QString& result, bool done);

private:
    template <class F>
    void callDevice(const QString& method, const QVariantList& args, F&& onReply);
    void fail();
    void release();

    QDBusConnection bus_;
    QString user_;
    QString device_;
    bool claimed_ = false;
    bool active_ = false;
    int attempts_ = 0;
};

}  // namespace corvane
