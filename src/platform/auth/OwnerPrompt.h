#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

#include "app/ports/Scheduler.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

class FprintVerifier;
class PamPasswordCheck;
class PasswordThrottle;

// Our own owner check: names Corvane and what it is trying to do, takes the account password
// (checked by PAM off the main thread) or a finger on the reader, whichever succeeds first.
class OwnerPrompt : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxPasswordAttempts = 3;

    // `fingerprint` may be null; the prompt takes ownership of it.
    OwnerPrompt(const QString& reason, std::shared_ptr<const PamPasswordCheck> pam, std::string user,
                FprintVerifier* fingerprint, QWidget* parent = nullptr);
    ~OwnerPrompt() override;

    // Wrong answers count in `throttle`, shared by every prompt, and make the next try wait on
    // `scheduler`'s clock. Set before open(); without it tries are never slowed.
    void setThrottle(std::shared_ptr<PasswordThrottle> throttle, Scheduler& scheduler);

    // Shows the prompt above everything, with the keyboard focus in the password field.
    void open();
    // Closes the prompt unanswered, as Cancel does.
    void cancel() { finish(false); }

    QString message() const;
    QString hint() const;
    QString status() const;

signals:
    // Just before the prompt goes off screen, while it still holds the keyboard.
    void closing();
    // Exactly once: true when the owner proved who they are; false when cancelled or failed.
    void finished(bool authenticated);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void submit();
    void passwordChecked(bool ok);
    void finish(bool authenticated);
    void setHint(bool fingerprint);
    // Holds the password field closed while the throttle says to wait, counting down.
    void waitForNextTry();

    std::shared_ptr<const PamPasswordCheck> pam_;
    std::string user_;
    QPointer<FprintVerifier> fingerprint_;
    QLabel* message_;
    QLabel* hint_;
    QLabel* status_;
    QLineEdit* password_;
    QPushButton* ok_;
    QPushButton* cancel_;
    std::shared_ptr<PasswordThrottle> throttle_;
    Scheduler* scheduler_ = nullptr;
    Scheduler::Handle tick_;
    int failures_ = 0;
    bool waiting_ = false;
    bool checking_ = false;
    bool done_ = false;
};

}  // namespace corvane
