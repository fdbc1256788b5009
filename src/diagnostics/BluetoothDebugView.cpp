/*
 * Shows a live list of Bluetooth devices with controls to listen, record and save a log, all
 * backed by a ProximityMonitor. User actions call the monitor; its signals run the refresh
 * methods, which read its state again and write it to the widgets. The list flattens sections into
 * rows that a delegate draws from custom roles. The selection is kept as a device id, not a row,
 * so that it survives a model reset. A flag and a signal blocker keep refreshes from being taken
 * for user actions.
 */
#include "diagnostics/BluetoothDebugView.h"

#include <chrono>
#include <cmath>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "bluetooth/ProximityMonitor.h"
#include "diagnostics/DebugContent.h"
#include "diagnostics/ViewParts.h"
#include "ui/Theme.h"

namespace corvane {

using namespace debugparts;
using Scan = Proximity::ScanReason;

// ---------------------------------------------------------------------------------------------
// The list's rows

DeviceListModel::DeviceListModel(QObject* parent) : QAbstractListModel(parent) {}

// Picks the smallest update that will do: none if nothing changed, dataChanged if the same titles
// and devices stand in the same places, a reset otherwise. Changing signals and ages therefore
// don't disturb the selection or the scroll position.
void DeviceListModel::setSections(const std::vector<bluetoothdebug::Section>& sections) {
    std::vector<Entry> entries;
    for (const auto& section : sections) {
        // A non-empty header marks a title, and device rows leave it empty. The whole model tells
        // the two apart by this, so a section needs a title that isn't empty.
        entries.push_back({section.title, {}});
        for (const auto& row : section.rows) entries.push_back({QString(), row});
    }
    const auto sameShape = [&] {
        if (entries.size() != entries_.size()) return false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].header != entries_[i].header || entries[i].row.id != entries_[i].row.id) return false;
        }
        return true;
    };
    if (sameShape()) {
        // Two empty lists are equal and leave here, so the dataChanged below has at least one row
        // to name.
        if (entries == entries_) return;
        entries_ = std::move(entries);
        emit dataChanged(index(0), index(rowCount() - 1));
        return;
    }
    // A reset makes the view forget its selection; refreshList puts it back afterwards.
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

std::optional<int> DeviceListModel::rowOf(const std::string& id) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Titles are skipped because their row id is empty and would match an empty id. The result
        // counts titles too: under a first title, the first device is row 1.
        if (entries_[i].header.isEmpty() && entries_[i].row.id == id) return static_cast<int>(i);
    }
    return std::nullopt;
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    // A flat list has no children, so a valid parent must give 0, or the rows would appear to nest
    // in each other.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Entry& entry = entries_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return entry.header.isEmpty() ? entry.row.name : entry.header;
    case HeaderRole: return !entry.header.isEmpty();
    case IdRole: return QString::fromStdString(entry.row.id);
    case DetailsRole: return entry.row.details;
    case SignalRole: return entry.row.signal;
    case AgeRole: return entry.row.age;
    case DimmedRole: return entry.row.dimmed;
    default: return {};
    }
}

Qt::ItemFlags DeviceListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // A title can't be selected, so selectionChanged never takes an empty id from one.
    if (data(index, HeaderRole).toBool()) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

namespace {

// Name and details on the left, signal and age on the right; a section title across the row.
class DeviceRowDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const int line = QFontMetrics(ui::font(ui::TextStyle::body)).height();
        const int caption = QFontMetrics(ui::font(ui::TextStyle::caption)).height();
        if (index.data(DeviceListModel::HeaderRole).toBool()) return {0, caption + 10};
        // The 8 is the 4 pixel margin that paint takes off above and below, the 1 is the gap
        // between the lines. A body line of 17 and a caption of 13 give 39. Change this together
        // with paint, or the text gets cut off.
        return {0, line + caption + 1 + 8};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QPalette& palette = option.palette;
        const QRect area = option.rect.adjusted(8, 4, -8, -4);
        // The view draws its rows with the same painter, so both ways out of this method restore
        // it. Otherwise font, pen or opacity would carry over to the next row.
        painter->save();
        if (index.data(DeviceListModel::HeaderRole).toBool()) {
            QFont font = ui::font(ui::TextStyle::caption);
            font.setBold(true);
            painter->setFont(font);
            painter->setPen(ui::secondary(palette));
            painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
            painter->restore();
            return;
        }
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        // The style draws the background, including selection and alternating colors.
        // initStyleOption has filled in the name, which would show underneath the text drawn below
        // if it weren't cleared.
        background.text.clear();
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

