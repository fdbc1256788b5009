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

namespace corvane {

class OwnerPrompt;
class PamPasswordCheck;

// Owner checks through our prompt, one at a time in the order asked.
class PromptAuthenticator : public QObject, public OwnerAuthenticator {
    Q_OBJECT
public:
    struct Options {
        std::string pamService;  // empty: "corvane" when installed, else "login"
        std::string user;        // empty: the account this process runs as
        std::optional<QDBusConnection> fingerprintBus = QDBusConnection::systemBus();  // none: password only
        std::function<void(bool)> suspendHotKeys;  // true while a prompt is open
    };

    explicit PromptAuthenticator(Options options, QObject* parent = nullptr);
    ~PromptAuthenticator() override;

    void authenticate(const std::string& reason, Completion completion) override;
    void withdraw(const std::string& reason) override;

    OwnerPrompt* currentPrompt() const { return current_; }

signals:
    // The prompt now on screen, or null once none is left.
    void promptChanged(QWidget* prompt);

private:
    void showNext();

    struct Request {
        std::string reason;
        Completion completion;
    };

    Options options_;
    std::shared_ptr<const PamPasswordCheck> pam_;
    std::deque<Request> queue_;
    QPointer<OwnerPrompt> current_;
    std::string currentReason_;
    bool suspended_ = false;
};

}  // namespace corvane
