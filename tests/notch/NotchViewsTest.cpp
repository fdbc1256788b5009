/*
 * Checks the contents of the notch panel, from the wording up to the whole view. Plain functions
 * that map model state to symbols and texts are tested as tables; the widgets are then driven
 * through an AppModel, with the harness supplying time, hot keys, windows and camera. Last,
 * NotchView swaps its content as the mode changes, measures it, reports the size to NotchUIState
 * and fits its shape to it. Changes pass through the event loop and animations, so the view tests
 * call settle() before they look.
 */
#include <QCoreApplication>
#include <QDir>
#include <QLabel>

#include "app/AppModelHarness.h"
#include "notch/CalibrationView.h"
#include "notch/NotchControls.h"
#include "notch/NotchKeys.h"
#include "notch/NotchTexts.h"
#include "notch/NotchView.h"
#include "notch/NotchWidgets.h"
#include "ui/Theme.h"

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Step = AppModel::CalibrationStep;

TEST(NotchTextsTest, StatusSymbolAndTintFirstRowThatHolds) {
    struct Row {
        ControlsStatusInputs inputs;
        ControlsStatus expected;
    };
    // The order of the rules shows where rows differ in one input: the first flag alone gives the
    // antenna while the camera is off, but the green eye once it is watching. Starting already
    // counts as green, and off and resting share the struck-out eye.
    const Row rows[] = {
        {{true, true, Status::off()}, {"exclamationmark.triangle", StatusTint::yellow}},
        {{true, false, Status::off()}, {"antenna.radiowaves.left.and.right", StatusTint::blue}},
        {{true, false, Status::watching()}, {"eye", StatusTint::green}},
        {{false, false, Status::denied()}, {"eye.trianglebadge.exclamationmark", StatusTint::yellow}},
        {{false, false, Status::paused(AppModel::PauseReason::sleep)}, {"eye.trianglebadge.exclamationmark", StatusTint::yellow}},
        {{false, false, Status::unavailable("x")}, {"eye.trianglebadge.exclamationmark", StatusTint::yellow}},
        {{false, false, Status::starting()}, {"eye", StatusTint::green}},
        {{false, false, Status::off()}, {"eye.slash", StatusTint::secondary}},
        {{false, false, Status::resting()}, {"eye.slash", StatusTint::secondary}},
    };
    for (const Row& row : rows) EXPECT_EQ(controlsStatus(row.inputs), row.expected) << row.expected.symbol;
    EXPECT_EQ(controlsStatusText(std::nullopt), "Off");
    EXPECT_EQ(controlsStatusText("Watching"), "Watching");
}

TEST(NotchTextsTest, ShieldedSymbolTitleSubtitleAndButton) {
    using Mode = Preferences::DetectionMode;
    struct Row {
        ShieldedInputs inputs;
        ShieldedContent expected;
    };
    // The first flag, the lock, decides the button: Show Screen without it, Unlock… with it. While
    // locked in camera mode, a resting camera asks for a key to wake it and a watching one with a
    // count of 2 says it is looking; in Bluetooth mode the same count brings no such text. A
    // missing reason reads as looking away, and a missing device name as "Your device".
    const Row rows[] = {
        {{false, ShieldReason::lookAway, Status::watching(), 0, Mode::camera, {}},
         {"eye.slash", "You looked away", "Press Esc to show your screen", "Show Screen", "eye"}},
        {{false, std::nullopt, Status::watching(), 0, Mode::camera, {}},
         {"eye.slash", "You looked away", "Press Esc to show your screen", "Show Screen", "eye"}},
        {{false, ShieldReason::onlooker, Status::watching(), 0, Mode::camera, {}},
         {"person.2.fill", "Someone is looking", "Press Esc to show your screen", "Show Screen", "eye"}},
        {{false, ShieldReason::absent, Status::watching(), 0, Mode::camera, {}},
         {"figure.walk", "You left", "Press Esc to show your screen", "Show Screen", "eye"}},
        {{true, ShieldReason::absent, Status::resting(), 0, Mode::camera, {}},
         {"lock.fill", "Corvane locked", "Touch a key to wake, or press Esc to unlock", "Unlock…", "touchid"}},
        {{true, ShieldReason::absent, Status::watching(), 2, Mode::camera, {}},
         {"lock.fill", "Corvane locked", "Looking for you… or press Esc to unlock", "Unlock…", "touchid"}},
        {{true, ShieldReason::absent, Status::off(), 2, Mode::bluetooth, {}},
         {"lock.fill", "Corvane locked", "Press Esc to unlock with your fingerprint or your password", "Unlock…",
          "touchid"}},
        {{true, ShieldReason::deviceAway, Status::off(), 0, Mode::bluetooth, "Ada’s phone"},
         {"lock.fill", "Ada’s phone moved away", "Press Esc to unlock with your fingerprint or your password",
          "Unlock…", "touchid"}},
        // Unheard because the Bluetooth service did not answer: that is the reason shown.
        {{true, ShieldReason::deviceAway, Status::off(), 0, Mode::bluetooth, "Ada’s phone",
          "Bluetooth is unavailable: the Bluetooth service is not answering"},
         {"lock.fill", "Bluetooth is unavailable: the Bluetooth service is not answering",
          "Press Esc to unlock with your fingerprint or your password", "Unlock…", "touchid"}},
        {{false, ShieldReason::deviceAway, Status::watching(), 0, Mode::cameraAndBluetooth, {}},
         {"antenna.radiowaves.left.and.right.slash", "Your device moved away", "Press Esc to show your screen",
          "Show Screen", "eye"}},
    };
    for (const Row& row : rows) EXPECT_EQ(shieldedContent(row.inputs), row.expected) << row.expected.title;
}

