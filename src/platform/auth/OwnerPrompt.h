#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

class FprintVerifier;
class PamPasswordCheck;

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

    // Shows the prompt above everything, with the keyboard focus in the password field.
    void open();
    // Closes the prompt unanswered, as Cancel does.
    void cancel() { finish(false); }

    QString message() const;
    QString hint() const;
    QString status() const;

signals:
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

    std::shared_ptr<const PamPasswordCheck> pam_;
    std::string user_;
    QPointer<FprintVerifier> fingerprint_;
    QLabel* message_;
    QLabel* hint_;
    QLabel* status_;
    QLineEdit* password_;
    QPushButton* ok_;
    QPushButton* cancel_;
    int failures_ = 0;
    bool checking_ = false;
    bool done_ = false;
};

}  // namespace corvane
