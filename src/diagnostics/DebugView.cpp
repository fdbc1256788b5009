/*
 * Builds the camera debug window's three columns and keeps the first two in step with the app
 * model; the third is a panel of its own. The constructor creates the widgets first, then connects
 * the model's signals to refresh methods, then runs each refresh once. A refresh reads the model
 * afresh and writes into existing labels, so signals may arrive in any order or repeat. Button
 * clicks go the other way, as calls on the model, whose signals then bring the result back. Only
 * the preview's geometry and the recording countdown are driven from elsewhere: by resize events
 * and by the scheduler.
 */
#include "diagnostics/DebugView.h"

#include <cmath>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/AppModel.h"
#include "diagnostics/BluetoothDebugView.h"
#include "diagnostics/DebugContent.h"
#include "diagnostics/ViewParts.h"
#include "onboarding/CameraPreview.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

using namespace debugparts;

// ---------------------------------------------------------------------------------------------
// FaceBoxes

FaceBoxes::FaceBoxes(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void FaceBoxes::setFaces(std::vector<DetectedFace> faces) {
    // An unchanged list asks for no repaint, so repeated refreshes with the same faces cost only
    // the comparison.
    if (faces == faces_) return;
    faces_ = std::move(faces);
    update();
}

void FaceBoxes::paintEvent(QPaintEvent*) {
    if (faces_.empty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont numberFont = [] {
        QFont f = ui::font(ui::TextStyle::caption);
        f.setBold(true);
        return f;
    }();
    painter.setFont(numberFont);
    const QFontMetricsF metrics(numberFont);
    for (int i = 0; i < static_cast<int>(faces_.size()); ++i) {
        // The index counts from 0 here and in the face table's tint, so a box and its table row
        // get the same colour.
        const QColor colour = debug::faceColour(i);
        const QRectF box = debug::faceBoxRect(faces_[i].box, size());
        painter.setPen(QPen(colour, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(box);

        const QString number = QString::number(i + 1);
        // The tag sits inside the box's top left corner, 4 points wider than the number on either
        // side, and is as tall as one line of the font.
        const QRectF tag(box.topLeft(), QSizeF(metrics.horizontalAdvance(number) + 8, metrics.height()));
        painter.fillRect(tag, colour);
        painter.setPen(Qt::black);
        painter.drawText(tag, Qt::AlignCenter, number);
    }
}

// ---------------------------------------------------------------------------------------------
// The preview: black, the mirrored picture, the boxes and, while not watching, the status.

namespace {

// Eight columns fit the column's 320 points only a size below the body text.
constexpr ui::TextStyle faceTableStyle = ui::TextStyle::subheadline;

// Keeps its children over its whole area, clipped to rounded corners.
class PreviewStack : public QWidget {
  public:
    // The opaque attribute tells Qt that paintEvent covers every pixel, so nothing is drawn
    // beneath first. The black fill has to go on covering the whole rect for that to hold.
    explicit PreviewStack(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAutoFillBackground(false);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        // A mask on the parent clips its children too, which is how the picture and the boxes get
        // the rounded corners.
        setMask(QRegion(path.toFillPolygon().toPolygon()));
        for (QObject* child : children()) {
            // Only children marked "fills" are stretched. The status bubble lacks the mark,
            // because refreshPreview sizes and centres it.
            if (auto* w = qobject_cast<QWidget*>(child); w && w->property("fills").toBool()) w->setGeometry(rect());
        }
    }
};

}  // namespace

DebugView::DebugView(AppModel& model, ProximityMonitor& proximity, Scheduler& scheduler, RevealFile reveal,
                     QWidget* parent)
    : QWidget(parent), model_(model), scheduler_(scheduler), reveal_(std::move(reveal)) {
    setMinimumSize(debug::minimumWidth, debug::minimumHeight);
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(debug::padding, debug::padding, debug::padding, debug::padding);
    columns->setSpacing(debug::columnSpacing);
    // The stretch of 1 gives extra window width to the preview; the other two columns have fixed
    // widths.
    columns->addWidget(makePreview(), 1);
    // Column two scrolls when the window is shorter than it: a row that appears (a recording's
    // outcome, a long status) pushes the rest down, never out of the window or over each other.
    statsScroll_ = new QScrollArea(this);
    statsScroll_->setFrameShape(QFrame::NoFrame);
    statsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    statsScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    statsScroll_->setWidgetResizable(true);
    statsScroll_->setWidget(makeStatsColumn());
    // The window's first text field takes the keyboard when it opens (once it is in the window).
    label_->setFocus();
    // The scroll bar's width is added to the column's own, so the bar can appear without covering
    // the fixed-width column.
    statsScroll_->setFixedWidth(debug::statsColumnWidth + statsScroll_->verticalScrollBar()->sizeHint().width());
    statsScroll_->viewport()->setAutoFillBackground(false);
    // This has to follow setWidget, which switches the widget's background filling on.
    statsColumn_->setAutoFillBackground(false);
    columns->addWidget(statsScroll_);
    // The constructor's parameter was moved into reveal_, so from here on the member must be used,
    // not the emptied parameter.
    bluetooth_ = new BluetoothDebugView(proximity, scheduler, reveal_, this);
    bluetooth_->setFixedWidth(debug::bluetoothColumnWidth);
    columns->addWidget(bluetooth_, 0, Qt::AlignTop);

    // Several fields feed each part; each part redraws from the model as a whole.
    const auto on = [this](auto signal, void (DebugView::*refresh)()) { connect(&model_, signal, this, refresh); };
    on(&AppModel::statusChanged, &DebugView::refreshPreview);
    on(&AppModel::cameraStatusChanged, &DebugView::refreshPreview);
    on(&AppModel::latestSnapshotChanged, &DebugView::refreshPreview);
    on(&AppModel::frameSizeChanged, &DebugView::layOutPreview);
    // The braced list compiles only while these signals have the same member pointer type; one
    // with other arguments needs its own call.
    for (auto signal : {&AppModel::statusChanged, &AppModel::measuredFPSChanged, &AppModel::cpuPercentChanged,
                        &AppModel::frameSizeChanged, &AppModel::latestSnapshotChanged,
                        &AppModel::detectionFailuresChanged, &AppModel::reactionsEnabledChanged,
                        &AppModel::gesturesEnabledChanged, &AppModel::calibrationChanged})
        on(signal, &DebugView::refreshStats);
    on(&AppModel::latestSnapshotChanged, &DebugView::refreshFaces);
    for (auto signal : {&AppModel::cameraStatusChanged, &AppModel::calibrationStepChanged, &AppModel::enrolmentChanged,
                        &AppModel::enrolledPrintCountChanged})
        on(signal, &DebugView::refreshRecognition);
    for (auto signal : {&AppModel::cameraStatusChanged, &AppModel::recordingEndsAtChanged,
                        &AppModel::lastRecordingURLChanged, &AppModel::recordingErrorChanged})
        on(signal, &DebugView::refreshRecording);

    // Signals report only later changes, so the first contents are filled in here. The preview's
    // geometry is not set here: it follows when the column gets its first resize.
    refreshPreview();
    refreshStats();
    refreshFaces();
    refreshRecognition();
    refreshRecording();
}

// Stops the pending countdown call, which would otherwise stay scheduled after the window closes.
DebugView::~DebugView() { countdownTick_.cancel(); }

// Children created later lie on top, so the order of creation matters: the picture, then the
// boxes, then the status bubble.
QWidget* DebugView::makePreview() {
    previewColumn_ = new QWidget(this);
    previewColumn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    stack_ = new PreviewStack(previewColumn_);
    preview_ = new CameraPreview(model_.camera(), VideoGravity::resizeAspect, stack_);
    preview_->setProperty("fills", true);
    boxes_ = new FaceBoxes(stack_);
    boxes_->setProperty("fills", true);
    bubble_ = new Bubble(stack_);
    // The stack is in no layout, so the column's resize events are watched in order to place it by
    // hand.
    previewColumn_->installEventFilter(this);
    return previewColumn_;
}

// The column is created without a parent; the scroll area takes ownership of it when the
// constructor calls setWidget.
QWidget* DebugView::makeStatsColumn() {
    statsColumn_ = new QWidget;
    statsColumn_->setFixedWidth(debug::statsColumnWidth);
    auto* column = new QVBoxLayout(statsColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // Statistics.
    auto* statsBox = new QWidget(statsColumn_);
    stats_ = new QGridLayout(statsBox);
    stats_->setContentsMargins(0, 0, 0, 0);
    stats_->setHorizontalSpacing(12);
    stats_->setVerticalSpacing(4);
    int row = 0;
    // The labels are written once, here. The value labels start empty and are collected in row
    // order, so that refreshStats can find each by its index.
    for (const debug::StatRow& stat : debug::statsRows(model_)) {
        stats_->addWidget(secondaryLabel(stat.label, ui::TextStyle::body, statsBox), row, 0, Qt::AlignLeft);
        auto* value = digitsLabel(QString(), ui::TextStyle::body, statsBox);
        value->setWordWrap(true);
        stats_->addWidget(value, row++, 1, Qt::AlignLeft);
        statValues_.push_back(value);
    }
    stats_->setColumnStretch(1, 1);
    column->addWidget(statsBox);
    column->addWidget(divider(statsColumn_));

    // Faces.
    auto* facesBox = new QWidget(statsColumn_);
    facesBox->setMinimumHeight(80);
    faces_ = new QGridLayout(facesBox);
    faces_->setContentsMargins(0, 0, 0, 0);
    faces_->setHorizontalSpacing(12);
    faces_->setVerticalSpacing(4);
    faces_->setAlignment(Qt::AlignTop | Qt::AlignRight);
    std::vector<QLabel*> header;
    const debug::FaceRow titles = debug::faceHeader();
    for (int c = 0; c < debug::faceColumns; ++c) {
        header.push_back(secondaryLabel(titles[c], faceTableStyle, facesBox));
        faces_->addWidget(header.back(), 0, c, Qt::AlignRight);
    }
    // The header takes place 0 in faceCells_, so face n, counted from 1, is found at index n.
    // refreshFaces relies on this row being there.
    faceCells_.push_back(header);
    column->addWidget(facesBox);
    column->addWidget(divider(statsColumn_));

    // Face recognition.
    auto* recognition = new QVBoxLayout;
    recognition->setSpacing(8);
    recognition->addWidget(textLabel(QStringLiteral("Rurareduz ur (experiment)"), ui::TextStyle::headline, statsColumn_));
    auto* buttons = new QHBoxLayout;
    setUp_ = new QPushButton(QStringLiteral("Set Up…"), statsColumn_);
    forget_ = new QPushButton(QStringLiteral("Forget"), statsColumn_);
    printCount_ = secondaryLabel(QString(), ui::TextStyle::body, statsColumn_);
    printCount_->setFont(ui::monospacedDigits(printCount_->font()));
    buttons->addWidget(setUp_);
    buttons->addWidget(forget_);
    buttons->addWidget(printCount_);
    buttons->addStretch();
    recognition->addLayout(buttons);
    recognition->addWidget(wrapped(secondaryLabel(
        QStringLiteral("SFace is the recognition model’s match distance to your prints: lower is more alike. It "
                       "needs prints made since it was added: Forget, then Set Up again. Quality is the face "
                       "detector’s capture quality; set-up skips frames under 0.3."),
        ui::TextStyle::caption, statsColumn_)));
    column->addLayout(recognition);
    column->addWidget(divider(statsColumn_));
    connect(setUp_, &QPushButton::clicked, this, [this] { model_.startFaceEnrolment(); });
    connect(forget_, &QPushButton::clicked, this, [this] { model_.forgetFaceEnrolment(); });

    // Recording.
    auto* recording = new QVBoxLayout;
    recording->setSpacing(8);
    label_ = new QLineEdit(statsColumn_);
    label_->setPlaceholderText(QStringLiteral("Label, e.g. evening light, glasses"));
    recording->addWidget(label_);
    record_ = new QPushButton(debug::recordTitle(), statsColumn_);
    recording->addWidget(record_, 0, Qt::AlignLeft);
    countdownRow_ = new QWidget(statsColumn_);
    auto* countdown = new QHBoxLayout(countdownRow_);
    countdown->setContentsMargins(0, 0, 0, 0);
    countdown->setSpacing(4);
    countdown->addWidget(symbolLabel("record.circle", ui::colors::red, countdownRow_));
    countdown->addWidget(textLabel(QStringLiteral("Recording, "), ui::TextStyle::body, countdownRow_));
    countdown_ = digitsLabel(QString(), ui::TextStyle::body, countdownRow_);
    countdown->addWidget(countdown_);
    countdown->addWidget(textLabel(QStringLiteral("left"), ui::TextStyle::body, countdownRow_));
    countdown->addStretch();
    recording->addWidget(countdownRow_);
    outcome_ = new RecordingOutcome(reveal_, statsColumn_);
    recording->addWidget(outcome_);
    recording->addWidget(wrapped(secondaryLabel(
        QStringLiteral("Recordings contain face positions and angles only, never images."), ui::TextStyle::caption,
        statsColumn_)));
    column->addLayout(recording);
    column->addWidget(divider(statsColumn_));
    // The label is read at the moment of the click, so typing into the field later does not alter
    // the recording's label.
    connect(record_, &QPushButton::clicked, this, [this] { model_.startRecording(label_->text().toStdString()); });

    welcome_ = new QPushButton(QStringLiteral("Show Welcome Window"), statsColumn_);
    column->addWidget(welcome_, 0, Qt::AlignLeft);
    column->addStretch();
    connect(welcome_, &QPushButton::clicked, this, [this] { model_.welcomeWindow().show(model_, [] {}); });
    return statsColumn_;
}

QSize DebugView::sizeHint() const {
    // Tall enough for column two as it reads now, and for what may come while it is open: a
    // recording's outcome (its file, a two-line error) and a status that takes a second line.
    int column = statsColumn_->heightForWidth(debug::statsColumnWidth);
    // heightForWidth gives -1 when a widget's height does not depend on its width; the plain size
    // hint stands in then.
    if (column <= 0) column = statsColumn_->sizeHint().height();
    const int caption = QFontMetrics(ui::font(ui::TextStyle::caption)).lineSpacing();
    // A hidden outcome takes no part in the column's height, so its room is added by hand: the
    // layout's spacing of 8, the file row, another 8 and two caption lines. isVisibleTo asks
    // whether it would show with the column, so the answer is right even before the window opens.
    if (!outcome_->isVisibleTo(statsColumn_)) column += 8 + outcome_->lastFileRow()->sizeHint().height() + 8 + 2 * caption;
    column += QFontMetrics(ui::font(ui::TextStyle::body)).lineSpacing();
    const int height = std::max(column, bluetooth_->sizeHint().height());
    // The taller of columns two and three decides: 700 and 650 give 700 + 2 * 16 = 732. The
    // preview is left out because it adapts to whatever room there is.
    return QSize(debug::minimumWidth, height + 2 * debug::padding).expandedTo(minimumSize());
}

// Only observes the resize. The event is passed on to the base class, so the column still handles
// it as usual.
bool DebugView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == previewColumn_ && event->type() == QEvent::Resize) layOutPreview();
    return QWidget::eventFilter(watched, event);
}

// The stack keeps the frame's shape, as large as column one allows, at its top.
void DebugView::layOutPreview() {
    const Size frame = model_.frameSize();
    const QSize space = previewColumn_->size();
    // Without a frame size or any room there is no shape to fit, so the stack keeps its last
    // geometry.
    if (frame.width <= 0 || frame.height <= 0 || space.isEmpty()) return;
    QSizeF fitted(frame.width, frame.height);
    fitted.scale(QSizeF(space), Qt::KeepAspectRatio);
    // Rounding down keeps the stack within the column. A 1920 × 1080 frame in 1000 × 300 scales to
    // 533.3 × 300, becomes 533 × 300, and starts at x = (1000 - 533) / 2 = 233.
    const QSize size(static_cast<int>(std::floor(fitted.width())), static_cast<int>(std::floor(fitted.height())));
    stack_->setGeometry((space.width() - size.width()) / 2, 0, size.width(), size.height());
    // The bubble's place and width come from the stack's size, so it is laid out again after each
    // move.
    refreshPreview();
}

void DebugView::refreshPreview() {
    const auto& snapshot = model_.latestSnapshot();
    // Without a snapshot an empty list goes in, which clears boxes left from the last one.
    boxes_->setFaces(snapshot ? snapshot->faces : std::vector<DetectedFace>{});
    const bool watching = model_.cameraStatus().kind == AppModel::CameraStatus::Kind::watching;
    bubble_->setVisible(!watching);
    if (watching) return;
    bubble_->setText(debug::statusText(model_));
    // As wide as the text on one line, up to the picture's width less a margin; then as tall as the
    // text needs at that width.
    const QMargins margins = bubble_->contentsMargins();
    const int natural = bubble_->fontMetrics().horizontalAdvance(bubble_->text()) + margins.left() + margins.right() + 2;
    // On a stack 533 wide the limit is 493. A text needing 300 stays on one line, while one
    // needing 600 gets 493 and wraps, with 20 free on either side. A stack narrower than 40 gives
    // 0, not a negative width.
    const int width = std::max(0, std::min(natural, stack_->width() - 40));
    const int height = std::min(bubble_->heightForWidth(width), stack_->height());
    bubble_->setGeometry((stack_->width() - width) / 2, (stack_->height() - height) / 2, width, height);
    bubble_->raise();
}

void DebugView::refreshStats() {
    const auto rows = debug::statsRows(model_);
    // Values are matched to labels by position alone. The double bound guards against running past
    // either list, but would not notice rows in a changed order.
    for (std::size_t i = 0; i < rows.size() && i < statValues_.size(); ++i) statValues_[i]->setText(rows[i].value);
}

// Brings the table to one row per face plus the header, then rewrites the texts. Two faces need
// three rows; with no snapshot only the header remains.
void DebugView::refreshFaces() {
    const auto rows = debug::faceRows(model_.latestSnapshot());
    auto* box = faces_->parentWidget();
    // Cells are kept and reused; only a change in the number of faces adds or removes rows.
    while (faceCells_.size() > rows.size() + 1) {
        // Deleting a label also takes it out of the grid layout, so no separate removal is needed.
        for (QLabel* cell : faceCells_.back()) delete cell;
        faceCells_.pop_back();
    }
    while (faceCells_.size() < rows.size() + 1) {
        // The row's index is the current count, taken before the new row is stored: with only the
        // header there it is 1, the first face's row.
        const int row = static_cast<int>(faceCells_.size());
        std::vector<QLabel*> cells;
        for (int c = 0; c < debug::faceColumns; ++c) {
            cells.push_back(digitsLabel(QString(), faceTableStyle, box));
            faces_->addWidget(cells.back(), row, c, Qt::AlignRight);
        }
        // A row's colour depends on its position only, so it is set once on creation and stays
        // right when another face moves into the row.
        tint(cells[0], debug::faceColour(row - 1));
        faceCells_.push_back(std::move(cells));
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < debug::faceColumns; ++c) faceCells_[r + 1][c]->setText(rows[r][c]);
    }
}

void DebugView::refreshRecognition() {
    const bool watching = model_.cameraStatus().kind == AppModel::CameraStatus::Kind::watching;
    // Set-up needs a watching camera, and it can't be started while a calibration step or an
    // enrolment is under way.
    setUp_->setEnabled(watching && !model_.calibrationStep() && !model_.enrolment());
    forget_->setEnabled(model_.enrolledPrintCount() != 0);
    printCount_->setText(debug::printCountText(model_.enrolledPrintCount()));
}

// An end time in the model is what counts as a running recording; the record button and the
// countdown row take turns on it.
void DebugView::refreshRecording() {
    const bool recording = model_.recordingEndsAt().has_value();
    record_->setVisible(!recording);
    record_->setEnabled(model_.cameraStatus().kind == AppModel::CameraStatus::Kind::watching);
    countdownRow_->setVisible(recording);
    // Called when no recording runs too, because it then cancels the tick still pending from the
    // last one.
    tickCountdown();

    outcome_->set(model_.lastRecordingURL(), model_.recordingError());
}

// Redraws the countdown each time its whole seconds change, while a recording runs.
void DebugView::tickCountdown() {
    // refreshRecording can call this between two ticks. Cancelling first leaves a single chain of
    // ticks, not one more for each refresh.
    countdownTick_.cancel();
    const auto& endsAt = model_.recordingEndsAt();
    if (!endsAt) return;
    const double now = scheduler_.now();
    countdown_->setText(debug::countdownText(*endsAt, now));
    const double left = *endsAt - now;
    // At the end time the ticking stops at "0:00". The row itself stays until the model clears its
    // end time and refreshRecording runs.
    if (left <= 0) return;
    // With 26.4 s left the text reads 27 and changes at 26, so the wait is 26.4 - (27 - 1) = 0.4
    // s. With exactly 27 left it is a full second. The 1e-9 matches the one in countdownText, so
    // text and tick agree on where a second begins.
    const double untilNextSecond = left - (std::ceil(left - 1e-9) - 1);
    // The guarded pointer turns null when the view is destroyed, so a late callback does nothing.
    QPointer<DebugView> self(this);
    countdownTick_ = scheduler_.after(untilNextSecond, [self] {
        if (self) self->tickCountdown();
    });
}

// Finds the row by its label in fresh model rows, but returns the text the label shows now, so a
// missed refresh would be noticed. An unknown label gives an empty string.
QString DebugView::statValue(const QString& label) const {
    const auto rows = debug::statsRows(model_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].label == label) return statValues_[i]->text();
    }
    return {};
}

// Reads the texts back from the labels, not from the model, so the result is what the table
// displays.
std::vector<std::vector<QString>> DebugView::faceTable() const {
    std::vector<std::vector<QString>> table;
    for (const auto& row : faceCells_) {
        std::vector<QString> cells;
        for (QLabel* cell : row) cells.push_back(cell->text());
        table.push_back(std::move(cells));
    }
    return table;
}

}  // namespace corvane
