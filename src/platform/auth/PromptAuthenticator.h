#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ports/OwnerAuthenticator.h"
#include "app/ports/Scheduler.h"

namespace corvane {

class OwnerPrompt;
class PamPasswordCheck;
class PasswordThrottle;

// Owner checks through our prompt, one at a time in the order asked.
class PromptAuthenticator : public QObject, public OwnerAuthenticator {
    Q_OBJECT
public:
    struct Options {
        std::string pamService;  // empty: "corvane" when installed, else "login"
        std::string user;        // empty: the account this process runs as
        std::optional<QDBusConnection> fingerprintBus = QDBusConnection::systemBus();  // none: password only
        std::function<void(bool)> suspendHotKeys;  // true while a prompt is open
        Scheduler* scheduler = nullptr;            // the clock of the wait between tries; none: Qt's
    };

    explicit PromptAuthenticator(Options options, QObject* parent = nullptr);
    ~PromptAuthenticator() override;

    void authenticate(const std::string& reason, Completion completion) override;
    void withdraw(const std::string& reason) override;

    OwnerPrompt* currentPrompt() const { return current_; }

signals:
    // The prompt now on screen, or null once none is left.
    void promptChanged(QWidget* prompt);
    // The prompt on screen is about to go; it still holds the keyboard.
    void promptClosing(QWidget* prompt);

private:
    void showNext();

    struct Request {
        std::string reason;
        Completion completion;
    };

    Options options_;
    std::shared_ptr<const PamPasswordCheck> pam_;
    std::unique_ptr<Scheduler> ownScheduler_;
    std::shared_ptr<PasswordThrottle> throttle_;
    std::deque<Request> queue_;
    QPointer<OwnerPrompt> current_;
    std::string currentReason_;
    bool suspended_ = false;
};

}  // namespace corvane
