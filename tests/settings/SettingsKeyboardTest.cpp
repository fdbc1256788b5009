// The settings window without a mouse: Tab reaches every control of every page, and the rows that
// open sub-pages open with Space or Return.
#include <gtest/gtest.h>

#include <set>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "app/AppModelHarness.h"
#include "fakes/FakeLaunchAtLogin.h"
#include "settings/AcknowledgementsSettings.h"
#include "settings/Controls.h"
#include "settings/MainSettings.h"
#include "settings/SettingRow.h"
#include "settings/SettingsView.h"
#include "settings/SettingsWindowController.h"

namespace corvane {
namespace {

using Page = AppModel::SettingsPage;

// Shows a settings window over the harness's model and drives it with synthetic key presses, then
// judges the outcome by the focused widget, the page shown or the model's preferences. The tests
// pick their starting page through view().open and move on from there by keyboard. controls()
// gathers what a page should offer and tabRound() what Tab reached; both pass widgets through
// control(), so their sets can be compared by pointer.
class SettingsKeyboard : public ModelHarness {
public:
    // The controller is given a pointer to this, so it must outlive the controller; TearDown
    // resets that first.
    FakeLaunchAtLogin login;

    void SetUp() override {
        watching();
        auto prefs = model->preferences();
        prefs.detectionMode = Preferences::DetectionMode::cameraAndBluetooth;
        model->setPreferences(prefs);
        BluetoothDevice phone;
        phone.id = "le:phone";
        phone.name = "Phone";
        model->addDevice(phone);
        model->setEnrolledPrintCount(2);  // Forget shows too
        // The capture answer is fixed at false, so the page doesn't depend on the permissions of
        // the machine running the tests.
        controller = std::make_unique<SettingsWindowController>(
            SettingsEnvironment{.launchAtLogin = &login, .screenCaptureAllowed = [] { return false; }});
        controller->show(*model, [](bool) {});
        // Qt reports a focus widget only while one of its windows is active, and every test here
        // reads it.
        QApplication::setActiveWindow(controller->window());
        QApplication::processEvents();
    }
    void TearDown() override { controller.reset(); }

    SettingsView& view() { return *controller->view(); }

    // A segmented picker is one stop of the Tab round, as a group of radio buttons: the arrow keys
    // choose within it.
    static QWidget* control(QWidget* w) {
        // Only the direct parent is looked at. A widget with no parent comes back as itself, since
        // qobject_cast of null gives null.
        if (auto* picker = qobject_cast<SegmentedControl*>(w->parentWidget())) return picker;
        return w;
    }

    // What a person operates on `page`: the buttons, switches, pickers, sliders, fields and links shown.
    std::set<QWidget*> controls(QWidget* page) {
        std::set<QWidget*> found;
        for (QWidget* w : page->findChildren<QWidget*>()) {
            // isVisible is also false when an ancestor is hidden, so the page must be on show
            // before this is called.
            if (!w->isVisible() || !w->isEnabled()) continue;
            // A label counts only if it opens links; plain text is no stop for Tab.
            const auto* label = qobject_cast<QLabel*>(w);
            if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSlider*>(w) || qobject_cast<QLineEdit*>(w) ||
                qobject_cast<NavigationRow*>(w) || (label && label->openExternalLinks()))
                found.insert(control(w));
        }
        return found;
    }

    // Every control that holds the focus while Tab is pressed round the window once and more.
    std::set<QWidget*> tabRound(int presses) {
        std::set<QWidget*> focused;
        for (int i = 0; i < presses; ++i) {
            QWidget* at = QApplication::focusWidget();
            // With nothing focused the key goes to the window itself, which lets the round begin.
            if (!at) at = controller->window();
            QTest::keyClick(at, Qt::Key_Tab);
            // Read again after the press, because Tab has moved the focus. Stops met twice
            // collapse in the set.
            if (QWidget* now = QApplication::focusWidget()) focused.insert(control(now));
        }
        return focused;
    }

    std::unique_ptr<SettingsWindowController> controller;
};

TEST_F(SettingsKeyboard, TabReachesEveryControlOfEveryPage) {
    for (Page page : {Page::main, Page::sensitivity, Page::acknowledgements}) {
        SCOPED_TRACE(static_cast<int>(page));
        view().open(page, false);
        QApplication::processEvents();
        const std::set<QWidget*> wanted = controls(view().pageWidget(page));
        // An empty set would pass the loop below without checking anything, so at least three
        // controls are demanded.
        ASSERT_GT(wanted.size(), 2u);
        // Ten wanted controls give 40 presses. The surplus leaves room for stops outside the page,
        // and going round again does no harm.
        const std::set<QWidget*> focused = tabRound(3 * static_cast<int>(wanted.size()) + 10);
        for (QWidget* control : wanted) {
            EXPECT_TRUE(focused.count(control)) << control->metaObject()->className() << " "
                                                << control->objectName().toStdString() << " "
                                                << control->accessibleName().toStdString() << " "
                                                << (qobject_cast<QAbstractButton*>(control)
                                                        ? qobject_cast<QAbstractButton*>(control)->text().toStdString()
                                                        : std::string());
        }
    }
}

TEST_F(SettingsKeyboard, ArrowsChooseInAPicker) {
    view().open(Page::main, false);
    SegmentedControl* detection = nullptr;
    for (SegmentedControl* picker : view().mainPage()->findChildren<SegmentedControl*>())
        if (picker->accessibleName() == "Detection") detection = picker;
    ASSERT_TRUE(detection);
    // The limit of 200 presses ends the loop if Tab never gets there; the assertion after it then
    // fails.
    for (int i = 0; i < 200 && control(QApplication::focusWidget()) != detection; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : controller->window(), Qt::Key_Tab);
    ASSERT_EQ(control(QApplication::focusWidget()), detection);
    // SetUp chose cameraAndBluetooth, so one step left must land on bluetooth, read from the model
    // rather than from the picker.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
    EXPECT_EQ(model->preferences().detectionMode, Preferences::DetectionMode::bluetooth);
}

TEST_F(SettingsKeyboard, NavigationRowsOpenWithSpaceOrReturn) {
    // Qt has separate codes for Return and the keypad's Enter, so Sensitivity appears twice to
    // cover both.
    const std::pair<std::string, Qt::Key> presses[] = {{"Sensitivity", Qt::Key_Space},
                                                       {"Acknowledgements", Qt::Key_Return},
                                                       {"Sensitivity", Qt::Key_Enter}};
    for (const auto& [title, key] : presses) {
        SCOPED_TRACE(title);
        // The previous press left a sub-page open, so each round goes back to the main page before
        // looking for its row.
        view().open(Page::main, false);
        QApplication::processEvents();
        NavigationRow* row = nullptr;
        for (NavigationRow* r : view().mainPage()->findChildren<NavigationRow*>())
            if (r->title().toStdString() == title) row = r;
        ASSERT_TRUE(row);
        // Reached by Tab, not set by hand.
        for (int i = 0; i < 200 && QApplication::focusWidget() != row; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : controller->window(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), row);
        QTest::keyClick(row, key);
        EXPECT_EQ(view().page(), title == "Sensitivity" ? Page::sensitivity : Page::acknowledgements);
    }
}

}  // namespace
}  // namespace corvane
