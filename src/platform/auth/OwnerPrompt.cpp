/*
 * Asks the owner for a password or a fingerprint and reports the outcome once through finished().
 * submit() hands the password to a pool thread, whose answer comes back to passwordChecked() on
 * the main thread; a match, a cancel, a close or too many wrong answers all end in finish(). The
 * flags checking_, waiting_ and done_ decide whether input is taken. A throttle has to be set
 * before open() for its wait to show from the start.
 */
#include "platform/auth/OwnerPrompt.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QThreadPool>
#include <QVBoxLayout>

#include <cmath>
#include <string.h>

#include "platform/fprint/FprintVerifier.h"
#include "platform/auth/PasswordThrottle.h"
#include "platform/pam/PamPasswordCheck.h"

namespace corvane {

// `fingerprint` may be null, which leaves the password as the only way. The window bypasses the
// window manager, so open() has to place, raise and activate it itself.
OwnerPrompt::OwnerPrompt(const QString& reason, std::shared_ptr<const PamPasswordCheck> pam, std::string user,
                         FprintVerifier* fingerprint, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::X11BypassWindowManagerHint),
      pam_(std::move(pam)),
      user_(std::move(user)),
      fingerprint_(fingerprint) {
    setObjectName(QStringLiteral("corvaneOwnerPrompt"));
    // Closing only hides the prompt; deleting it is left to its owner.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Corvane"));

    auto* title = new QLabel(QStringLiteral("Corvane"), this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);

    // The reason comes from our own texts, but is shown as plain text all the same.
    message_ = new QLabel(tr("Corvane is trying to %1.").arg(reason), this);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    hint_ = new QLabel(this);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setWordWrap(true);
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setObjectName(QStringLiteral("status"));

    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(tr("Password"));
    password_->setContextMenuPolicy(Qt::NoContextMenu);

    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    ok_ = new QPushButton(tr("OK"), this);
    ok_->setObjectName(QStringLiteral("ok"));
    ok_->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(ok_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(title);
    layout->addWidget(message_);
    layout->addWidget(hint_);
    layout->addWidget(password_);
    layout->addWidget(status_);
    layout->addLayout(buttons);
    setFixedWidth(380);

    connect(ok_, &QPushButton::clicked, this, &OwnerPrompt::submit);
    // Should one key press also reach the OK button, the second submit() finds checking_ set or
    // the field empty and does nothing.
    connect(password_, &QLineEdit::returnPressed, this, &OwnerPrompt::submit);
    connect(cancel_, &QPushButton::clicked, this, [this] { finish(false); });

    setHint(false);
    if (fingerprint_) {
        // The prompt takes ownership, so the verifier still exists when the destructor stops it
        // and is deleted afterwards with the other children.
        fingerprint_->setParent(this);
        connect(fingerprint_, &FprintVerifier::verifying, this, [this] { setHint(true); });
        connect(fingerprint_, &FprintVerifier::failedAttempt, this,
                [this] { status_->setText(tr("Fingerprint not recognised. Try again.")); });
        connect(fingerprint_, &FprintVerifier::matched, this, [this] {
            if (throttle_) throttle_->rightAnswer();
            finish(true);
        });
        connect(fingerprint_, &FprintVerifier::unavailable, this, [this] { setHint(false); });
    }
}

OwnerPrompt::~OwnerPrompt() {
    tick_.cancel();
    // A password check may still be running here. It holds its own copies and only a QPointer to
    // the prompt, so it can end later.
    if (fingerprint_) fingerprint_->stop();
}

// The scheduler is kept by address and must outlive the prompt. The throttle is shared, so its
// wait can span several prompts.
void OwnerPrompt::setThrottle(std::shared_ptr<PasswordThrottle> throttle, Scheduler& scheduler) {
    throttle_ = std::move(throttle);
    scheduler_ = &scheduler;
}

// Works out the whole input state afresh from the throttle, so open(), a wrong answer and its own
// timer can all call it. The old tick is cancelled first to keep a single countdown going.
void OwnerPrompt::waitForNextTry() {
    tick_.cancel();
    const double remaining = throttle_ && scheduler_ && !done_ ? throttle_->remaining(scheduler_->uptime()) : 0;
    waiting_ = remaining > 0;
    ok_->setEnabled(!waiting_ && !checking_);
    password_->setEnabled(!waiting_ && !checking_);
    if (!waiting_) {
        // Clears a finished countdown but leaves the wrong-password text, which passwordChecked()
        // sets just before calling this.
        if (status_->text() != tr("Wrong password. Try again.")) status_->clear();
        password_->setFocus();
        return;
    }
    // With 4.3 s left it shows 5 and comes back after 0.3 s, then shows 4 for a full second. The
    // small subtraction keeps a timing remainder such as 4.0000001 from showing as 5.
    const int seconds = int(std::ceil(remaining - 1e-6));
    status_->setText(seconds == 1 ? tr("Try again in 1 second.") : tr("Try again in %1 seconds.").arg(seconds));
    // Next when the shown number goes down by one.
    QPointer<OwnerPrompt> self(this);
    tick_ = scheduler_->after(remaining - (seconds - 1), [self] {
        if (self) self->waitForNextTry();
    });
}

void OwnerPrompt::setHint(bool fingerprint) {
    hint_->setText(fingerprint ? tr("Touch the fingerprint reader or enter your password to allow this.")
                               : tr("Enter your password to allow this."));
}

QString OwnerPrompt::message() const { return message_->text(); }
QString OwnerPrompt::hint() const { return hint_->text(); }
QString OwnerPrompt::status() const { return status_->text(); }

void OwnerPrompt::open() {
    adjustSize();
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // No screen is found when the pointer lies in a gap between monitors.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) move(screen->geometry().center() - rect().center());
    show();
    raise();
    activateWindow();
    password_->setFocus(Qt::ActiveWindowFocusReason);
    if (fingerprint_) fingerprint_->start();
    // Comes last so that a wait left from an earlier prompt disables the field at once.
    waitForNextTry();
}

void OwnerPrompt::submit() {
    if (checking_ || done_ || waiting_) return;
    // Copy the password out and empty the field at once; the copy is wiped after the check.
    QByteArray utf8 = password_->text().toUtf8();
    password_->clear();
    // An empty entry is not counted as a try.
    if (utf8.isEmpty()) return;
    // Shared, so that copies of the task below all refer to one buffer, which is wiped once.
    auto secret = std::make_shared<std::string>(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    explicit_bzero(utf8.data(), static_cast<std::size_t>(utf8.size()));

    checking_ = true;
    ok_->setEnabled(false);
    password_->setEnabled(false);
    status_->setText(tr("Checking…"));
    QPointer<OwnerPrompt> self(this);
    // The check can block, so it runs off the main thread. The task captures copies and never
    // touches the prompt there.
    QThreadPool::globalInstance()->start([self, pam = pam_, user = user_, secret] {
        const bool ok = pam->check(user, *secret);
        explicit_bzero(secret->data(), secret->size());
        // Queued on the application object because the prompt may be gone; `self` is tested only
        // once back on the main thread.
        QMetaObject::invokeMethod(
            qApp, [self, ok] { if (self) self->passwordChecked(ok); }, Qt::QueuedConnection);
    });
}

void OwnerPrompt::passwordChecked(bool ok) {
    checking_ = false;
    if (done_) return;
    if (ok) {
        if (throttle_) throttle_->rightAnswer();
        return finish(true);
    }
    // Recorded before waitForNextTry() reads the remaining time, so that the wait includes this
    // failure.
    if (throttle_ && scheduler_) throttle_->wrongAnswer(scheduler_->uptime());
    if (++failures_ >= kMaxPasswordAttempts) return finish(false);
    status_->setText(tr("Wrong password. Try again."));
    waitForNextTry();
}

void OwnerPrompt::finish(bool authenticated) {
    if (done_) return;
    // Set before any signal goes out, so a slot or a close event that leads back here returns at
    // once. finished() is emitted last, and no member is used after it.
    done_ = true;
    tick_.cancel();
    if (fingerprint_) fingerprint_->stop();
    emit closing();
    hide();
    emit finished(authenticated);
}

void OwnerPrompt::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        finish(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

void OwnerPrompt::closeEvent(QCloseEvent* event) {
    // Closing counts as a refusal, unless the prompt has already finished.
    finish(false);
    event->accept();
}

}  // namespace corvane
