/*
 * Drives the settings pages and their window with an AppModel and faked surroundings, and checks
 * both directions: what a page shows after the model changes, and what the model and the store
 * hold after a control is used. The fixture's environment is a set of callbacks that read its own
 * members, so a test alters a fake and the pages see it at their next read. Tests call make() or
 * watching() before they touch the model. Some changes need a push to arrive: proximityChanged()
 * for Bluetooth, scheduler.runPending() for face print reports, processEvents() for what Qt has
 * posted.
 */
#include <gtest/gtest.h>

#include <map>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QMessageBox>
#include <QToolButton>

#include "app/AppModelHarness.h"
#include "fakes/FakeLaunchAtLogin.h"
#include "settings/AcknowledgementsSettings.h"
#include "settings/BluetoothSection.h"
#include "settings/Controls.h"
#include "settings/MainSettings.h"
#include "settings/SensitivitySettings.h"
#include "settings/SettingsView.h"
#include "settings/SettingsWindowController.h"
#include "settings/ShortcutRecorder.h"
#include "support/DataFiles.h"

namespace corvane {
namespace {

using Mode = Preferences::DetectionMode;

// The environment's callbacks capture the fixture by pointer, so it has to outlive the pages built
// from it. Pages and controllers are locals of the test body, which are destroyed before the
// fixture is.
class SettingsPages : public ModelHarness {
public:
    FakeLaunchAtLogin login;
    settings::ProximityView proximityView;
    // The QPointer turns null once its context object is destroyed. The entry then stays in the
    // list but is skipped, so a test may destroy a page and still call proximityChanged() for the
    // others.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> observers;

    // The proximity callback returns a copy of proximityView as it stands at the call. A page that
    // has already drawn itself therefore keeps the old values until it reads again, which is what
    // the observer callback is for.
    SettingsEnvironment environment() {
        return {.launchAtLogin = &login,
                .screenCaptureAllowed = [] { return true; },
                .requestScreenCapture = [] {},
                .proximity = [this] { return proximityView; },
                .observeProximity = [this](QObject* context,
                                           std::function<void()> changed) { observers.emplace_back(context, changed); }};
    }
    // Call this after altering proximityView while a page is open. Assigning the member alone
    // notifies nobody.
    void proximityChanged() {
        for (auto& [context, changed] : observers)
            if (context) changed();
    }

