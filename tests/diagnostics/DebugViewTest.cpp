/*
 * Drives the debug view, and the window that holds it, through clicks, typed text, resizes and
 * closes, then reads the widgets back. A test usually puts the model in a state, opens the view,
 * and changes the model again to see the widgets follow. Model time moves when a test advances the
 * scheduler, while layout and deferred deletion need the Qt event loop to be run by hand. The
 * window tests reuse the view fixture but open through the controller, which owns the decision
 * whether a window may exist.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include "ScratchDataHome.h"
#include "app/AppModelHarness.h"
#include "app/RecordingFile.h"
#include "bluetooth/ProximityMonitor.h"
#include "diagnostics/BluetoothDebugView.h"
#include "diagnostics/DebugView.h"
#include "diagnostics/DebugWindowController.h"
#include "fakes/FakeClassicPoller.h"
#include "fakes/FakeLowEnergyScanner.h"
#include "onboarding/CameraPreview.h"
#include "ui/Theme.h"

namespace corvane {
namespace {

// The real model and proximity monitor over fakes, on one virtual clock; recordings land in a
// scratch data folder.
class DebugViewTest : public ModelHarness {
  public:
    // A fatal failure here keeps the test body from running, so no recording is attempted without
    // a scratch folder.
    void SetUp() override { ASSERT_TRUE(scratch.isValid()); }
    // The view was given references to the model, monitor and scheduler, so it goes while they are
    // all still alive.
    void TearDown() override { view.reset(); }

    // Builds and shows a view, then runs the event loop so that geometry is settled before a test
    // reads it. The reveal function passed in shows nothing: it keeps the path and the failure
    // callback, and a test decides whether the reveal failed by calling that callback.
    DebugView& open() {
        view = std::make_unique<DebugView>(*model, monitor, scheduler,
                                           [this](const QString& path, std::function<void()> notShown) {
                                               revealed.push_back(path);
                                               notShownCallbacks.push_back(std::move(notShown));
                                           });
        view->resize(1240, 600);
        view->show();
        QApplication::processEvents();
        return *view;
    }

    QStringList files() const { return QDir(folder).entryList(QDir::Files); }

    // Must stay declared before the folder: members are initialised in order, and the recordings
    // folder has to be looked up after the data home has been redirected.
    testing::ScratchDataHome scratch;
    QString folder = RecordingFile::recordingsFolder();
    ProximityMonitor monitor{scheduler, std::make_unique<FakeLowEnergyScanner>(), std::make_unique<FakeClassicPoller>()};
    std::vector<QString> revealed;
    std::vector<std::function<void()>> notShownCallbacks;
    // Declared last so that it is destroyed before the members it uses, even without the reset in
    // TearDown.
    std::unique_ptr<DebugView> view;
};

TEST_F(DebugViewTest, OffShowsTheStatusOverAPreviewOfTheFirstFrameShape) {
    make();
    scheduler.runPending();
    DebugView& v = open();
    EXPECT_TRUE(v.statusBubble()->isVisible());
    EXPECT_EQ(v.statusBubble()->text(), "Switch on the shield to see the camera.");
    EXPECT_EQ(v.statusBubble()->textFormat(), Qt::PlainText);
    EXPECT_EQ(v.statValue("Status"), "Off");
    EXPECT_EQ(v.statValue("Frame"), "640 × 480");
    const QRect stack = v.previewStack()->geometry();
    // Widget sizes are whole pixels, so the ratio can only come close to 4:3.
    EXPECT_NEAR(double(stack.width()) / stack.height(), 640.0 / 480.0, 0.01);
    EXPECT_EQ(stack.y(), 0);
    // The bubble sits in the middle of the picture.
    EXPECT_NEAR(v.statusBubble()->geometry().center().x(), stack.width() / 2, 2);
    EXPECT_NEAR(v.statusBubble()->geometry().center().y(), stack.height() / 2, 2);

    // A larger window enlarges the picture only.
    v.resize(1600, 900);
    QApplication::processEvents();
    // The extra width goes to the picture; the other two columns keep their fixed 320 and 340.
    EXPECT_GT(v.previewStack()->width(), stack.width());
    EXPECT_EQ(v.statsColumn()->width(), 320);
    EXPECT_EQ(v.bluetooth()->width(), 340);
}

TEST_F(DebugViewTest, TwoFacesAreBoxedAndListedInTheirColours) {
    watching();
    DebugView& v = open();
    EXPECT_FALSE(v.statusBubble()->isVisible());
    DetectedFace other = ownerFace();
    other.box = Rect{0.05, 0.3, 0.2, 0.25};
    // The owner's face is scored and the other is not, which is why the second row has a dash in
    // its recognition column below.
    frame(1, {ownerFace(true), other}, true);
    ASSERT_EQ(v.faceBoxes()->faces().size(), 2u);
    // The overlay must cover the preview exactly, or the boxes would be drawn beside the faces.
    EXPECT_EQ(v.faceBoxes()->geometry(), QRect(QPoint(), v.previewStack()->size()));
    const auto table = v.faceTable();
    // A header row plus one row for each face.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1][0], "1");
    EXPECT_EQ(table[2][0], "2");
    EXPECT_EQ(table[2][6], "–");
    EXPECT_EQ(v.statValue("Faces"), "2");

    // The camera stopping takes the boxes and the rows away, and the status comes back.
    frame(2, {});
    EXPECT_TRUE(v.faceBoxes()->faces().empty());
    // The header row is all that remains.
    EXPECT_EQ(v.faceTable().size(), 1u);
    model->setEnabled(false);
    scheduler.runPending();
    EXPECT_TRUE(v.statusBubble()->isVisible());
}

TEST_F(DebugViewTest, RecognitionControlsFollowTheModel) {
    make();
    scheduler.runPending();
    DebugView& v = open();
    EXPECT_FALSE(v.setUpButton()->isEnabled());  // not watching
    EXPECT_FALSE(v.forgetButton()->isEnabled());
    EXPECT_EQ(v.printCountLabel()->text(), "0 prints");
    // The view goes before the model it refers to; watching() then starts again with a new one.
    view.reset();
    model.reset();

    watching();
    open();
    EXPECT_TRUE(view->setUpButton()->isEnabled());
    // A running calibration blocks face set-up even though the camera is watching.
    probe().setCalibrationStep(AppModel::CalibrationStep::measuring());
    EXPECT_FALSE(view->setUpButton()->isEnabled());
    probe().setCalibrationStep(std::nullopt);
    view->setUpButton()->click();
    EXPECT_EQ(detector->enrolmentStarts, 1);
    EXPECT_FALSE(view->setUpButton()->isEnabled());  // an enrolment runs
    // The enrolment has to end first, so that the forget button is judged by the print count
    // alone.
    model->endFaceEnrolment();
    scheduler.runPending();

    model->setEnrolledPrintCount(24);
    EXPECT_EQ(view->printCountLabel()->text(), "24 prints");
    ASSERT_TRUE(view->forgetButton()->isEnabled());
    // Forgetting reaches the detector once, sets the count to zero and so disables the button that
    // asked for it.
    view->forgetButton()->click();
    EXPECT_EQ(detector->forgets, 1);
    EXPECT_EQ(view->printCountLabel()->text(), "0 prints");
    EXPECT_FALSE(view->forgetButton()->isEnabled());
}

TEST_F(DebugViewTest, ARecordingRunsItsCountdownThenShowsItsFileOrItsError) {
    watching();
    DebugView& v = open();
    EXPECT_TRUE(v.recordButton()->isVisible());
    EXPECT_EQ(v.recordButton()->text(), "Record 30 s");
    EXPECT_FALSE(v.outcome()->lastFileRow()->isVisible());
    EXPECT_FALSE(v.outcome()->errorLabel()->isVisible());

    // The outer spaces are trimmed and the inner one becomes a hyphen, giving the
    // "-evening-light.json" ending checked below.
    v.labelField()->setText("  evening light ");
    v.recordButton()->click();
    EXPECT_FALSE(v.recordButton()->isVisible());
    EXPECT_TRUE(v.countdownRow()->isVisible());
    EXPECT_EQ(v.countdownLabel()->text(), "0:30");
    ownerFrame(1);
    advanceWithPictures(1);  // a watching camera keeps sending pictures
    EXPECT_EQ(v.countdownLabel()->text(), "0:29");
    // 1 + 18.5 = 19.5 s have passed and 10.5 s remain, which rounds up to 0:11. The next 10.5 s
    // complete the 30 and the file is written.
    advanceWithPictures(18.5);
    EXPECT_EQ(v.countdownLabel()->text(), "0:11");
    advanceWithPictures(10.5);

    ASSERT_EQ(files().size(), 1);
    EXPECT_TRUE(v.recordButton()->isVisible());
    EXPECT_FALSE(v.countdownRow()->isVisible());
    ASSERT_TRUE(v.outcome()->lastFileRow()->isVisible());
    EXPECT_EQ(v.outcome()->lastFileLabel()->fullText(), files().front());
    EXPECT_TRUE(files().front().endsWith("-evening-light.json"));
    v.outcome()->showInFilesButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(QFileInfo(revealed[0]).fileName(), files().front());
    // Nothing could show it: the window says where it is.
    EXPECT_FALSE(v.outcome()->notShownLabel()->isVisible());
    // Calling the kept callback plays the part of a desktop that could not show the file.
    notShownCallbacks[0]();
    ASSERT_TRUE(v.outcome()->notShownLabel()->isVisible());
    EXPECT_EQ(v.outcome()->notShownLabel()->text(), "No file manager could show it. It is in " + folder);

    // The folder cannot be made: a file sits where it belongs.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    v.recordButton()->click();
    scheduler.advance(30);
    ASSERT_TRUE(v.outcome()->errorLabel()->isVisible());
    EXPECT_TRUE(v.outcome()->errorLabel()->text().startsWith("Could not save the recording: ")) << v.outcome()->errorLabel()->text().toStdString();
    // Plain text keeps a path or a system message from being read as markup.
    EXPECT_EQ(v.outcome()->errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(v.outcome()->lastFileRow()->isVisible());  // the last file stays
}

// Every label of column two shows whole: as tall as its text needs at its width, as wide as its
// text unless it shortens it on purpose, and (`shown`) inside what the column's frame shows.
void expectColumnTwoWhole(DebugView& v, bool shown) {
    // Positions are compared with the scroll area's viewport, since a label can lie inside the
    // column and still be scrolled out of sight.
    QWidget* viewport = v.statsScroll()->viewport();
    for (QLabel* label : v.statsColumn()->findChildren<QLabel*>()) {
        // Hidden labels and those with neither text nor picture have nothing to cut off.
        if (!label->isVisibleTo(&v) || (label->text().isEmpty() && label->pixmap().isNull())) continue;
        // This kind shortens its text by design, so a width below the text's own is no failure.
        if (qobject_cast<ElidedLabel*>(label)) continue;
        const std::string text = label->text().toStdString();
        // The height a wrapping label needs depends on the width it was given; one that does not
        // wrap can be held to its size hint.
        EXPECT_GE(label->height(), label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height())
            << text;
        if (!label->wordWrap()) {
            EXPECT_GE(label->width(), label->sizeHint().width()) << text;
        }
        if (shown) {
            const QRect place(label->mapTo(viewport, QPoint()), label->size());
            EXPECT_TRUE(viewport->rect().contains(place)) << text;
        }
    }
}

TEST_F(DebugViewTest, EveryValueOfColumnTwoShowsWholeAtTheSizeItOpensWith) {
    watching();
    DebugView& v = open();
    // The size hint is taken as the opening size, and the event loop must run before the new
    // layout can be measured.
    v.resize(v.sizeHint());
    QApplication::processEvents();
    expectColumnTwoWhole(v, true);

    // Then the camera fails with a status of several lines, and a recording's outcome appears.
    probe().setCameraStatus(AppModel::CameraStatus::unavailable(
        "The camera has stopped sending pictures. Unplug it and plug it in again."));
    // Setting the outcome directly makes the file row and the error show together, without running
    // a recording.
    v.outcome()->set(folder.toStdString() + "/snapshots-2026-12-17-031500-evening-light-with-glasses.json",
                     "No space left on device");
    QApplication::processEvents();
    // Guards the test itself: a short status would fit on one line and prove nothing about
    // wrapping.
    ASSERT_GT(v.statValue("Status").size(), 40);
    ASSERT_TRUE(v.outcome()->errorLabel()->isVisible());
    expectColumnTwoWhole(v, true);
    EXPECT_EQ(v.statsColumn()->width(), 320);

    // The smallest window: the column scrolls rather than squeeze a line.
    v.resize(1240, 600);
    QApplication::processEvents();
    // Labels may be scrolled out of view at this size, but each must keep its full height and
    // width.
    expectColumnTwoWhole(v, false);
}

TEST_F(DebugViewTest, RecordingOnlyWhileWatching) {
    make();
    scheduler.runPending();
    DebugView& v = open();
    // The view is open and idle, yet the button stays disabled because the shield was never
    // switched on.
    EXPECT_FALSE(v.recordButton()->isEnabled());
}

// The window.

class DebugWindowTest : public DebugViewTest {
  public:
    DebugWindowController controller{monitor, scheduler, [](const QString&, std::function<void()>) {}};

    // Closes the window and waits until it is really gone. Deletion is deferred, and processEvents
    // alone does not deliver deferred deletes posted at this level, so they are sent explicitly.
    void closeWindow() {
        ASSERT_TRUE(controller.window());
        controller.window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
};

TEST_F(DebugWindowTest, EachOpenAfterACloseBuildsAFreshWindow) {
    make();
    scheduler.runPending();
    controller.show(*model);
    QWidget* window = controller.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Corvane Debug");
    EXPECT_TRUE(window->isVisible());
    EXPECT_GE(window->width(), 1240);
    EXPECT_GE(window->height(), 600);
    // The minimum matches the layout's own minimum hint, so the window cannot be dragged smaller
    // than its content.
    EXPECT_EQ(window->minimumSize(), QSize(0, 0).expandedTo(window->minimumSizeHint()));
    EXPECT_GE(window->minimumSizeHint().width(), 1240);
    EXPECT_GT(window->maximumWidth(), 1240);  // resizable

    // The typed label marks this view. It survives a second show and is gone after a close, which
    // proves a rebuild better than comparing pointers: a new window may get the old address.
    controller.view()->labelField()->setText("glasses");
    controller.show(*model);  // already open: the same window
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(controller.view()->labelField()->text(), "glasses");

    closeWindow();
    EXPECT_FALSE(controller.window());
    controller.show(*model);
    ASSERT_TRUE(controller.window());
    EXPECT_TRUE(controller.view()->labelField()->text().isEmpty());
    EXPECT_TRUE(controller.view()->cameraPreview()->view());
}

TEST_F(DebugWindowTest, ClosingLetsGoOfTheCameraPreview) {
    watching();
    controller.show(*model);
    QApplication::processEvents();
    // A QPointer turns null when its object is destroyed, so the last check proves that the
    // preview was deleted and not merely hidden.
    QPointer<PreviewView> preview = controller.view()->cameraPreview()->view();
    ASSERT_TRUE(preview);
    ASSERT_TRUE(preview->isAttached());
    closeWindow();
    EXPECT_FALSE(controller.window());
    EXPECT_FALSE(preview);
}

TEST_F(DebugWindowTest, NeverOpenWhileRestLocked) {
    watching();
    controller.show(*model);
    ASSERT_TRUE(controller.window());
    ownerFrame(0);
    // The owner is seen once and then absent for long enough to bring on the rest lock. Absent
    // frames are sent only while the camera is watching, so feeding stops when that status ends.
    frames(0.5, 70.0, [&](double t) {
        if (status() == AppModel::CameraStatus::watching()) absentFrame(t);
    });
    ASSERT_TRUE(model->isRestLocked());
    // The lock closes the window by itself; its deferred deletion still has to be delivered here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(controller.window());

    // Asking again during the lock must not bring a window back.
    controller.show(*model);
    EXPECT_FALSE(controller.window());
}

}  // namespace
}  // namespace corvane
