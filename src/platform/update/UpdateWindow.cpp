/*
 * Turns an update status into the texts, progress and button labels of one window, and draws them.
 * A status enters through show(), which asks updateWindowContent() for the content, a plain value
 * computed without touching widgets, and keeps it in content_. The stored content also tells the
 * next show() whether the step has changed, and closeEvent() which button a close stands for.
 * Buttons only call the two callbacks; the window moves on, or hides, when a later show() says so.
 */
#include "platform/update/UpdateWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Theme.h"

namespace corvane {

namespace {

// updateWindowContent() belongs to no QObject class, so the texts get their translation context by
// name here.
QString tr(const char* text) { return QCoreApplication::translate("UpdateWindow", text); }

// Decimal megabytes with one decimal in the user's locale: 12,345,678 bytes give 12.3 MB, or 12,3
// MB where the comma is the decimal sign.
std::string megabytes(std::uint64_t bytes) {
    return QLocale().toString(static_cast<double>(bytes) / 1e6, 'f', 1).toStdString() + " MB";
}

}  // namespace

// An empty accept or reject label means that button is not shown, so the fields a phase leaves out
// matter as much as those it sets.
UpdateWindowContent updateWindowContent(const UpdateStatus& s) {
    using Progress = UpdateWindowContent::Progress;
    const std::string ok = tr("OK").toStdString();
    switch (s.phase) {
    case UpdatePhase::idle: return {};
    case UpdatePhase::checking:
        return {.title = tr("Checking for updates…").toStdString(),
                .progress = Progress::busy,
                .reject = tr("Cancel").toStdString()};
    case UpdatePhase::upToDate:
        return {.title = tr("Corvane is up to date").toStdString(),
                .text = tr("Corvane %1 is the newest version.").arg(QString::fromStdString(s.current)).toStdString(),
                .accept = ok};
    case UpdatePhase::available:
        return {.title = tr("Corvane %1 is available").arg(QString::fromStdString(s.offered)).toStdString(),
                .text = tr("You have Corvane %1. Corvane restarts once the new version is installed.")
                            .arg(QString::fromStdString(s.current))
                            .toStdString(),
                .accept = tr("Install").toStdString(),
                .reject = tr("Later").toStdString()};
    case UpdatePhase::elsewhere:
        return {.title = tr("Corvane %1 is available").arg(QString::fromStdString(s.offered)).toStdString(),
                .text = s.message + "\n\n" +
                        tr("Get the new version from:\n%1").arg(QString::fromStdString(s.address)).toStdString(),
                .accept = ok};
    case UpdatePhase::downloading: {
        UpdateWindowContent content{
            .title = tr("Downloading Corvane %1…").arg(QString::fromStdString(s.offered)).toStdString(),
            .text = tr("%1 of %2").arg(QString::fromStdString(megabytes(s.received)),
                                       QString::fromStdString(megabytes(s.total))).toStdString(),
            .progress = s.total > 0 ? Progress::fraction : Progress::busy,
            .reject = tr("Cancel").toStdString()};
        // A total of 0 means the size is not known, so the bar stays busy and nothing is divided
        // by zero. With 25,000,000 of 100,000,000 bytes the fraction is 0.25; more bytes than
        // announced are held at 1.
        if (s.total > 0) content.fraction = std::min(1.0, static_cast<double>(s.received) / static_cast<double>(s.total));
        return content;
    }
    // No label is set, so this step has no buttons and closing the window does nothing.
    case UpdatePhase::installing:
        return {.title = tr("Installing Corvane %1…").arg(QString::fromStdString(s.offered)).toStdString(),
                .text = tr("Corvane restarts when it is done.").toStdString(),
                .progress = Progress::busy};
    case UpdatePhase::installed:
        return {.title = tr("Corvane %1 is installed").arg(QString::fromStdString(s.offered)).toStdString(),
                .text = tr("It starts once your screens are unlocked.").toStdString(),
                .accept = ok};
    // An offered version tells a failed install from a failed check, which has none to name.
    case UpdatePhase::failed:
        return {.title = (s.offered.empty() ? tr("Corvane could not check for updates")
                                            : tr("Corvane %1 could not be installed").arg(QString::fromStdString(s.offered)))
                             .toStdString(),
                .text = s.message,
                .accept = ok};
    }
    return {};
}

// Both callbacks are called without a test, so neither may be empty. The widgets start without a
// parent; the layout installed on this window adopts them, and they are destroyed with it.
UpdateWindow::UpdateWindow(std::function<void()> accepted, std::function<void()> rejected)
    : QWidget(nullptr, Qt::Dialog), accepted_(std::move(accepted)), rejected_(std::move(rejected)) {
    setWindowTitle(tr("Software Update"));
    // Hiding this window must not end the application when no other window is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFixedWidth(440);

    icon_ = new QLabel;
    const QIcon appIcon = QIcon::fromTheme(QStringLiteral("corvane"), QGuiApplication::windowIcon());
    icon_->setPixmap(appIcon.pixmap(56, 56));
    icon_->setFixedSize(56, 56);
    icon_->setAlignment(Qt::AlignTop);
    icon_->setVisible(!appIcon.isNull());

    title_ = new QLabel;
    title_->setFont(ui::font(ui::TextStyle::headline));
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    text_ = new QLabel;
    text_->setFont(ui::font(ui::TextStyle::body));
    text_->setTextFormat(Qt::PlainText);  // feed addresses and error texts come from outside
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    progress_ = new QProgressBar;
    progress_->setTextVisible(false);
    accept_ = new QPushButton;
    reject_ = new QPushButton;
    accept_->setDefault(true);
    connect(accept_, &QPushButton::clicked, this, [this] { accepted_(); });
    connect(reject_, &QPushButton::clicked, this, [this] { rejected_(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(reject_);
    buttons->addWidget(accept_);
    auto* column = new QVBoxLayout;
    column->addWidget(title_);
    column->addWidget(text_);
    column->addWidget(progress_);
    column->addStretch();
    column->addLayout(buttons);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 20, 20, 16);
    row->setSpacing(16);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addLayout(column, 1);
}

void UpdateWindow::show(const UpdateStatus& status) {
    // Progress updates only redraw; a new step comes to the front.
    UpdateWindowContent next = updateWindowContent(status);
    // Compared before content_ is replaced and the window shown. The title stands for the step:
    // while a download runs only the text and the fraction change, so the window does not take the
    // focus at each update.
    const bool newStep = !isVisible() || next.title != content_.title;
    content_ = std::move(next);
    if (status.phase == UpdatePhase::idle) {
        hide();
        return;
    }
    title_->setText(QString::fromStdString(content_.title));
    text_->setText(QString::fromStdString(content_.text));
    text_->setVisible(!content_.text.empty());
    progress_->setVisible(content_.progress != UpdateWindowContent::Progress::none);
    if (content_.progress == UpdateWindowContent::Progress::busy) {
        // An empty range makes Qt draw a moving bar without a value.
        progress_->setRange(0, 0);
    } else {
        // The bar counts in thousandths: a fraction of 0.25 becomes 250.
        progress_->setRange(0, 1000);
        progress_->setValue(static_cast<int>(content_.fraction * 1000));
    }
    accept_->setText(QString::fromStdString(content_.accept));
    accept_->setVisible(!content_.accept.empty());
    reject_->setText(QString::fromStdString(content_.reject));
    reject_->setVisible(!content_.reject.empty());
    adjustSize();
    // Named in full because show(status) hides the base class's show().
    QWidget::show();
    if (newStep) {
        raise();
        activateWindow();
    }
}

// The event is ignored, so the window stays until the callback leads to an idle status. Reject
// goes first, so closing an offer never installs it.
void UpdateWindow::closeEvent(QCloseEvent* event) {
    // Closing is the other button: Later, Cancel, or just OK.
    event->ignore();
    if (!content_.reject.empty()) {
        rejected_();
    } else if (!content_.accept.empty()) {
        accepted_();
    }
}

}  // namespace corvane