    // The page is shown at 500 × 690, the size the window test expects of the real window. The
    // caller owns it and can destroy it early, as the test of an interrupted recording does.
    std::unique_ptr<MainSettings> mainPage() {
        auto page = std::make_unique<MainSettings>(*model, environment(), [this](AppModel::SettingsPage p) { opened = p; });
        page->resize(500, 690);
        page->show();
        return page;
    }
    std::optional<AppModel::SettingsPage> opened;
};

// The mode is switched under one page that stays open, so this also proves that sections come back
// after being hidden: Bluetooth mode hides the camera section and the combined mode shows it
// again.
TEST_F(SettingsPages, SectionsFollowTheDetectionMode) {
    make();
    auto page = mainPage();
    const auto& p = page->parts();
    const std::tuple<Mode, bool, bool, const char*> modes[] = {
        {Mode::camera, true, false, "Blurs your screens when you look away, leave, or someone else looks."},
        {Mode::bluetooth, false, true, "Blurs and locks your screens when your phone or watch moves away."},
        {Mode::cameraAndBluetooth, true, true,
         "Blurs your screens when you look away, leave, someone else looks, or your phone or watch moves away."},
    };
    for (auto [mode, camera, bluetooth, subtitle] : modes) {
        auto prefs = model->preferences();
        prefs.detectionMode = mode;
        model->setPreferences(prefs);
        // isVisibleTo() asks whether the widget would be visible if the page were, so the answer
        // depends on what the page hides itself and not on the state of the window.
        EXPECT_EQ(p.camera->isVisibleTo(page.get()), camera);
        EXPECT_EQ(p.bluetooth->isVisibleTo(page.get()), bluetooth);
        EXPECT_EQ(p.onRow->subtitle(), subtitle);
        for (FormSection* always : {p.updates, p.shield, p.blur, p.controls, p.acknowledgements})
            EXPECT_TRUE(always->isVisibleTo(page.get()));
    }
}

TEST_F(SettingsPages, CameraRowsFollowTheModel) {
    watching();
    auto page = mainPage();
    const auto& p = page->parts();
    EXPECT_EQ(p.calibrationRow->subtitle(), "Where you normally look at the screen. It adjusts as you move.");
    EXPECT_TRUE(p.setUp->isEnabled());
    EXPECT_EQ(p.setUp->text(), "Set Up…");
    EXPECT_FALSE(p.forget->isVisibleTo(page.get()));
    EXPECT_TRUE(p.setUp->toolTip().isEmpty());
    EXPECT_FALSE(p.energyRow->isVisibleTo(page.get()));

    // Any stored prints change the button's text and bring up Forget and the mark. Forgetting has
    // to do two things, bring the model's count back to 0 and reach the detector once, and the
    // checks below cover both.
    model->setEnrolledPrintCount(3);
    EXPECT_EQ(p.setUp->text(), "Set Up Again…");
    EXPECT_TRUE(p.forget->isVisibleTo(page.get()));
    EXPECT_TRUE(p.enrolledMark->isVisibleTo(page.get()));
    p.forget->click();
    EXPECT_EQ(model->enrolledPrintCount(), 0);
    EXPECT_EQ(detector->forgets, 1);
    EXPECT_EQ(p.setUp->text(), "Set Up…");
    EXPECT_FALSE(p.forget->isVisibleTo(page.get()));

    p.calibrate->click();  // the countdown starts: calibrating and enrolling are off meanwhile
    EXPECT_TRUE(model->calibrationStep());
    EXPECT_FALSE(p.calibrate->isEnabled());
    EXPECT_FALSE(p.setUp->isEnabled());
    EXPECT_TRUE(p.setUp->toolTip().isEmpty());

    // The countdown had already disabled Set Up, without a tooltip. Switching off keeps it
    // disabled but for a reason the user can act on, so now a tooltip has to appear.
    p.on->click();  // off
    EXPECT_FALSE(model->isEnabled());
    EXPECT_FALSE(p.on->isChecked());
    EXPECT_FALSE(p.setUp->isEnabled());
    EXPECT_EQ(p.setUp->toolTip(), "Switch the shield on to set it up.");

    // The fake is only a source of values. The model takes up the new one in refreshReactions(),
    // and the energy row follows from there.
    reactions.effects = true;
    model->refreshReactions();
    EXPECT_TRUE(p.energyRow->isVisibleTo(page.get()));
}

// Settings that do not reach the disk, and face prints the keyring did not take, are said on the
// page where the change was made, and so is saving working again.
TEST_F(SettingsPages, StorageFailuresAreSaidWhereTheChangeWasMade) {
    watching();
    auto page = mainPage();
    const auto& p = page->parts();
    EXPECT_FALSE(p.storage->isVisibleTo(page.get()));
    EXPECT_FALSE(p.facePrintsRow->isVisibleTo(page.get()));

    // From here on saving fails with this text as the reason, and the row has to quote it. The
    // click merely gives the model something to save.
    store.failing = "the disk is read-only";
    p.onlookers->click();
    EXPECT_TRUE(p.unsavedRow->isVisibleTo(page.get()));
    EXPECT_FALSE(p.savedAgainRow->isVisibleTo(page.get()));
    EXPECT_EQ(p.unsavedRow->subtitle(),
              "They can’t be saved: the disk is read-only. Your changes last only until Corvane quits.");

    store.failing.reset();
    // The second click is another change and so another attempt to save. That success is what
    // swaps the failure row for the one saying that saving works again.
    p.onlookers->click();
    EXPECT_FALSE(p.unsavedRow->isVisibleTo(page.get()));
    EXPECT_TRUE(p.savedAgainRow->isVisibleTo(page.get()));

    model->setEnrolledPrintCount(3);
    p.forget->click();
    // The detector's report reaches the page by way of the scheduler, so the row can be checked
    // only after runPending(). The later report of kind forgotten takes the same path and clears
    // the row.
    detector->reportStore({FaceDetection::StoreReport::Kind::notForgotten, true});
    scheduler.runPending();
    EXPECT_TRUE(p.facePrintsRow->isVisibleTo(page.get()));
    EXPECT_TRUE(p.facePrintsRow->subtitle()->contains("couldn’t be deleted from the keyring"));
    detector->reportStore({FaceDetection::StoreReport::Kind::forgotten, false});
    scheduler.runPending();
    EXPECT_FALSE(p.facePrintsRow->isVisibleTo(page.get()));
}

// Runs the cases in order on one model, so each starts from what the previous ones left. The
// expected value is a full copy of the preferences with one edit, which means a control that also
// touched another field would fail the comparison. A case added in the middle changes the starting
// point of those after it.
TEST_F(SettingsPages, EveryControlWritesItsOnePreference) {
    make();
    auto prefs = model->preferences();
    prefs.detectionMode = Mode::cameraAndBluetooth;
    model->setPreferences(prefs);
    auto page = mainPage();
    const auto& p = page->parts();
    // The sensitivity sliders live in a second view on the same model, while the other controls
    // belong to the page above. Both have to write to the same preferences.
    SettingsView view(*model, environment());
    SensitivitySettings& sensitivity = *view.sensitivityPage();
    // Lock steps are 15 seconds apart and start at 15, so step 3 is 60 s. The lock case below uses
    // step 3 + 4 = 7, which is 15 + 7 × 15 = 120 s, shown as “2 min”.
    const int sixtySecondsStep = 3;  // 15 + 3 × 15

    struct Case {
        const char* name;
        std::function<void()> act;
        std::function<void(Preferences&)> expected;
    };
    // Slider positions are not the stored values. Dimming counts in steps of 0.05, so 7 gives
    // 0.35; the angle sliders start at 10°, so 20 gives 30 and 0 gives 10. The delays run over a
    // logarithmic scale of 1000 positions from 0.1 s to 10 s, so the middle, 500, gives 1 s and
    // the end gives 10 s.
    const Case cases[] = {
        {"detection", [&] { p.detection->chosen(1); }, [](Preferences& x) { x.detectionMode = Mode::bluetooth; }},
        {"onlookers", [&] { p.onlookers->click(); }, [](Preferences& x) { x.onlookersEnabled = false; }},
        {"strength", [&] { p.strength->chosen(1); }, [](Preferences& x) { x.blurStrength = Preferences::BlurStrength::strong; }},
        {"dimming", [&] { p.dimming->setValue(7); }, [](Preferences& x) { x.dimming = 0.35; }},
        {"notch", [&] { p.showInNotch->click(); }, [](Preferences& x) { x.showInNotch = false; }},
        {"tray", [&] { p.showInNotch->click(); p.showInMenuBar->click(); }, [](Preferences& x) { x.showInMenuBar = false; }},
        {"shortcut",
         [&] {
             // A press counts as a shortcut only while recording, so start() has to come before
             // handle().
             p.shortcut->start();
             p.shortcut->handle({0x6b, Qt::ControlModifier});  // k
         },
         [](Preferences& x) { x.toggleShortcut = Shortcut{40, 4096, "K"}; }},
        {"distance", [&] { p.bluetooth->distanceSlider()->setValue(2); }, [](Preferences& x) { x.proximityDistance = 3; }},
        {"sideways", [&] { sensitivity.sideways->slider()->setValue(20); }, [](Preferences& x) { x.headTurnAllowance = 30; }},
        {"up", [&] { sensitivity.up->slider()->setValue(80); }, [](Preferences& x) { x.lookUpAllowance = 90; }},
        {"down", [&] { sensitivity.down->slider()->setValue(0); }, [](Preferences& x) { x.lookDownAllowance = 10; }},
        {"look away", [&] { sensitivity.lookAwayDelay->slider()->setValue(500); }, [](Preferences& x) { x.lookAwayDelay = 1; }},
        {"absent", [&] { sensitivity.absentDelay->slider()->setValue(1000); }, [](Preferences& x) { x.absentDelay = 10; }},
        {"lock", [&] { sensitivity.lockAfter->slider()->setValue(sixtySecondsStep + 4); }, [](Preferences& x) { x.lockAfterAbsent = 120; }},
        {"reach", [&] { sensitivity.reach->slider()->setValue(0); }, [](Preferences& x) { x.onlookerReach = 1.5; }},
    };
    for (const Case& c : cases) {
        // Taken before the control is used: the copy holds the state left by the earlier cases, to
        // which this case adds its one change.
        Preferences expected = model->preferences();
        if (std::string(c.name) == "tray") expected.showInNotch = true;  // turned back on first
        c.expected(expected);
        c.act();
        EXPECT_EQ(model->preferences(), expected) << c.name;
        // Reading the store back shows that the change was saved at once and did not stay in the
        // model alone.
        EXPECT_EQ(loadPreferences(store), expected) << c.name;
    }
    EXPECT_EQ(sensitivity.lockAfter->valueText(), "2 min");
    EXPECT_EQ(sensitivity.reach->valueText(), "1.5 × your distance");
    EXPECT_EQ(p.dimmingText->text(), "35 %");

    // Moving a slider onto the stored value writes nothing.
    int changes = 0;
    QObject::connect(model.get(), &AppModel::preferencesChanged, [&] { ++changes; });
    // Both sliders already stand at these positions from the cases above, so no write may follow.
    // Otherwise a redraw that sets a slider from the model could be mistaken for a change by the
    // user.
    p.bluetooth->distanceSlider()->setValue(2);
    sensitivity.lockAfter->slider()->setValue(sixtySecondsStep + 4);
    EXPECT_EQ(changes, 0);
}

// While one of the two surfaces is off, the switch of the other is disabled, and a disabled button
// ignores clicks. That keeps the user from switching off both. The switch is released as soon as
// the first surface is back.
TEST_F(SettingsPages, SurfaceSwitchesLockEachOther) {
    make();
    auto page = mainPage();
    const auto& p = page->parts();
    p.showInMenuBar->click();
    EXPECT_FALSE(model->preferences().showInMenuBar);
    EXPECT_FALSE(p.showInNotch->isEnabled());
    p.showInMenuBar->click();
    EXPECT_TRUE(p.showInNotch->isEnabled());
}

TEST_F(SettingsPages, ShortcutRowReportsARefusedShortcut) {
    make();
    auto page = mainPage();
    const auto& p = page->parts();
    EXPECT_EQ(p.shortcutRow->subtitle(), "Switches the shield on and off from any app.");
    // This is the key and modifier pair that the same key press yields in the preferences test
    // above. It has to be marked as taken before the press, because the row reports the refusal as
    // a result of that press.
    hotKeys.takenByOthers.insert({40, 4096});
    p.shortcut->start();
    p.shortcut->handle({0x6b, Qt::ControlModifier});
    EXPECT_EQ(p.shortcutRow->subtitle(), "Another app already uses this shortcut. Choose a different one.");
    // Recording is started again for the clearing key too. Clearing also ends the complaint about
    // the refused shortcut, since no shortcut is left to conflict.
    p.shortcut->start();
    p.shortcut->handle({0xff08, {}});  // Delete clears it
    EXPECT_FALSE(model->preferences().toggleShortcut);
    EXPECT_EQ(p.shortcutRow->subtitle(), "Switches the shield on and off from any app.");
    EXPECT_EQ(p.shortcut->text(), "None");
}

TEST_F(SettingsPages, APageClosedWhileRecordingTheShortcutLetsGoOfIt) {
    make();
    const auto before = model->preferences().toggleShortcut;
    QWidget other;
    {
        auto page = mainPage();
        page->parts().shortcut->click();
        ASSERT_TRUE(page->parts().shortcut->isRecording());
    }  // destroyed while shown (the sanitizer build sees any call into the destroyed page)
    // Control and K would make a valid shortcut if something were still recording, so an unchanged
    // preference shows that the recorder stopped with its page. The event goes to an unrelated
    // widget because a recorder may listen beyond its own focus.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier);
    QApplication::sendEvent(&other, &press);
    EXPECT_EQ(model->preferences().toggleShortcut, before);
}

// Clicking asks the login service for the new state, and the switch then follows the outcome. The
// recorded calls matter as much as the display: setting the switch back after a failure must not
// look like a click and send a second request.
TEST_F(SettingsPages, OpenAtLoginKeepsTheErrorAndChangesNothingUnasked) {
    make();
    login.current = LaunchAtLogin::Status::enabled;
    auto page = mainPage();
    const auto& p = page->parts();
    EXPECT_TRUE(p.openAtLogin->isChecked());
    p.openAtLogin->click();
    EXPECT_EQ(login.calls, std::vector<bool>{false});
    EXPECT_FALSE(p.loginRow->subtitle());

    // The service is off after the first click, so this click asks for on and fails. The call list
    // grows by one true, the switch falls back to off and the reason stays under it.
    login.failure = "Permission denied";
    p.openAtLogin->click();
    EXPECT_EQ(login.calls, (std::vector<bool>{false, true}));  // no follow-up unregister
    EXPECT_EQ(p.loginRow->subtitle(), "Permission denied");
    EXPECT_FALSE(p.openAtLogin->isChecked());
    model->setEnrolledPrintCount(1);  // redraws keep the message
    EXPECT_EQ(p.loginRow->subtitle(), "Permission denied");

    login.failure.reset();
    p.openAtLogin->click();
    EXPECT_FALSE(p.loginRow->subtitle());
    EXPECT_EQ(login.current, LaunchAtLogin::Status::enabled);
    page->appear();  // made afresh: the status is read again
    EXPECT_TRUE(p.openAtLogin->isChecked());
}

TEST_F(SettingsPages, SensitivityResetWritesSevenFieldsOneAtATime) {
    make();
    auto prefs = model->preferences();
    // Three of these five values belong to the sensitivity page and differ from its defaults. The
    // other two, dimming and the onlookers switch, are there to show that a reset leaves them
    // alone.
    prefs.headTurnAllowance = 60;
    prefs.lookAwayDelay = 0.05;  // stored below the scale
    prefs.onlookerReach = 4;
    prefs.onlookersEnabled = false;
    prefs.dimming = 0.3;
    model->setPreferences(prefs);
    SensitivitySettings page(*model, [] {});
    // The scale begins at 0.1 s, so a stored 0.05 puts the knob at the start. Showing it must not
    // write 0.1 back; the preference stays 0.05 until the reset.
    EXPECT_EQ(page.lookAwayDelay->slider()->value(), 0);
    EXPECT_EQ(page.lookAwayDelay->valueText(), "0.1 s");  // one decimal of 0.05
    EXPECT_FALSE(page.reach->isEnabled());
    EXPECT_EQ(page.reach->valueText(), "4.0 × your distance");

    int changes = 0;
    QObject::connect(model.get(), &AppModel::preferencesChanged, [&] { ++changes; });
    // Expect one signal per differing field: 60 to 45, 0.05 to 0.4 and 4 to 2.5 make three. The
    // reach is reset although its control is disabled, and a second click finds nothing to change.
    page.reset->click();
    EXPECT_EQ(changes, 3);  // only the fields that differed
    Preferences expected = prefs;
    expected.headTurnAllowance = 45;
    expected.lookAwayDelay = 0.4;
    expected.onlookerReach = 2.5;
    EXPECT_EQ(model->preferences(), expected);
    EXPECT_EQ(page.sideways->valueText(), "45°");
    page.reset->click();
    EXPECT_EQ(changes, 3);
}

TEST_F(SettingsPages, BluetoothSectionRows) {
    make();
    auto prefs = model->preferences();
    prefs.detectionMode = Mode::bluetooth;
    model->setPreferences(prefs);
    auto page = mainPage();
    BluetoothSection& section = *page->parts().bluetooth;
    EXPECT_TRUE(section.addDeviceRow()->isVisibleTo(page.get()));
    EXPECT_FALSE(section.deviceRow()->isVisibleTo(page.get()));
    EXPECT_TRUE(section.distanceRow()->isEnabled());

    BluetoothDevice phone;
    phone.id = "le:phone";
    phone.name = "Ana’s Phone";
    phone.rssi = -40;
    model->addDevice(phone);
    // The paired device carries an id of its own besides the radio's “le:phone”. The monitor's
    // followed device is matched by this id, while the last-heard times are keyed by the radio's.
    const auto id = model->preferences().pairedDevice->id;
    EXPECT_FALSE(section.addDeviceRow()->isVisibleTo(page.get()));
    EXPECT_EQ(section.deviceRow()->title(), "Ana’s Phone");
    EXPECT_EQ(section.deviceRow()->subtitle(), "Getting to know it · not heard yet");

    // Once the followed id is that of the paired device, the row describes the monitor's state
    // instead of the time it was last heard.
    proximityView.followedDeviceID = id;
    const std::pair<ProximityState, const char*> states[] = {
        {ProximityState::unknown, "Getting to know it · not heard nearby yet"},
        {ProximityState::near, "Getting to know it · close"},
        {ProximityState::away, "Getting to know it · away"}};
    for (auto [state, text] : states) {
        proximityView.deviceState = state;
        proximityChanged();
        EXPECT_EQ(section.deviceRow()->subtitle(), text);
    }
    // Bluetooth off: the monitor follows nothing, the row tells when it was last heard.
    proximityView = {};
    proximityView.availability = BluetoothAvailability::off;
    proximityView.now = 70;
    proximityView.lastHeard["le:phone"] = 10;
    proximityChanged();
    EXPECT_EQ(section.deviceRow()->subtitle(), "Getting to know it · last heard 1 min ago");

    // The question is opened without blocking, which is why the test can go on and answer it
    // through removal().
    section.confirmRemove();
    ASSERT_TRUE(section.removal());
    EXPECT_EQ(static_cast<QMessageBox*>(section.removal())->text(), "Remove Ana’s Phone?");
    section.removal()->reject();  // cancelled: kept
    // Posted events run before the check, so a removal that the closing dialog had merely queued
    // would be noticed too.
    QApplication::processEvents();
    EXPECT_TRUE(model->preferences().pairedDevice);
    section.confirmRemove();
    auto* box = static_cast<QMessageBox*>(section.removal());
    box->button(QMessageBox::Cancel);  // the platform's cancel is there
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Remove") b->click();
    EXPECT_FALSE(model->preferences().pairedDevice);
    EXPECT_TRUE(section.addDeviceRow()->isVisibleTo(page.get()));
}

TEST_F(SettingsPages, AddDeviceSheetOffersAndAdds) {
    make();
    proximityView.availability = BluetoothAvailability::off;
    {
        AddDeviceSheet sheet(*model, environment());
        EXPECT_EQ(sheet.emptyText(), "Bluetooth is off.");
        EXPECT_FALSE(sheet.explanation().contains("Adding one replaces"));
    }
    proximityView.availability = BluetoothAvailability::on;
    BluetoothDevice near;
    near.id = "le:near";
    near.name = "Phone";
    near.rssi = -50;
    BluetoothDevice far = near;
    far.id = "le:far";
    far.name = "Watch";
    far.rssi = -70;
    // The far device is listed first on purpose, so finding the near one at index 0 is not owed to
    // the order of the input. At −70 the far one is too weak for the plain list, and showing all
    // lets it in.
    proximityView.devices = {far, near};
    proximityView.lastHeard = {{"le:near", 0}, {"le:far", 0}};

    AddDeviceSheet sheet(*model, environment());
    ASSERT_EQ(sheet.candidates().size(), 1u);
    EXPECT_EQ(sheet.candidates()[0].id, "le:near");
    sheet.setShowAll(true);
    EXPECT_EQ(sheet.candidates().size(), 2u);
    // The device is stored under its radio id, which the second sheet has to recognise as
    // something to be replaced. Rejecting that sheet must leave the pairing as it is.
    sheet.add(near);
    EXPECT_EQ(model->preferences().pairedDevice->radioID, "le:near");

    AddDeviceSheet again(*model, environment());
    EXPECT_TRUE(again.explanation().endsWith("Adding one replaces Phone."));
    again.reject();  // Esc or Cancel: nothing changes
    EXPECT_EQ(model->preferences().pairedDevice->radioID, "le:near");
}

// A licence that can't be found reads as empty text and raises no error. The check on length
// therefore catches a data file that is missing or nearly empty.
TEST_F(SettingsPages, AcknowledgementsFindEveryLicence) {
    for (const auto& part : AcknowledgementsSettings::parts()) {
        EXPECT_TRUE(findDataFile(part.file)) << part.file;
        EXPECT_GT(AcknowledgementsSettings::licence(part.file).size(), 500) << part.file;
    }
    EXPECT_TRUE(AcknowledgementsSettings::licence("licenses/none.txt").isEmpty());
}

// The page lists the parts and reads a licence only when asked; the licence window shows it as
// written, in a view that lays out long text as it scrolls.
TEST_F(SettingsPages, AcknowledgementsListThePartsAndOpenALicenceOnDemand) {
    AcknowledgementsSettings page([] {});
    page.resize(500, 690);
    page.show();
    QApplication::processEvents();
    const auto& parts = AcknowledgementsSettings::parts();
    for (const auto& part : parts) {
        // The first 200 characters are enough to recognise a licence in a label. The text must not
        // be empty, because every string contains the empty one and the check would fail for any
        // label.
        const QString licence = AcknowledgementsSettings::licence(part.file);
        for (QLabel* label : page.findChildren<QLabel*>())
            EXPECT_FALSE(label->text().contains(licence.left(200))) << part.file << " is laid out on the page";
        EXPECT_TRUE(page.licenceButton(part)) << part.file;
    }
    EXPECT_FALSE(page.licenceWindow());

    LicenceWindow* first = nullptr;
    // The list holds copies of the first and the last part, so licenceButton() has to find the
    // button by the part's values and not by its address. Two different parts show that the window
    // changes its title and text when it is reused.
    for (const auto& part : {parts.front(), parts.back()}) {
        SCOPED_TRACE(part.file);
        page.licenceButton(part)->click();
        LicenceWindow* window = page.licenceWindow();
        ASSERT_TRUE(window);
        if (!first) first = window;
        EXPECT_EQ(window, first);  // one window, reused
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowTitle(), part.name + " Licence");
        QPlainTextEdit* text = window->textView();
        EXPECT_EQ(text->toPlainText(), AcknowledgementsSettings::licence(part.file));
        // Every licence shipped is wrapped already: each of its lines stays one line.
        EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_TRUE(text->isReadOnly());
        EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByKeyboard);
        // Its usual 80 columns fit the window without scrolling sideways.
        EXPECT_GE(text->viewport()->width(), QFontMetrics(text->font()).horizontalAdvance(QString(80, u'M')));
    }
}