TEST(NotchTextsTest, CalibrationStepsTheirSignsTextsAndButtons) {
    using Indicator = CalibrationContent::Indicator;
    using Buttons = CalibrationContent::Buttons;
    const auto look = calibrationContent(Step::countdown(2));
    EXPECT_EQ(look.indicator, Indicator::number);
    EXPECT_EQ(look.number, 2);
    EXPECT_EQ(look.title, "Look at the screen");
    EXPECT_EQ(look.subtitle, "Sit as you normally do and look at the middle of the screen.");
    EXPECT_EQ(look.buttons, Buttons::cancel);
    EXPECT_EQ(calibrationContent(std::nullopt).indicator, Indicator::none);

    const auto measuring = calibrationContent(Step::measuring());
    EXPECT_EQ(measuring.title.size(), 10u);
    EXPECT_EQ(measuring.indicator, Indicator::spinner);
    EXPECT_EQ(calibrationContent(Step::retrying()).title, "Can’t see your face clearly");
    EXPECT_EQ(calibrationContent(Step::retrying()).buttons, Buttons::cancel);
    EXPECT_EQ(calibrationContent(Step::done()).title, "Calibrated");
    EXPECT_EQ(calibrationContent(Step::done()).buttons, Buttons::none);
    const auto offer = calibrationContent(Step::offeringRurareduzUr());
    EXPECT_EQ(offer.indicator, Indicator::faceID);
    EXPECT_EQ(offer.title, "Also recognise your face?");
    EXPECT_EQ(offer.subtitle,
              "So someone else in your chair is not taken for you. Your face prints stay in the keyring on this "
              "computer, and you can remove them in Settings.");
    EXPECT_EQ(offer.buttons, Buttons::offer);
}

class NotchViewsTest : public ModelHarness {
protected:
    // A panel to place a view in, its own content left out, with the pointer over it.
    std::unique_ptr<NotchView> panelWithPointer() {
        // The panel keeps working from this state after the function returns, so the state is a
        // member, and a panel must be gone before another call replaces it.
        panelState = std::make_unique<NotchUIState>(NotchGeometry{Rect{0, 0, 1280, 720}, Size{0, 6}, false, false});
        auto panel = std::make_unique<NotchView>(*model, *panelState, scheduler, hotKeys, [] { return false; });
        // A factory that makes nothing keeps the panel from building its own calibration view,
        // whose keys would compete for the same combinations as those of the view under test.
        panel->setCalibrationViewFactory([](AppModel&, QWidget*) -> QWidget* { return nullptr; });
        panel->show();
        panelState->setPointerOverShape(true);
        return panel;
    }
    std::unique_ptr<NotchUIState> panelState;

    static void saveShot(QWidget& widget, const QString& name) {
        const QString dir = QDir::temp().filePath("corvane-notch-shots");
        // The pictures are for a person to look at; no test reads them back or depends on their
        // being saved.
        QDir().mkpath(dir);
        widget.grab().save(dir + "/" + name + ".png");
    }
};

