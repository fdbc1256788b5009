/*
 * Builds the main settings page once and from then on only updates it. build() makes the sections
 * and connects each control to a change of the model or a callback; refresh() goes the other way,
 * setting the controls from the model, the preferences and the environment whenever the model
 * signals a change. Most preferences are changed through write(). Opening at login is not a
 * preference: its state and last error are kept in the page, read by appear() and changed by
 * setLaunchAtLogin().
 */
#include "settings/MainSettings.h"

#include <cmath>

#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include "settings/BluetoothSection.h"
#include "settings/Controls.h"
#include "settings/SettingRow.h"
#include "settings/SettingsTexts.h"
#include "settings/ShortcutRecorder.h"
#include "support/Version.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

namespace {

QPushButton* button(const QString& text) {
    auto* b = new QPushButton(text);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

// The order has to match the segments of the detection picker: Camera, Bluetooth, Both. The table
// is used both ways: choosing segment 2 stores cameraAndBluetooth, and refresh() looks the stored
// mode up to find its segment.
constexpr Preferences::DetectionMode kModes[] = {Preferences::DetectionMode::camera,
                                                 Preferences::DetectionMode::bluetooth,
                                                 Preferences::DetectionMode::cameraAndBluetooth};

}  // namespace

MainSettings::MainSettings(AppModel& model, SettingsEnvironment environment,
                           std::function<void(AppModel::SettingsPage)> open, QWidget* parent)
    : FormPage(parent), model_(model), environment_(std::move(environment)), open_(std::move(open)) {
    // build() goes first because the other two use the widgets it makes, and appear() reads the
    // login state that refresh() then shows. The signals are connected after both, so none can
    // reach a page that is half built.
    build();
    appear();
    for (auto signal : {&AppModel::isEnabledChanged, &AppModel::preferencesChanged, &AppModel::isRestLockedChanged,
                        &AppModel::calibrationChanged, &AppModel::calibrationStepChanged,
                        &AppModel::enrolledPrintCountChanged, &AppModel::cameraStatusChanged,
                        &AppModel::enrolmentChanged, &AppModel::reactionsEnabledChanged,
                        &AppModel::isToggleShortcutActiveChanged, &AppModel::statusChanged,
                        &AppModel::settingsProblemChanged, &AppModel::facePrintsProblemChanged})
        connect(&model_, signal, this, &MainSettings::refresh);
    refresh();
}

// Deleting a child also takes it out of its parent's list, so the base does not delete it again.
// The model and the other widgets still exist at this point.
MainSettings::~MainSettings() {
    // The recorder reads the shortcut through this page when it is hidden, which the widget base
    // does for a shown page after this destructor: it goes first.
    delete parts_.shortcut;
}

// The change is made on a copy of the current preferences, so a control alters its own field and
// carries the others along as they are.
void MainSettings::write(const std::function<void(Preferences&)>& change) {
    Preferences preferences = model_.preferences();
    change(preferences);
    model_.setPreferences(preferences);  // stores and applies only a real change
}

void MainSettings::build() {
    Parts& p = parts_;

    // Settings that do not reach the disk: said above everything else, where the change was made.
    p.storage = addSection();
    p.unsavedRow = new SettingRow("exclamationmark.triangle.fill", ui::colors::orange, tr("Settings not saved"),
                                  QString());
    p.storage->addRow(p.unsavedRow);
    p.savedAgainRow = new SettingRow("checkmark.circle.fill", ui::colors::green, tr("Settings saved again"),
                                     tr("Your changes are kept again."));
    p.storage->addRow(p.savedAgainRow);

    // Updates.
    p.updates = addSection();
    p.checkForUpdates = button(tr("Check for Updates…"));
    // The lock is asked again at the click, because the button's enabled state is only as fresh as
    // the last refresh().
    connect(p.checkForUpdates, &QPushButton::clicked, this, [this] {
        if (model_.isRestLocked()) return;
        window()->activateWindow();
        model_.checkForUpdates();
    });
    p.updatesRow = new SettingRow("arrow.down.circle", ui::colors::gray, tr("Updates"),
                                  settings::versionSubtitle(settings::bundleVersion(kShortVersion, kBuildNumber)),
                                  p.checkForUpdates);
    p.updates->addRow(p.updatesRow);

    // Shield.
    p.shield = addSection();
    p.shield->setFooterText(
        tr("Everything runs on this computer. Camera images and Bluetooth signals are never saved or sent anywhere."));
    p.on = new ToggleSwitch(tr("On"));
    // By the time this runs, the click has already flipped the switch. clicked is used rather than
    // toggled, so the model is asked only when the user acts.
    connect(p.on, &ToggleSwitch::clicked, this, [this](bool on) {
        model_.setEnabled(on);
        // The switch shows the model's flag, which may wait for the owner's authentication.
        refresh();
    });
    p.onRow = new SettingRow("power", ui::colors::green, tr("On"), QString(), p.on);
    p.shield->addRow(p.onRow);
    p.detection = new SegmentedControl(tr("Detection"), {tr("Camera"), tr("Bluetooth"), tr("Both")});
    // The index goes straight into kModes, which is why the picker must have exactly as many
    // segments as that table has entries.
    connect(p.detection, &SegmentedControl::chosen, this,
            [this](int index) { write([&](Preferences& prefs) { prefs.detectionMode = kModes[index]; }); });
    p.shield->addRow(new SettingRow("antenna.radiowaves.left.and.right", ui::colors::blue, tr("Detection"),
                                    tr("The camera, your phone or watch over Bluetooth, or both."), p.detection));

    // Camera.
    p.camera = addSection();
    p.camera->setHeaderText(tr("Camera"));
    p.calibrate = button(tr("Calibrate…"));
    connect(p.calibrate, &QPushButton::clicked, this, [this] {
        if (model_.canCalibrate() && !model_.isRestLocked()) model_.calibrate();
    });
    p.calibrationRow = new SettingRow("scope", ui::colors::purple, tr("Calibration"), QString(), p.calibrate);
    p.camera->addRow(p.calibrationRow);
    p.onlookers = new ToggleSwitch(tr("Onlookers"));
    // toggled also fires when code changes the switch, unlike clicked. This is why refresh() has
    // to block the signals of this switch and the others connected the same way; otherwise showing
    // a value would write it.
    connect(p.onlookers, &ToggleSwitch::toggled, this,
            [this](bool on) { write([&](Preferences& prefs) { prefs.onlookersEnabled = on; }); });
    p.camera->addRow(new SettingRow("person.2.fill", ui::colors::blue, tr("Onlookers"),
                                    tr("Blur when someone else looks at your screen."), p.onlookers));

    // A row has room for one control, so the mark and the two buttons share a container. refresh()
    // shows the mark and Forget only once a print is stored, while Set Up stays and changes its
    // text.
    auto* faceControls = new QWidget;
    auto* faceLayout = new QHBoxLayout(faceControls);
    faceLayout->setContentsMargins(0, 0, 0, 0);
    auto* mark = new QLabel;
    mark->setPixmap(ui::symbolPixmap("checkmark.circle.fill", QSize(16, 16), ui::colors::green, devicePixelRatioF()));
    mark->setToolTip(tr("Set up. Your face prints are kept in the keyring on this computer."));
    p.enrolledMark = mark;
    p.forget = button(tr("Forget"));
    connect(p.forget, &QPushButton::clicked, this, [this] { model_.forgetFaceEnrolment(); });
    p.setUp = button(tr("Set Up…"));
    connect(p.setUp, &QPushButton::clicked, this, [this] { model_.startFaceEnrolment(); });
    faceLayout->addWidget(mark);
    faceLayout->addWidget(p.forget);
    faceLayout->addWidget(p.setUp);
    p.camera->addRow(new SettingRow("faceid", ui::colors::orange, tr("Rurareduz Ur"),
                                    tr("Experiment: tells you apart from someone else in your chair."), faceControls));
    // The keyring did not take a write or a delete: said beside the controls that asked for it.
    p.facePrintsRow = new SettingRow("exclamationmark.triangle.fill", ui::colors::orange, tr("Keyring"), QString());
    p.camera->addRow(p.facePrintsRow);
    p.camera->addRow(new NavigationRow(
        "slider.horizontal.3", ui::colors::gray, tr("Sensitivity"),
        tr("How far you can turn, how quickly it blurs, and how far away people count."),
        [this] { open_(AppModel::SettingsPage::sensitivity); }));
    p.energyRow = new SettingRow("leaf.fill", ui::colors::green, tr("Save energy"),
                                 tr("Turn off Gestures for Corvane in the desktop’s video effects settings while the "
                                    "shield is on. It uses about a third less energy."));
    p.camera->addRow(p.energyRow);

    // Phone or watch.
    p.bluetooth = new BluetoothSection(model_, environment_);
    addSection(p.bluetooth);

    // Blur.
    p.blur = addSection();
    p.blur->setHeaderText(tr("Blur"));
    p.strength = new SegmentedControl(tr("Strength"), {tr("Standard"), tr("Strong")});
    // Segment 0 is standard and the other is strong; refresh() uses the same order to show the
    // stored strength.
    connect(p.strength, &SegmentedControl::chosen, this, [this](int index) {
        write([&](Preferences& prefs) {
            prefs.blurStrength = index == 0 ? Preferences::BlurStrength::standard : Preferences::BlurStrength::strong;
        });
    });
    p.blur->addRow(new SettingRow("circle.lefthalf.filled", ui::colors::teal, tr("Strength"), std::nullopt, p.strength));

    auto* darken = new QWidget;
    auto* darkenLayout = new QHBoxLayout(darken);
    darkenLayout->setContentsMargins(0, 0, 0, 0);
    p.dimming = new QSlider(Qt::Horizontal);
    p.dimming->setAccessibleName(tr("Darken"));
    p.dimming->setRange(0, 12);  // 0 ... 0.6 in steps of 0.05
    p.dimming->setPageStep(1);
    p.dimming->setFixedWidth(150);
    p.dimmingText = plainLabel({});
    // The fixed width and digits of equal width keep the slider from shifting when the text grows
    // from one digit to two.
    p.dimmingText->setFixedWidth(44);
    p.dimmingText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    p.dimmingText->setFont(ui::monospacedDigits(ui::font(ui::TextStyle::body)));
    darkenLayout->addWidget(p.dimming);
    darkenLayout->addWidget(p.dimmingText);
    // Multiplying by 5 and dividing once by 100 gives the double closest to the decimal value: 3
    // steps are 15 / 100.0 = 0.15, whereas 3 * 0.05 comes out slightly above it.
    connect(p.dimming, &QSlider::valueChanged, this,
            [this](int steps) { write([&](Preferences& prefs) { prefs.dimming = steps * 5 / 100.0; }); });
    p.blur->addRow(new SettingRow("moon.fill", ui::colors::indigo, tr("Darken"), std::nullopt, darken));

    p.allowScreenRecording = button(tr("Allow…"));
    // Nothing is redrawn here. The row disappears at a later refresh(), once the environment says
    // that capture is allowed.
    connect(p.allowScreenRecording, &QPushButton::clicked, this, [this] { environment_.requestScreenCapture(); });
    p.screenRecordingRow =
        new SettingRow("rectangle.dashed.badge.record", ui::colors::yellow, tr("Blur the screen’s picture"),
                       tr("Needs Screen Recording. Without it the screen turns grey instead."), p.allowScreenRecording);
    p.blur->addRow(p.screenRecordingRow);

    // Controls.
    p.controls = addSection();
    p.controls->setHeaderText(tr("Controls"));
    // The recorder knows nothing of the model: it reads and stores the shortcut through these two
    // functions. The setter may also be given no shortcut, which is stored as such.
    p.shortcut = new ShortcutRecorder({[this] { return model_.preferences().toggleShortcut; },
                                       [this](std::optional<Shortcut> shortcut) {
                                           write([&](Preferences& prefs) { prefs.toggleShortcut = shortcut; });
                                       }});
    p.shortcutRow = new SettingRow("keyboard", ui::colors::gray, tr("Shortcut"), QString(), p.shortcut);
    p.controls->addRow(p.shortcutRow);
    p.showInNotch = new ToggleSwitch(tr("Show in top panel"));
    connect(p.showInNotch, &ToggleSwitch::toggled, this,
            [this](bool on) { write([&](Preferences& prefs) { prefs.showInNotch = on; }); });
    p.controls->addRow(new SettingRow(
        "rectangle.topthird.inset.filled", ui::colors::gray, tr("Show in top panel"),
        tr("Hover over the panel at the top of the screen for controls; it also shows why the screen is blurred."),
        p.showInNotch));
    p.showInMenuBar = new ToggleSwitch(tr("Show in tray"));
    connect(p.showInMenuBar, &ToggleSwitch::toggled, this,
            [this](bool on) { write([&](Preferences& prefs) { prefs.showInMenuBar = on; }); });
    p.controls->addRow(new SettingRow("menubar.rectangle", ui::colors::gray, tr("Show in tray"),
                                      tr("The tray icon has the same controls as the top panel."), p.showInMenuBar));
    p.openAtLogin = new ToggleSwitch(tr("Open at login"));
    // This switch does not go through write(), because registering can fail and the outcome has to
    // be shown.
    connect(p.openAtLogin, &ToggleSwitch::toggled, this, &MainSettings::setLaunchAtLogin);
    p.loginRow = new SettingRow("person.crop.circle", ui::colors::gray, tr("Open at login"), std::nullopt,
                                p.openAtLogin);
    p.controls->addRow(p.loginRow);

    // Acknowledgements.
    p.acknowledgements = addSection();
    p.acknowledgements->addRow(new NavigationRow("heart.fill", QColor(0xFF, 0x2D, 0x55), tr("Acknowledgements"),
                                                 std::nullopt,
                                                 [this] { open_(AppModel::SettingsPage::acknowledgements); }));
    finish();
}

// Sets the whole page on each call, whichever signal caused it, so it can be called at any time
// after build(). Controls whose signals would write to the model are set with those signals
// blocked.
void MainSettings::refresh() {
    Parts& p = parts_;
    const Preferences& prefs = model_.preferences();
    using Mode = Preferences::DetectionMode;
    const bool watching = model_.cameraStatus().kind == AppModel::CameraStatus::Kind::watching;

    const auto& unsaved = model_.settingsProblem();
    // The section is there only while one of its two rows is. A present problem wins: if settings
    // were saved again earlier but a problem exists now, only the unsaved row shows.
    p.storage->setVisible(unsaved || model_.settingsSavedAgain());
    p.unsavedRow->setVisible(bool(unsaved));
    p.savedAgainRow->setVisible(!unsaved && model_.settingsSavedAgain());
    if (unsaved) {
        //: %1 says why, e.g. "the disk is full".
        p.unsavedRow->setSubtitle(tr("They can’t be saved: %1. Your changes last only until Corvane quits.")
                                      .arg(QString::fromStdString(*unsaved)));
    }

    p.checkForUpdates->setEnabled(!model_.isRestLocked());

    {
        const QSignalBlocker block(p.on);
        p.on->setChecked(model_.isEnabled());
    }
    p.onRow->setSubtitle(settings::onSubtitle(prefs.detectionMode));
    // The picker's setIndex() does not emit chosen(), so no blocker is needed here.
    for (int i = 0; i < 3; ++i)
        if (kModes[i] == prefs.detectionMode) p.detection->setIndex(i);

    // Each section is hidden only in the mode that leaves it out, so with both sources in use both
    // sections show.
    p.camera->setVisible(prefs.detectionMode != Mode::bluetooth);
    p.bluetooth->setVisible(prefs.detectionMode != Mode::camera);
    // isVisibleTo() ignores whether the page itself is on screen, so the section is also brought
    // up to date before the page is first shown. It skips proximity readings while hidden and may
    // be out of date when a change of mode brings it back.
    if (p.bluetooth->isVisibleTo(this)) p.bluetooth->refresh();

    p.calibrationRow->setSubtitle(model_.calibration()
                                      ? tr("Where you normally look at the screen. It adjusts as you move.")
                                      : tr("Not calibrated yet."));
    p.calibrate->setEnabled(model_.canCalibrate() && !model_.isRestLocked());
    {
        const QSignalBlocker block(p.onlookers);
        p.onlookers->setChecked(prefs.onlookersEnabled);
    }
    // A single stored print is enough to count as set up.
    const bool enrolled = model_.enrolledPrintCount() >= 1;
    p.enrolledMark->setVisible(enrolled);
    p.forget->setVisible(enrolled);
    p.forget->setEnabled(!model_.isRestLocked());
    p.setUp->setText(enrolled ? tr("Set Up Again…") : tr("Set Up…"));
    // Setting up needs a watching camera, no calibration or enrolment under way, and no rest lock.
    // The tooltip explains just the first of these, as that is the one the user can change with
    // the shield's switch.
    p.setUp->setEnabled(watching && !model_.calibrationStep() && !model_.enrolment() && !model_.isRestLocked());
    p.setUp->setToolTip(watching ? QString() : tr("Switch the shield on to set it up."));
    p.energyRow->setVisible(model_.reactionsEnabled());
    const auto& keyring = model_.facePrintsProblem();
    p.facePrintsRow->setVisible(bool(keyring));
    if (keyring) p.facePrintsRow->setSubtitle(QString::fromStdString(*keyring));

    p.strength->setIndex(prefs.blurStrength == Preferences::BlurStrength::standard ? 0 : 1);
    {
        const QSignalBlocker block(p.dimming);
        // The reverse of the slider's formula: 0.35 * 20 = 7. A stored 0.9 gives 18 and stops at
        // 12, a negative value stops at 0, and NaN or infinity counts as 0. Without the blocker
        // above, a stored 0.33 would round to step 7 and be written back as 0.35.
        const double steps = std::isfinite(prefs.dimming) ? std::round(prefs.dimming * 20) : 0;
        p.dimming->setValue(int(std::clamp(steps, 0.0, 12.0)));
    }
    // Made from the stored value, not from the slider's position, which may have been rounded or
    // held at an end.
    p.dimmingText->setText(settings::percentText(prefs.dimming));
    p.screenRecordingRow->setVisible(!environment_.screenCaptureAllowed());

    // The recorder fetches the shortcut through the getter it was given, so it has to be told when
    // to look again.
    p.shortcut->refresh();
    p.shortcutRow->setSubtitle(model_.isToggleShortcutActive()
                                   ? tr("Switches the shield on and off from any app.")
                                   : tr("Another app already uses this shortcut. Choose a different one."));
    {
        // Both are blocked together, as each of them would otherwise write the preferences when
        // set.
        const QSignalBlocker notch(p.showInNotch), tray(p.showInMenuBar);
        p.showInNotch->setChecked(prefs.showInNotch);
        p.showInMenuBar->setChecked(prefs.showInMenuBar);
    }
    // At least one of the two surfaces stays on.
    p.showInNotch->setEnabled(prefs.showInMenuBar);
    // Each switch can be used only while the other is on. With the panel off and the tray on, the
    // tray switch is disabled, so the last way to reach the controls cannot be turned off; turning
    // the panel on frees it again.
    p.showInMenuBar->setEnabled(prefs.showInNotch);

    // Shows the state remembered by the page and does not ask the system at each refresh. A change
    // made elsewhere appears after the next appear().
    setLoginSwitch(launchAtLogin_);
    p.loginRow->setSubtitle(launchAtLoginError_ ? std::optional(QString::fromStdString(*launchAtLoginError_))
                                                : std::nullopt);
}

// Brings the page back to a fresh start: the login state is read again, an old error is dropped
// and open Bluetooth dialogs are closed. Where there is no login item, the switch shows off. The
// subtitle is cleared here because this method does not call refresh() itself.
void MainSettings::appear() {
    launchAtLogin_ = environment_.launchAtLogin &&
                     environment_.launchAtLogin->status() == LaunchAtLogin::Status::enabled;
    launchAtLoginError_.reset();
    setLoginSwitch(launchAtLogin_);
    parts_.loginRow->setSubtitle(std::nullopt);
    parts_.bluetooth->appear();
}

// The switch's toggled signal leads to setLaunchAtLogin(), which calls refresh(), which calls
// this. Without the blocker, merely showing a state could register or unregister the item.
void MainSettings::setLoginSwitch(bool on) {
    const QSignalBlocker block(parts_.openAtLogin);
    parts_.openAtLogin->setChecked(on);
}

void MainSettings::setLaunchAtLogin(bool on) {
    // Assumes success for now; if the call below fails, the value is read from the item instead.
    launchAtLogin_ = on;
    LaunchAtLogin* item = environment_.launchAtLogin;
    // An empty result means success. The three cases are no login item at all, which gives a fixed
    // message, turning on, and turning off.
    std::optional<std::string> error =
        !item ? std::optional<std::string>(tr("Opening at login is not available.").toStdString())
        : on  ? item->registerItem()
              : item->unregisterItem();
    launchAtLoginError_ = error;
    if (error) {
        // The switch shows the real state, and nothing is changed that the user did not ask for:
        // the error stays on screen.
        launchAtLogin_ = item && item->status() == LaunchAtLogin::Status::enabled;
    }
    // Shows both the state and the error. If turning it on fails and the item is still not
    // enabled, the switch goes back to off with the reason under the title; after a success the
    // earlier error is gone.
    refresh();
}

}  // namespace corvane