TEST(AcknowledgementsTexts, WrappedTextsAreKeptAsWritten) {
    const QString line72 = QString(72, u'a');
    const QString paragraph = QString(600, u'b');
    // One long line does not decide the answer: a line of 8 + 140 = 148 characters among 30 of 72
    // still counts as wrapped. Five lines of 600 alternating with five of 72 do not. Empty text
    // counts as wrapped.
    const std::pair<QString, bool> cases[] = {
        {QString(), true},
        {line72 + "\n" + line72 + "\n\n" + line72 + "\n", true},
        // One long address among many wrapped lines.
        {(line72 + "\n").repeated(30) + "https://" + QString(140, u'x') + "\n", true},
        // A paragraph per line, for the reader to wrap.
        {paragraph + "\n\n" + paragraph + "\n", false},
        {(paragraph + "\n" + line72 + "\n").repeated(5), false},
    };
    for (const auto& [text, wrapped] : cases) EXPECT_EQ(AcknowledgementsSettings::isWrapped(text), wrapped) << text.left(80).toStdString();
}

TEST_F(SettingsPages, WindowOpensOnceReportsVisibilityAndClosesWhenLocked) {
    watching();
    auto controller = std::make_unique<SettingsWindowController>(environment());
    std::vector<bool> reports;
    auto isOpen = [&](bool open) { reports.push_back(open); };
    // Set before show(), which opens the window at the requested page and then clears the request,
    // so that a later opening is not sent there again.
    model->setRequestedSettingsPage(AppModel::SettingsPage::sensitivity);
    controller->show(*model, isOpen);
    QWidget* window = controller->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Corvane");
    EXPECT_EQ(window->size(), QSize(500, 690));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());  // not resizable
    EXPECT_EQ(controller->view()->page(), AppModel::SettingsPage::sensitivity);
    EXPECT_FALSE(model->requestedSettingsPage());  // honoured and reset

    // The window is already open, so this call neither makes another nor takes over the callback.
    // The reports below stay at one true and one false, both received by the first.
    controller->show(*model, [](bool) {});
    EXPECT_EQ(controller->window(), window);
    window->close();
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));  // the first show's callback hears the close
    controller->show(*model, isOpen);
    EXPECT_EQ(controller->view()->page(), AppModel::SettingsPage::sensitivity);  // the page it showed

    // The lock has to arrive in the middle of a page slide, the state in which hiding the window
    // is most likely to go wrong.
    controller->view()->back();
    EXPECT_TRUE(controller->view()->isSliding());
    ownerFrame(0);
    // Frames without the owner follow one with the owner, until the model locks. They stop being
    // sent once the camera is no longer in the watching state.
    frames(0.5, 70.0, [&](double t) {
        if (status() == AppModel::CameraStatus::watching()) absentFrame(t);
    });
    ASSERT_TRUE(model->isRestLocked());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(reports.back(), false);
}