TEST_F(NotchViewsTest, AltTurnsSettingsIntoDebugWithinATenthAndTheClickReadsTheKeysItself) {
    make();
    scheduler.runPending();
    bool alt = false;
    // The controls poll this lambda through the scheduler, so the title can change only when the
    // test advances the time.
    NotchControls controls(*model, scheduler, [&] { return alt; });
    controls.setPalette(ui::darkPalette());
    controls.show();
    EXPECT_EQ(controls.settingsButton()->text(), "Settings");
    alt = true;
    scheduler.advance(0.1);
    EXPECT_EQ(controls.settingsButton()->text(), "Debug");
    EXPECT_EQ(controls.settingsButton()->systemImage(), "ladybug");
    controls.settingsButton()->click();
    // The pointer stays null until the window is first made, so the test must stop here if the
    // click did nothing.
    ASSERT_TRUE(windows.debug);
    EXPECT_EQ(windows.debug->shows, 1);

    // Released between two polls: the title still says Debug, the click opens the settings.
    alt = false;
    controls.settingsButton()->click();
    ASSERT_TRUE(windows.settings);
    EXPECT_EQ(windows.settings->shows, 1);
    controls.hide();
    // No time has passed since the key was released, and hiding does not reset the title.
    EXPECT_EQ(controls.settingsButton()->text(), "Debug");
    scheduler.advance(1);  // no poll while hidden
    EXPECT_EQ(controls.settingsButton()->text(), "Debug");
}

TEST_F(NotchViewsTest, ControlsFollowTheModelAndStayUnavailableWhileLocked) {
    make();
    scheduler.runPending();
    NotchControls controls(*model, scheduler, [] { return false; });
    EXPECT_EQ(controls.statusLabel()->text(), "Off");
    EXPECT_EQ(controls.statusSymbol()->symbol(), "eye.slash");
    EXPECT_FALSE(controls.enabledSwitch()->isChecked());
    controls.enabledSwitch()->click();
    EXPECT_TRUE(model->isEnabled());
    EXPECT_TRUE(controls.enabledSwitch()->isChecked());
    probe().setCameraStatus(Status::denied());
    EXPECT_EQ(controls.statusSymbol()->symbol(), "eye.trianglebadge.exclamationmark");
    EXPECT_FALSE(controls.calibrateButton()->isEnabled());

    // restLocked() supplies the model that the locked half works with, so the first one is dropped
    // before it.
    model.reset();
    restLocked();
    // Alt is held here, so a click that got through would open the debug window. The check below
    // accepts a window that was not made as well as one that was not shown.
    NotchControls locked(*model, scheduler, [] { return true; });
    EXPECT_FALSE(locked.calibrateButton()->isEnabled());
    EXPECT_FALSE(locked.settingsButton()->isEnabled());
    locked.settingsButton()->click();
    EXPECT_TRUE(!windows.debug || windows.debug->shows == 0);
    NotchShieldedView shielded(*model);
    EXPECT_EQ(shielded.title()->text(), "Corvane locked");
    EXPECT_EQ(shielded.button()->text(), "Unlock…");
}

TEST_F(NotchViewsTest, EscCancelsAFirstCalibrationAndSwitchesTheShieldOff) {
    make();
    // The first calibration starts by itself once the camera runs. Switching on asks for the
    // camera, finishStart() answers, and the pending tasks have to run after each of the two
    // before the countdown is there.
    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    ASSERT_EQ(model->calibrationStep(), Step::countdown(3));
    auto panel = panelWithPointer();
    // The view is on the stack and also a child of the panel. Declared after the panel, it is
    // destroyed first and leaves the panel's children; the other way round the panel would delete
    // it.
    CalibrationView view(*model, hotKeys, panel.get());
    view.show();
    EXPECT_EQ(view.buttons().size(), 1);
    EXPECT_TRUE(hotKeys.press(carbon::kVK_Escape, 0));
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_FALSE(model->isEnabled());
}

