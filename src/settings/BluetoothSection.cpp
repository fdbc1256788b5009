/*
 * Keeps a settings section and a modal sheet in step with the one paired device held in the
 * model's preferences. The section shows either the row for adding or the row of the paired
 * device, and both lead to the same sheet, which hands the chosen device to the model and closes.
 * Changes are written to the model, and both widgets redraw in refresh(), which is connected to
 * preferencesChanged and reads everything anew. Proximity readings reach refresh() through an
 * observer registered with the environment.
 */
#include "settings/BluetoothSection.h"

#include <cmath>
#include <tuple>

#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

PairedDeviceRow::PairedDeviceRow(std::function<void()> replace, std::function<void()> remove, QWidget* parent)
    : SettingRow("dot.radiowaves.left.and.right", ui::colors::blue, QString(), QString(), new QToolButton, parent) {
    // The button is made in the base's argument list because the base is constructed before menu_
    // can be set. The cast relies on control() giving back that same button.
    menu_ = static_cast<QToolButton*>(control());
    menu_->setAccessibleName(tr("Device"));
    menu_->setAutoRaise(true);
    menu_->setIcon(ui::symbolPixmap("ellipsis.circle", QSize(18, 18), palette().color(QPalette::WindowText),
                                    devicePixelRatioF()));
    menu_->setIconSize(QSize(18, 18));
    // The button has no action of its own, so a press opens the menu at once; the style rule below
    // hides the arrow Qt would add for the menu.
    menu_->setPopupMode(QToolButton::InstantPopup);
    menu_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;width:0;}"));
    auto* menu = new QMenu(menu_);
    menu->addAction(tr("Replace with Another Device…"), this, std::move(replace));
    menu->addAction(tr("Remove…"), this, std::move(remove));
    menu_->setMenu(menu);
}

// The subtitle depends on the current proximity as well as on the device, so this has to be called
// again when a reading changes, not only when another device is paired.
void PairedDeviceRow::show(const PairedDevice& device, const settings::ProximityView& proximity) {
    setSymbol(settings::pairedDeviceSymbol(device));
    setTitle(QString::fromStdString(device.name));
    setSubtitle(settings::pairedDeviceSubtitle(device, proximity));
}

// Both device rows are built once and kept; refresh() decides which one is seen. It therefore
// comes last, after the rows and the slider it works on exist.
BluetoothSection::BluetoothSection(AppModel& model, SettingsEnvironment environment, QWidget* parent)
    : FormSection(parent), model_(model), environment_(std::move(environment)) {
    setHeaderText(tr("Phone or watch"));
    setFooterText(tr("Bluetooth only tells roughly how far away it is: a pocket, a wall or how the device lies "
                     "changes its signal a lot."));

    auto* addButton = new QPushButton(tr("Add Device…"));
    connect(addButton, &QPushButton::clicked, this, &BluetoothSection::add);
    addRow_ = new SettingRow("plus", ui::colors::blue, tr("Your phone or watch"),
                             tr("Hold it next to your computer and it is found by its signal."), addButton);
    addRow(addRow_);
    // Replacing uses the same sheet as adding. The sheet finds the paired device by itself and
    // words its explanation accordingly.
    deviceRow_ = new PairedDeviceRow([this] { add(); }, [this] { confirmRemove(); });
    addRow(deviceRow_);

    auto* slider = new QWidget;
    auto* sliderLayout = new QHBoxLayout(slider);
    sliderLayout->setContentsMargins(0, 0, 0, 0);
    distance_ = new QSlider(Qt::Horizontal);
    distance_->setAccessibleName(tr("Lock when it is"));
    distance_->setRange(0, 12);  // 2 ... 8 m in steps of 0.5
    distance_->setPageStep(1);
    sliderLayout->addWidget(secondaryLabel(tr("Close")));
    sliderLayout->addWidget(distance_);
    sliderLayout->addWidget(secondaryLabel(tr("Far")));
    slider->setFixedWidth(220);
    // The slider counts whole steps: step 6 gives 2 + 6 * 0.5 = 5 m. refresh() blocks the slider's
    // signals while it sets the value, so its own updates do not end up here.
    connect(distance_, &QSlider::valueChanged, this, [this](int steps) {
        const double metres = 2 + steps * 0.5;
        Preferences preferences = model_.preferences();
        // NaN differs from everything, so a stored NaN is replaced.
        if (!(metres == preferences.proximityDistance)) {
            preferences.proximityDistance = metres;
            model_.setPreferences(preferences);
        }
    });
    distanceRow_ = new SettingRow("arrow.left.and.right", ui::colors::blue, tr("Lock when it is"), std::nullopt, slider);
    addRow(distanceRow_);

    connect(&model_, &AppModel::preferencesChanged, this, &BluetoothSection::refresh);
    // A reading that arrives while the section is hidden is skipped. Nothing is lost by that,
    // since refresh() asks the environment for the current proximity instead of using a value
    // passed to the observer.
    environment_.observeProximity(this, [this] {
        if (isVisible()) refresh();
    });
    refresh();
}