        const bool selected = option.state & QStyle::State_Selected;
        const QColor text = selected ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Text);
        // On a selected row both colors are the highlighted text color, as the usual secondary
        // gray may not stand out against the highlight.
        const QColor secondary = selected ? text : ui::secondary(palette);
        const QFont body = ui::font(ui::TextStyle::body);
        const QFont caption = ui::font(ui::TextStyle::caption);
        const int line = QFontMetrics(body).height();
        const QRect top(area.left(), area.top(), area.width(), line);
        const QRect bottom(area.left(), area.top() + line + 1, area.width(), QFontMetrics(caption).height());

        // The right column first: the left one is shortened to the space it leaves.
        const QFont bodyDigits = ui::monospacedDigits(body);
        const QFont captionDigits = ui::monospacedDigits(caption);
        const QString signal = index.data(DeviceListModel::SignalRole).toString();
        const QString age = index.data(DeviceListModel::AgeRole).toString();
        const int right = std::max(QFontMetrics(bodyDigits).horizontalAdvance(signal),
                                   QFontMetrics(captionDigits).horizontalAdvance(age));
        // Only signal and age fade when stale; opacity goes back to 1 before name and details are
        // drawn.
        painter->setOpacity(index.data(DeviceListModel::DimmedRole).toBool() ? bluetoothdebug::staleOpacity : 1.0);
        painter->setFont(bodyDigits);
        painter->setPen(text);
        painter->drawText(top, Qt::AlignRight | Qt::AlignVCenter, signal);
        painter->setFont(captionDigits);
        painter->setPen(secondary);
        painter->drawText(bottom, Qt::AlignRight | Qt::AlignVCenter, age);
        painter->setOpacity(1.0);

        // The 8 keeps the columns apart: an area 300 wide with a right column of 60 leaves 232. In
        // a very narrow row the width stops at 0 instead of going negative.
        const int leftWidth = std::max(0, area.width() - right - 8);
        painter->setFont(body);
        painter->setPen(text);
        painter->drawText(top.adjusted(0, 0, -(area.width() - leftWidth), 0), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(body).elidedText(index.data().toString(), Qt::ElideRight, leftWidth));
        painter->setFont(caption);
        painter->setPen(secondary);
        painter->drawText(
            bottom.adjusted(0, 0, -(area.width() - leftWidth), 0), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(caption).elidedText(index.data(DeviceListModel::DetailsRole).toString(), Qt::ElideRight,
                                             leftWidth));
        painter->restore();
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The panel

