/*
 * Shows the result of the last recording in up to three stacked lines: the file with its button, a
 * note that nothing could show it, and an error. set() brings in new state and stores the path; a
 * click hands that path to the reveal function, whose callback may put up the note later.
 */
#include "diagnostics/RecordingOutcome.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "diagnostics/DebugContent.h"
#include "diagnostics/ViewParts.h"

namespace corvane {

using namespace debugparts;

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // Ignored keeps a long file name from widening the layout, and keeps each shortened text from
    // changing the width it was shortened to.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    elide();
}

// QLabel's own minimum follows the text now displayed, which would stop the label from shrinking
// any further.
QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

// Starts from the full text, not the displayed one, so that characters come back when the label
// widens.
void ElidedLabel::elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, width()))); }

RecordingOutcome::RecordingOutcome(RevealFile reveal, QWidget* parent) : QWidget(parent), reveal_(std::move(reveal)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    lastFileRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(lastFileRow_);
    row->setContentsMargins(0, 0, 0, 0);
    lastFile_ = new ElidedLabel(lastFileRow_);
    lastFile_->setFont(ui::font(ui::TextStyle::caption));
    showInFiles_ = new QPushButton(QStringLiteral("Show in Files"), lastFileRow_);
    row->addWidget(lastFile_, 1);
    row->addWidget(showInFiles_);
    column->addWidget(lastFileRow_);
    notShown_ = wrapped(secondaryLabel(QString(), ui::TextStyle::caption, this));
    notShown_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notShown_->hide();
    column->addWidget(notShown_);
    error_ = wrapped(textLabel(QString(), ui::TextStyle::caption, this));
    tint(error_, ui::colors::red);
    column->addWidget(error_);
    connect(showInFiles_, &QPushButton::clicked, this, [this] {
        if (!path_ || !reveal_) return;
        notShown_->hide();
        // A copy, because the stored path may change before the callback runs; the callback
        // compares the two.
        const std::string path = *path_;
        reveal_(QString::fromStdString(path), [self = QPointer<RecordingOutcome>(this), path] {
            // Only about the file still shown.
            if (!self || self->path_ != path) return;
            self->notShown_->setText(debug::noFileManagerText(path));
            self->notShown_->show();
        });
    });
}

void RecordingOutcome::set(const std::optional<std::string>& lastFile, const std::optional<std::string>& error) {
    // Must run before the path is replaced. The note belongs to the former file, so a call that
    // changes only the error leaves it standing.
    if (lastFile != path_) notShown_->hide();
    path_ = lastFile;
    lastFileRow_->setVisible(lastFile.has_value());
    lastFile_->setFullText(lastFile ? debug::fileName(*lastFile) : QString());
    error_->setVisible(error.has_value());
    error_->setText(error ? debug::recordingErrorText(*error) : QString());
    setVisible(lastFile || error);
}

}  // namespace corvane