void BluetoothSection::refresh() {
    const auto& paired = model_.preferences().pairedDevice;
    addRow_->setVisible(!paired);
    deviceRow_->setVisible(paired.has_value());
    if (paired) deviceRow_->show(*paired, environment_.proximity());

    // A note does two things: it appears under the title and it disables the row. Without a note
    // the slider can be used.
    const auto note = settings::distanceNote(paired);
    distanceRow_->setSubtitle(note);
    distanceRow_->setEnabled(!note);
    // Without the blocker, setValue() would run the slider's handler and write the rounded value
    // back: a stored 3.2 m is 2.4 steps, rounds to 2, and would be saved as 3 m just by being
    // shown.
    const QSignalBlocker block(distance_);
    const double distance = model_.preferences().proximityDistance;
    // The reverse of the slider's formula: 5 m gives (5 - 2) / 0.5 = 6. Values outside the range
    // stop at an end, so 1 m gives -2 and shows as 0, and 20 m gives 36 and shows as 12. NaN and
    // infinity count as 0, because converting NaN to int is undefined.
    const double steps = std::isfinite(distance) ? std::round((distance - 2) / 0.5) : 0;
    distance_->setValue(int(std::clamp(steps, 0.0, 12.0)));
}

// Rejecting a dialog emits finished, and the handlers connected in add() and confirmRemove() then
// set these pointers back to null. The device stays paired, since the Remove button was not the
// one clicked.
void BluetoothSection::appear() {
    if (sheet_) sheet_->reject();
    if (removal_) removal_->reject();
}

// open() returns at once, so a second call can come while the sheet is up; the pointer keeps that
// from opening another. The sheet deletes itself on closing, so the pointer must be cleared on
// finished, which comes after both accept and reject.
void BluetoothSection::add() {
    if (sheet_) return;
    auto* sheet = new AddDeviceSheet(model_, environment_, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this] { sheet_ = nullptr; });
    sheet->open();
}

void BluetoothSection::confirmRemove() {
    if (removal_) return;
    auto* box = new QMessageBox(window());
    // The question contains the device's name, which comes from outside; a name with markup in it
    // would otherwise be shown as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Corvane"));
    box->setText(tr("Remove %1?").arg(QString::fromStdString(model_.deviceName())));
    box->setInformativeText(tr("Corvane forgets it, and what it learned about it."));
    QPushButton* remove = box->addButton(tr("Remove"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    // Enter answers Cancel, so removing takes a deliberate choice of the other button.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    removal_ = box;
    // The answer is found by comparing buttons, so Esc and Cancel both count as no. The box is
    // still alive here, because deletion on close is deferred to the event loop.
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        removal_ = nullptr;
        if (box->clickedButton() == remove) model_.removeDevice();
    });
    box->open();
}

// ---------------------------------------------------------------------------------------------