BluetoothDebugView::BluetoothDebugView(ProximityMonitor& proximity, Scheduler& scheduler, RevealFile reveal,
                                       QWidget* parent)
    : QWidget(parent), proximity_(proximity), scheduler_(scheduler), reveal_(std::move(reveal)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(textLabel(QStringLiteral("Bluetooth (experiment)"), ui::TextStyle::headline, this));
    header->addStretch();
    listen_ = new QCheckBox(QStringLiteral("Listen"), this);
    listen_->setFont(ui::font(ui::TextStyle::callout));
    header->addWidget(listen_);
    column->addLayout(header);

    problem_ = wrapped(textLabel(QString(), ui::TextStyle::caption, this));
    tint(problem_, ui::colors::orange);
    column->addWidget(problem_);

    namedOnly_ = new QCheckBox(QStringLiteral("Named devices and beacons only"), this);
    namedOnly_->setChecked(true);
    column->addWidget(namedOnly_);

    list_ = new QListView(this);
    model_ = new DeviceListModel(list_);
    // setModel gives the list a new selection model, so it has to come before the connection to
    // selectionChanged further down.
    list_->setModel(model_);
    list_->setItemDelegate(new DeviceRowDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setAlternatingRowColors(true);
    list_->setMinimumHeight(260);
    // Titles and device rows differ in height, so the list must ask for the size of each row.
    list_->setUniformItemSizes(false);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(list_);

    // Recording controls.
    auto* recording = new QVBoxLayout;
    recording->setSpacing(8);
    label_ = new QLineEdit(this);
    label_->setPlaceholderText(QStringLiteral("Label, e.g. watch on wrist, walk to kitchen"));
    recording->addWidget(label_);
    record_ = new QPushButton(QStringLiteral("Record Selected Device"), this);
    recording->addWidget(record_, 0, Qt::AlignLeft);
    // Holds the symbol, the time and the Stop button in one widget, so refreshRecording can show
    // or hide them together.
    recordingRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(recordingRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(symbolLabel("record.circle", ui::colors::red, recordingRow_));
    row->addWidget(textLabel(QStringLiteral("Recording"), ui::TextStyle::body, recordingRow_));
    elapsed_ = digitsLabel(QString(), ui::TextStyle::body, recordingRow_);
    row->addWidget(elapsed_);
    row->addStretch();
    stop_ = new QPushButton(QStringLiteral("Stop"), recordingRow_);
    row->addWidget(stop_);
    recording->addWidget(recordingRow_);
    outcome_ = new RecordingOutcome(reveal_, this);
    recording->addWidget(outcome_);
    column->addLayout(recording);

    auto* follow = new QHBoxLayout;
    following_ = digitsLabel(QString(), ui::TextStyle::caption, this);
    following_->setWordWrap(true);
    follow->addWidget(following_, 1);
    saveLog_ = new QPushButton(QStringLiteral("Save Last 15 Minutes"), this);
    follow->addWidget(saveLog_, 0, Qt::AlignTop);
    column->addLayout(follow);

    column->addWidget(wrapped(secondaryLabel(
        QStringLiteral("Signal strengths and names only, kept in memory. Distances assume a typical phone at 1 m."),
        ui::TextStyle::caption, this)));
    column->addStretch();

    connect(listen_, &QCheckBox::toggled, this, [this](bool on) {
        // Nothing to do if the monitor already agrees with the box. Only the debug reason is added
        // or removed here, so scans running for other reasons go on.
        if (on == proximity_.scanReasons().contains(Scan::debug)) return;
        if (on) {
            proximity_.startScanning(Scan::debug);
        } else {
            proximity_.stopScanning(Scan::debug);
        }
        // Sets the box from the monitor's actual state, whatever came of the call above.
        refreshListening();
    });
    connect(namedOnly_, &QCheckBox::toggled, this, &BluetoothDebugView::refreshList);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &BluetoothDebugView::selectionChanged);
    connect(record_, &QPushButton::clicked, this, [this] {
        if (selection_) proximity_.startRecording(*selection_, label_->text().toStdString());
    });
    connect(stop_, &QPushButton::clicked, this, [this] { proximity_.stopRecording(); });
    connect(saveLog_, &QPushButton::clicked, this,
            [this] { proximity_.saveFollowLog(label_->text().toStdString()); });

    using M = ProximityMonitor;
    // The signals in one braced list must share one signature, because the loop variable has a
    // single type. Each group leads to the refresh method that shows its values.
    for (auto signal : {&M::scanReasonsChanged, &M::availabilityChanged, &M::scanErrorChanged, &M::signalErrorChanged})
        connect(&proximity_, signal, this, &BluetoothDebugView::refreshListening);
    for (auto signal : {&M::devicesChanged, &M::lastHeardChanged, &M::nowChanged})
        connect(&proximity_, signal, this, &BluetoothDebugView::refreshList);
    for (auto signal : {&M::recordingStartedAtChanged, &M::lastRecordingURLChanged, &M::recordingErrorChanged})
        connect(&proximity_, signal, this, &BluetoothDebugView::refreshRecording);
    for (auto signal : {&M::followedDeviceIDChanged, &M::deviceStateChanged, &M::estimatedDistanceChanged,
                        &M::lastMoveChanged, &M::systemConnectedChanged})
        connect(&proximity_, signal, this, &BluetoothDebugView::refreshFollowing);

    // The signals report only later changes, so the starting state is read once here. This has to
    // come last, as the refresh methods touch widgets from all parts of the panel.
    refreshListening();
    refreshList();
    refreshRecording();
    refreshFollowing();
}

BluetoothDebugView::~BluetoothDebugView() { elapsedTick_.cancel(); }

// No id, or one that isn't in the list, clears the selection; a device hidden by the names filter
// counts as not in the list. selection_ isn't set here but follows through selectionChanged.
void BluetoothDebugView::select(const std::optional<std::string>& id) {
    const auto row = id ? model_->rowOf(*id) : std::nullopt;
    if (row) {
        list_->selectionModel()->select(model_->index(*row), QItemSelectionModel::ClearAndSelect);
    } else {
        list_->selectionModel()->clearSelection();
    }
}

void BluetoothDebugView::selectionChanged() {
    // refreshList is restoring the selection itself; going on would call it again from within.
    if (restoringSelection_) return;
    const QModelIndexList rows = list_->selectionModel()->selectedIndexes();
    std::optional<std::string> selection;
    if (!rows.isEmpty()) selection = rows.first().data(DeviceListModel::IdRole).toString().toStdString();
    if (selection == selection_) return;
    selection_ = selection;
    // The filter spares the selected device, so a nameless one may have to leave the list once it
    // is deselected. The Record button depends on the selection too.
    refreshList();
    refreshRecording();
}

void BluetoothDebugView::refreshListening() {
    const bool listening = proximity_.scanReasons().contains(Scan::debug);
    // setChecked would otherwise emit toggled and run the handler meant for the user's clicks.
    const QSignalBlocker blocker(listen_);
    listen_->setChecked(listening);
    const auto problem = bluetoothdebug::problem(proximity_.scanReasons(), proximity_.availability(),
                                                 proximity_.service(), proximity_.scanError(),
                                                 proximity_.signalError(), proximity_.serviceError());
    problem_->setVisible(problem.has_value());
    problem_->setText(problem.value_or(QString()));
    // Whether the Record button is enabled depends on the debug scan reason, which may just have
    // changed.
    refreshRecording();
}

// Rebuilds the rows from the monitor, then selects the remembered device again. Resetting the
// model clears the selection without emitting selectionChanged, so selection_ still has the id. It
// also keeps the id of a device that has dropped out, which is selected again when it returns.
void BluetoothDebugView::refreshList() {
    model_->setSections(bluetoothdebug::sections(proximity_, namedOnly_->isChecked(), selection_));
    // A list that started over has lost its selection: give it back, if the row is still there.
    restoringSelection_ = true;
    const auto row = selection_ ? model_->rowOf(*selection_) : std::nullopt;
    const QModelIndexList selected = list_->selectionModel()->selectedIndexes();
    // Selects only if the row isn't selected already, so an ordinary refresh leaves the selection
    // alone.
    if (row && (selected.isEmpty() || selected.first().row() != *row)) {
        list_->selectionModel()->select(model_->index(*row), QItemSelectionModel::ClearAndSelect);
    }
    // The flag can drop at once, since the selection signal has been handled by the time select
    // returns.
    restoringSelection_ = false;
}

void BluetoothDebugView::refreshRecording() {
    const bool recording = proximity_.recordingStartedAt().has_value();
    record_->setVisible(!recording);
    // Recording needs a selected device and the Listen box's own scan reason; a scan running for
    // another reason isn't enough.
    record_->setEnabled(selection_.has_value() && proximity_.scanReasons().contains(Scan::debug));
    recordingRow_->setVisible(recording);
    // Starts the clock when a recording has begun and stops it when none is running.
    tickElapsed();

    outcome_->set(proximity_.lastRecordingURL(), proximity_.recordingError());
}

void BluetoothDebugView::refreshFollowing() {
    following_->setText(bluetoothdebug::followingText(proximity_));
    saveLog_->setEnabled(proximity_.followedDeviceID().has_value());
}

// Redraws the time since the recording started each time its whole seconds change.
void BluetoothDebugView::tickElapsed() {
    // refreshRecording calls this as well as the timer does. Without the cancel, each such call
    // would start one more chain of ticks.
    elapsedTick_.cancel();
    const auto started = proximity_.recordingStartedAt();
    if (!started) return;
    const double startedAt = std::chrono::duration<double>(started->time_since_epoch()).count();
    // Both times must be seconds from the same epoch. If the start lies slightly ahead of the
    // scheduler's clock, the time shows as zero rather than negative.
    const double elapsed = std::max(0.0, scheduler_.now() - startedAt);
    elapsed_->setText(debug::timerText(elapsed));
    QPointer<BluetoothDebugView> self(this);
    // Waits until the next whole second: at 3.25 elapsed that is 3 + 1 − 3.25 = 0.75 seconds. The
    // 1e-9 counts a value just short of 4 as 4, so the next tick comes about a second later, not
    // almost at once.
    elapsedTick_ = scheduler_.after(std::floor(elapsed + 1e-9) + 1 - elapsed, [self] {
        if (self) self->tickElapsed();
    });
}

}  // namespace corvane