// Where every shown widget of `window` is.
std::map<QWidget*, QRect> shownGeometries(QWidget* window) {
    std::map<QWidget*, QRect> all;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->isVisible()) all[w] = w->geometry();
    return all;
}

// The window is laid out as it is shown, before the window server's expose can have it drawn: a
// layout left for later moves its widgets under the first frame and has the whole window drawn again.
TEST_F(SettingsPages, TheWindowIsLaidOutBeforeItsFirstFrame) {
    watching();
    auto prefs = model->preferences();
    // Both detection modes and stored prints bring up the conditional rows, so more of the layout
    // takes part in the check.
    prefs.detectionMode = Mode::cameraAndBluetooth;
    model->setPreferences(prefs);
    model->setEnrolledPrintCount(2);
    SettingsWindowController controller(environment());
    controller.show(*model, [](bool) {});
    // Taken straight after show(), before any event is processed. Running the event loop between
    // the two would let a late layout finish unnoticed.
    const auto shown = shownGeometries(controller.window());
    // One round may not be enough, since handling a layout request can post further ones.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const auto settled = shownGeometries(controller.window());
    // The loop below compares only widgets present in both snapshots. This count is what notices
    // one that appeared or vanished in between.
    EXPECT_EQ(settled.size(), shown.size());
    for (const auto& [widget, at] : settled) {
        const auto was = shown.find(widget);
        if (was != shown.end()) {
            EXPECT_EQ(was->second, at) << widget->metaObject()->className() << " moved after the window was shown";
        }
    }
}

}  // namespace
}  // namespace corvane