TEST_F(NotchViewsTest, ReturnOnTheOfferSetsUpFaceRecognitionAndEscSaysNotNow) {
    watching();
    probe().setCalibrationStep(Step::done());
    auto panel = panelWithPointer();
    CalibrationView view(*model, hotKeys, panel.get());
    view.setPalette(ui::darkPalette());
    view.show();
    EXPECT_TRUE(view.buttons().isEmpty());
    // Keys follow the buttons: the done step has none, so Esc is not taken.
    EXPECT_FALSE(hotKeys.isRegistered(carbon::kVK_Escape, 0));

    probe().setCalibrationStep(Step::offeringRurareduzUr());
    ASSERT_EQ(view.buttons().size(), 2);
    EXPECT_EQ(view.buttons()[1]->text(), "Set Up");
    view.resize(view.sizeHint().width(), view.heightForWidth(320));
    saveShot(view, "calibration-offer");
    // 36 is the key code of Return, which answers for Set Up; Esc below answers for the other
    // button.
    EXPECT_TRUE(hotKeys.press(36, 0));
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_TRUE(model->enrolment());

    // The enrolment that Return began has to end first, so that the checks below see only what Esc
    // does.
    model->endFaceEnrolment();
    probe().setCalibrationStep(Step::offeringRurareduzUr());
    EXPECT_TRUE(hotKeys.press(carbon::kVK_Escape, 0));
    EXPECT_FALSE(model->calibrationStep());
    EXPECT_FALSE(model->enrolment());
    EXPECT_EQ(status(), Status::watching());
}

class NotchViewTest : public NotchViewsTest {
protected:
    void SetUp() override {
        make();
        scheduler.runPending();
        ui = std::make_unique<NotchUIState>(NotchGeometry{Rect{0, 0, 1280, 720}, Size{0, 6}, false, false});
        view = std::make_unique<NotchView>(*model, *ui, scheduler, hotKeys, [] { return false; });
        view->resize(480, 720);
        view->show();
    }
    // The first round lets the view take in the change and start its animations,
    // finishAnimations() jumps to their end, and the second round delivers whatever that end has
    // posted.
    void settle() {
        QCoreApplication::processEvents();
        view->finishAnimations();
        QCoreApplication::processEvents();
    }

    std::unique_ptr<NotchUIState> ui;
    std::unique_ptr<NotchView> view;
};

TEST_F(NotchViewTest, EachModeHasItsContentAndTheShapeEndsBelowIt) {
    EXPECT_EQ(view->mode(), NotchMode::closed);
    EXPECT_TRUE(view->shapeRect().isEmpty());

    ui->setHovering(true);
    settle();
    ASSERT_EQ(view->mode(), NotchMode::hover);
    auto* controls = qobject_cast<NotchControls*>(view->content());
    ASSERT_TRUE(controls);
    EXPECT_EQ(ui->contentSize(), (Size{340, double(controls->height())}));
    // The view is 480 wide, so content of 340 starts at (480 - 340) / 2 = 70. Here y counts down
    // from the view's top edge, and the shape hangs 4 below it.
    EXPECT_EQ(view->shapeRect(), QRectF(70, 4, 340, controls->height()));
    saveShot(*view, "hover");

    // Hovering is still on, so this also shows the shield taking the place of the controls.
    probe().setShieldState({true, ShieldReason::onlooker, false});
    settle();
    ASSERT_EQ(view->mode(), NotchMode::shielded);
    EXPECT_TRUE(qobject_cast<NotchShieldedView*>(view->content()));
    EXPECT_GE(ui->contentSize().width, 360);
    saveShot(*view, "shielded");

    // No enrolment view given yet: the slot stays empty until one is.
    probe().setEnrolment(FaceEnrolment{});
    settle();
    EXPECT_EQ(view->mode(), NotchMode::enrolling);
    EXPECT_FALSE(view->content());
    // The mode is already enrolling, so setting the factory must fill the empty slot without
    // waiting for another change of mode.
    view->setEnrolmentViewFactory([](AppModel&, QWidget* parent) {
        auto* placeholder = new QLabel("enrolling", parent);
        placeholder->setFixedSize(400, 300);
        return placeholder;
    });
    settle();
    ASSERT_TRUE(view->content());
    EXPECT_EQ(ui->contentSize(), (Size{400, 300}));

    // Enrolling, shielded and hover each come before the warning, so all three causes have to go
    // before it can show.
    probe().setEnrolment(std::nullopt);
    probe().setShieldState(ShieldState::unshielded());
    ui->setHovering(false);
    probe().setCameraStatus(Status::denied());
    settle();
    EXPECT_EQ(view->mode(), NotchMode::warning);
    // The warning pill is 44 wide and starts at (480 - 44) / 2 = 218; the 400 × 300 measured for
    // the enrolment view has no effect on it.
    EXPECT_EQ(view->shapeRect(), QRectF(218, 4, 44, 26));
    saveShot(*view, "warning");
}