AddDeviceSheet::AddDeviceSheet(AppModel& model, SettingsEnvironment environment, QWidget* parent)
    : QDialog(parent), model_(model), environment_(std::move(environment)) {
    setWindowTitle(tr("Add your phone or watch"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(440, 420);
    // The name is copied once, so the explanation goes on naming the device that was paired when
    // the sheet was made, even if the preferences change while it is open.
    if (const auto& paired = model_.preferences().pairedDevice) replacing_ = paired->name;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    auto* title = plainLabel(tr("Add your phone or watch"));
    QFont titleFont = ui::font(ui::TextStyle::title3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);
    explanation_ = secondaryLabel({});
    explanation_->setWordWrap(true);
    layout->addWidget(explanation_);

    // This row and the list below have the same stretch and take turns filling the middle of the
    // sheet: refresh() shows the row when there are no candidates and the list otherwise.
    listening_ = new QWidget;
    auto* listening = new QHBoxLayout(listening_);
    listening->addStretch(1);
    auto* spinner = new QProgressBar;
    // A range of 0 to 0 makes Qt draw a busy indicator instead of a share done.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(60, 8);
    listening->addWidget(spinner);
    listening->addSpacing(8);
    listeningText_ = secondaryLabel({});
    listening->addWidget(listeningText_);
    listening->addStretch(1);
    layout->addWidget(listening_, 1);

    list_ = new QListWidget;
    list_->setAlternatingRowColors(true);
    // Rows are not chosen by selecting them but by the button each one carries, so the list takes
    // neither selection nor focus.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(list_, 1);

    auto* buttons = new QHBoxLayout;
    toggle_ = new QPushButton;
    toggle_->setFlat(true);
    toggle_->setCursor(Qt::PointingHandCursor);
    toggle_->setStyleSheet(QStringLiteral("QPushButton{border:none;color:%1;text-align:left;padding:0;}")
                               .arg(ui::colors::blue.name()));
    connect(toggle_, &QPushButton::clicked, this, [this] { setShowAll(!showAll_); });
    buttons->addWidget(toggle_);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(tr("Cancel"));
    // Push buttons in a dialog are auto-default, so without this Enter could press Cancel.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);  // Esc rejects as well
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    connect(&model_, &AppModel::preferencesChanged, this, &AddDeviceSheet::refresh);
    environment_.observeProximity(this, [this] { refresh(); });
    refresh();
}

QString AddDeviceSheet::explanation() const { return explanation_->text(); }

// isHidden() reads the widget's own flag, so the answer is right even before the sheet is on
// screen, when isVisible() would still be false.
QString AddDeviceSheet::emptyText() const { return listening_->isHidden() ? QString() : listeningText_->text(); }

// The flag is set first because refresh() reads it for the explanation, the button's text and the
// choice of candidates.
void AddDeviceSheet::setShowAll(bool showAll) {
    showAll_ = showAll;
    refresh();
}

void AddDeviceSheet::add(const BluetoothDevice& device) {
    model_.addDevice(device);
    accept();
}

// Runs for each reading, preference change and switch of the filter. The texts are set every time,
// while the rows are kept if they would look the same.
void AddDeviceSheet::refresh() {
    const settings::ProximityView proximity = environment_.proximity();
    explanation_->setText(settings::addDeviceExplanation(showAll_, replacing_));
    toggle_->setText(showAll_ ? tr("Only Devices Next to the Computer") : tr("Show All Nearby Devices"));
    auto candidates = settings::addDeviceCandidates(proximity, showAll_);
    listeningText_->setText(proximity.availability == BluetoothAvailability::off ? tr("Bluetooth is off.")
                                                                                 : tr("Listening…"));
    const auto& paired = model_.preferences().pairedDevice;
    std::optional<std::string> pairedRadio;
    if (paired) pairedRadio = paired->radioID;
    // Rows are made again only when they change, so a button is not replaced under the pointer.
    auto shown = [](const std::vector<BluetoothDevice>& list) {
        // Compares just what a row is made from: id, name and category. A change in another part
        // of a device leaves the rows alone, but a new order, such as B, A after A, B, counts as a
        // change.
        std::vector<std::tuple<std::string, std::string, DeviceCategory>> rows;
        for (const auto& d : list) rows.emplace_back(d.id, d.displayName(), d.category());
        return rows;
    };
    // The paired radio is compared too, because it decides whether a row says "Added" or has a
    // button, even when the devices are the same.
    const bool same = shown(candidates) == shown(candidates_) && pairedRadio == shownPairedRadio_ &&
                      list_->count() == int(candidates.size());
    // An empty result goes on although nothing changed. At the first refresh both lists are empty,
    // and the code below is what shows the listening row and hides the list.
    if (same && !candidates.empty()) {
        candidates_ = std::move(candidates);  // the order and readings, for whoever asks
        return;
    }
    candidates_ = std::move(candidates);
    shownPairedRadio_ = pairedRadio;
    listening_->setVisible(candidates_.empty());
    list_->setVisible(!candidates_.empty());
    list_->clear();
    for (const auto& device : candidates_) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 4, 8, 4);
        layout->setSpacing(12);
        auto* icon = new QLabel;
        icon->setFixedWidth(32);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(ui::symbolPixmap(symbol(device.category()), QSize(22, 22), ui::secondary(palette()),
                                         devicePixelRatioF()));
        layout->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(plainLabel(QString::fromStdString(device.displayName())));
        auto* category = secondaryLabel(settings::categoryTitle(device.category()));
        category->setFont(ui::font(ui::TextStyle::caption));
        texts->addWidget(category);
        layout->addLayout(texts);
        layout->addStretch(1);
        if (paired && paired->radioID == device.id) {
            layout->addWidget(secondaryLabel(tr("Added")));
        } else {
            auto* add = new QPushButton(tr("Add"));
            add->setAutoDefault(false);
            // The device is captured by value: the loop's reference points into candidates_, which
            // a later refresh replaces while the button may still exist.
            connect(add, &QPushButton::clicked, this, [this, device] { this->add(device); });
            layout->addWidget(add);
        }
        // Given the list as parent, the item appends itself. It needs the row's size hint because
        // the list does not take an item's height from the widget set on it, and setItemWidget()
        // makes the list the row's owner.
        auto* item = new QListWidgetItem(list_);
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
    }
}

}  // namespace corvane