TEST_F(NotchViewTest, ContentThatGrowsIsMeasuredAgainAndTheShapeSpringsToIt) {
    probe().setCalibrationStep(Step::countdown(3));
    settle();
    ASSERT_EQ(view->mode(), NotchMode::calibrating);
    auto* calibration = qobject_cast<CalibrationView*>(view->content());
    ASSERT_TRUE(calibration);
    EXPECT_EQ(ui->contentSize().width, 320);
    const double countdownHeight = ui->contentSize().height;
    saveShot(*view, "calibration-countdown");

    probe().setCalibrationStep(Step::retrying());  // a longer subtitle
    settle();
    // The text wraps within the panel's width, so a longer subtitle shows as more height.
    EXPECT_GT(ui->contentSize().height, countdownHeight);
    // settle() has taken the spring to its end, so the drawn height must equal the measured one
    // exactly.
    EXPECT_EQ(view->shapeRect().height(), ui->contentSize().height);
    EXPECT_EQ(view->content(), calibration) << "the same step view, updated in place";
}

TEST_F(NotchViewTest, ALongStatusWrapsAndTheShapeGrowsToHoldIt) {
    ui->setHovering(true);
    settle();
    auto* controls = qobject_cast<NotchControls*>(view->content());
    ASSERT_TRUE(controls);
    const double oneLine = ui->contentSize().height;
    probe().setCameraStatus(Status::unavailable("The camera has stopped sending pictures"));
    settle();
    QLabel* status = controls->statusLabel();
    const QString text = status->text();
    ASSERT_TRUE(text.startsWith("Camera unavailable: "));
    // Every word shows: the text laid out at the label's width fits inside the label.
    const QRect needed = status->fontMetrics().boundingRect(QRect(0, 0, status->width(), 10000),
                                                            Qt::TextWordWrap | Qt::AlignLeft, text);
    // The 10000 leaves the text free to grow downwards, so needed is the height the wrapped text
    // really takes. A label smaller than that would cut words off.
    EXPECT_LE(needed.width(), status->width());
    EXPECT_LE(needed.height(), status->height());
    EXPECT_GT(needed.height(), status->fontMetrics().height()) << "more than one line";
    // The switch keeps its place beside the text, inside the panel's width.
    EXPECT_LE(controls->enabledSwitch()->geometry().right(), controls->width() - 18);
    EXPECT_GT(ui->contentSize().height, oneLine);
    EXPECT_EQ(view->shapeRect().height(), ui->contentSize().height);
    saveShot(*view, "hover-long-status");
}

TEST_F(NotchViewTest, LeavingContentFadesOutWithoutTakingKeysOrClicks) {
    // Without the pointer over the shape the view would hold no Esc at all, and there would be
    // nothing for it to give up later.
    ui->setPointerOverShape(true);
    probe().setCalibrationStep(Step::countdown(3));
    settle();
    // A QPointer turns null when its widget is deleted, so the test can follow the old content
    // after the view has let go of it.
    QPointer<QWidget> calibration = view->content();
    ASSERT_TRUE(calibration);
    EXPECT_TRUE(hotKeys.isRegistered(carbon::kVK_Escape, 0));
    // Ended: it fades out, answers nothing meanwhile, and goes.
    probe().setCalibrationStep(std::nullopt);
    // Only the event loop runs here, not settle(), so the old content is caught in the middle of
    // its fade: content() is empty, yet the widget still exists.
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->content());
    ASSERT_TRUE(calibration);
    EXPECT_FALSE(calibration->isEnabled());
    EXPECT_FALSE(hotKeys.isRegistered(carbon::kVK_Escape, 0));
    view->finishAnimations();
    // processEvents() called from a test without a running event loop does not carry out
    // deleteLater(), so the pending deletion is sent by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(calibration);
}

}  // namespace
}  // namespace corvane
