/*
 * Checks the face enrolment screen from its parts up: the ring of ticks, the choice of
 * instruction, and the whole view driven by the model. In the view tests, progress is placed in
 * the fake detector, a frame makes the model pick it up, and the event loop brings it to the view,
 * which changes its text, button and shortcut keys. Reports from the keyring also need the
 * harness's scheduler to run. Finishing or cancelling goes the other way, from a click or key
 * press back to the model.
 */
#include "onboarding/EnrolmentView.h"

#include <gtest/gtest.h>

#include <cmath>

#include <QCoreApplication>
#include <QPushButton>
#include <QVariantAnimation>

#include "app/AppModelHarness.h"
#include "notch/NotchView.h"
#include "onboarding/CameraPreview.h"
#include "ui/Theme.h"

namespace corvane {
namespace {

// The 32 ticks are 360 / 32 = 11.25 degrees apart, and each sits in the middle of its sector at
// (index + 0.5) × 11.25. Tick 8 is at 95.625 degrees, just left of the top, with its centre near
// (-14.2, -144.3).
TEST(EnrolmentRingTest, TickGeometryAndColours) {
    const QColor secondary(255, 255, 255, 140);
    struct Case {
        int index;
        double degreesFromRight;  // counter-clockwise, screen-up positive
    };
    for (const Case c : {Case{0, 5.625}, Case{8, 95.625}, Case{16, 185.625}, Case{31, 354.375}}) {
        const enrolment::Tick t = enrolment::tick(c.index, false, secondary);
        const double radians = c.degreesFromRight * M_PI / 180;
        EXPECT_NEAR(t.centre.x(), 145 * std::cos(radians), 1e-9) << c.index;
        // The sine is negated because y grows downwards on screen while the angles run
        // counter-clockwise.
        EXPECT_NEAR(t.centre.y(), -145 * std::sin(radians), 1e-9) << c.index;
        // An unrotated tick stands upright, so the turn lays it along its radius: tick 0 turns by
        // 90 - 5.625 = 84.375 degrees and lies almost flat.
        EXPECT_DOUBLE_EQ(t.rotation, 90 - (c.index + 0.5) * 11.25);
        // Dimmed: the secondary colour at 35 % of its opacity.
        EXPECT_EQ(t.colour.rgb(), secondary.rgb());
        // 140 of 255 is about 0.549, and 35 % of that is about 0.192. The tolerance allows for
        // rounding in the stored alpha. The line before compares the colour alone, since rgb()
        // leaves the alpha out.
        EXPECT_NEAR(t.colour.alphaF(), secondary.alphaF() * 0.35, 0.01);
        EXPECT_EQ(enrolment::tick(c.index, true, secondary).colour, ui::colors::green);
    }
    // Tick 0 sits just above the right-hand end of the horizontal, tick 31 just below it.
    EXPECT_GT(enrolment::tick(0, false, secondary).centre.x(), 144);
    EXPECT_LT(enrolment::tick(0, false, secondary).centre.y(), 0);
    EXPECT_GT(enrolment::tick(31, false, secondary).centre.y(), 0);
    // The capsule's length runs along the radius: spanning 136 to 154 points from the centre.
    EXPECT_EQ(enrolment::tickSize, QSizeF(4, 18));
}

TEST(EnrolmentRingTest, TickColourEasesOutOverAFifthOfASecond) {
    EnrolmentRing ring;
    ring.setPalette(ui::darkPalette());
    // Taken before anything is completed, as the reference for a tick that must not change.
    const QColor dim = ring.tickColour(3);
    ring.setCompleted({3});
    // The colour has just begun to change, as no time has passed for the animation.
    EXPECT_NE(ring.tickColour(3), ui::colors::green);
    EXPECT_EQ(ring.tickColour(4), dim);
    QVariantAnimation* animation = ring.tickAnimation(3);
    ASSERT_NE(animation, nullptr);
    // A tick whose state didn't change gets no animation.
    EXPECT_EQ(ring.tickAnimation(4), nullptr);
    EXPECT_EQ(animation->duration(), 200);
    // Ease-out: quick at first, slow at the end.
    EXPECT_GT(animation->easingCurve().valueForProgress(0.25), 0.35);
    EXPECT_LT(animation->easingCurve().valueForProgress(0.9), 1.0);
    EXPECT_NEAR(animation->easingCurve().valueForProgress(0.5), 0.7, 0.05);
    // Jumps to the end of the animation, so the test needs neither a wait nor the event loop.
    animation->setCurrentTime(200);
    EXPECT_EQ(ring.tickColour(3), ui::colors::green);
}

// Builds one square face for each height, all from the same corner. The instructions are tested by
// how many faces there are and how large, so position and confidence stay fixed.
FaceSnapshot snapshotWith(std::vector<double> heights) {
    FaceSnapshot snapshot;
    for (double h : heights) {
        DetectedFace face;
        face.box = Rect{0.3, 0.3, h, h};
        face.confidence = 0.9;
        snapshot.faces.push_back(face);
    }
    return snapshot;
}

// Marks sectors 0 up to completed - 1, so 32 fills the circle. Without neutral, the pose looking
// straight ahead has not been recorded yet.
FaceEnrolment progress(bool neutral, int completed) {
    FaceEnrolment e;
    if (neutral) e.neutral = FaceEnrolment::Pose{0, 0};
    for (int i = 0; i < completed; ++i) e.completedSectors.insert(i);
    return e;
}

TEST(EnrolmentInstructionTest, FirstMatchingConditionWins) {
    struct Case {
        std::optional<FaceEnrolment> enrolment;
        std::optional<FaceSnapshot> snapshot;
        const char* expected;
    };
    // The rows show the order of precedence. A full circle wins even without a snapshot, then come
    // a missing face, a second close face, a missing neutral pose and finally the progress. Beside
    // a face of 0.3, one of 0.2 still counts as close and one of 0.1 doesn't.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Position your face in the circle"},
        {progress(true, 5), snapshotWith({}), "Position your face in the circle"},
        {progress(false, 0), snapshotWith({0.3, 0.25}), "Make sure only you are close to the camera"},
        {progress(true, 31), snapshotWith({0.3, 0.2}), "Make sure only you are close to the camera"},
        {std::nullopt, snapshotWith({0.3}), "Look straight at the screen"},
        {progress(false, 0), snapshotWith({0.3, 0.1}), "Look straight at the screen"},
        {progress(true, 0), snapshotWith({0.3}), "Move your head slowly to complete the circle"},
        {progress(true, 1), snapshotWith({0.3}), "Keep moving your head slowly to complete the circle"},
        {progress(true, 32), std::nullopt, "Face enrolled"},
        {progress(true, 32), snapshotWith({0.3, 0.3}), "Face enrolled"},
    };
    for (const Case& c : cases) EXPECT_EQ(enrolment::instruction(c.enrolment, c.snapshot).toStdString(), c.expected);
}

// Starts with an enrolment already running, so a test can build its view straight away. A test
// that ends the enrolment has to start another before it goes on.
class EnrolmentViewTest : public ModelHarness {
  protected:
    void SetUp() override {
        watching();
        model->startFaceEnrolment();
        ASSERT_TRUE(model->enrolment());
    }

    // The detector reports this progress at the next frame.
    void progressTo(const FaceEnrolment& e, std::vector<double> faces, double t) {
        {
            // The lock is held just for the assignment and released before the frame is sent,
            // because handling that frame reads the same progress.
            std::lock_guard guard(detector->lock);
            detector->progress = e;
        }
        FaceSnapshot snapshot = snapshotWith(std::move(faces));
        frame(t, snapshot.faces);
        // Brings the model's change to the view, so callers can check its texts right after this
        // returns.
        QCoreApplication::processEvents();
    }
};

TEST_F(EnrolmentViewTest, FollowsTheEnrolmentToTheEndAndEndsIt) {
    EnrolmentView view(*model);
    EXPECT_EQ(view.sizeHint().width(), 400);
    EXPECT_EQ(view.instructionText().toStdString(), "Position your face in the circle");
    EXPECT_EQ(view.button()->text().toStdString(), "Cancel");
    // The view itself isn't shown in this test, so isVisible would be false either way.
    // isVisibleTo asks whether the overlay would appear along with the view.
    EXPECT_FALSE(view.completionOverlay()->isVisibleTo(&view));

    progressTo(progress(false, 0), {0.3}, 1);
    EXPECT_EQ(view.instructionText().toStdString(), "Look straight at the screen");
    progressTo(progress(true, 31), {0.3}, 2);
    EXPECT_EQ(view.instructionText().toStdString(), "Keep moving your head slowly to complete the circle");
    EXPECT_EQ(view.button()->text().toStdString(), "Cancel");
    // Remembered with the longer instruction in place, to compare with the height once the short
    // final text is shown.
    const int height = view.sizeHint().height();

    // The 32nd direction: done, whoever is in view.
    progressTo(progress(true, 32), {}, 3);
    EXPECT_EQ(view.instructionText().toStdString(), "Face enrolled");
    EXPECT_EQ(view.button()->text().toStdString(), "Done");
    EXPECT_TRUE(view.completionOverlay()->isVisibleTo(&view));
    EXPECT_EQ(view.sizeHint().height(), height);  // the instruction line keeps its height

    view.button()->click();
    // The click ends the enrolment in the model at once, without waiting for the event loop.
    EXPECT_FALSE(model->enrolment());
    QCoreApplication::processEvents();
}

// The keyring refused the completed enrolment: the view says so instead of that it is done.
TEST_F(EnrolmentViewTest, AnEnrolmentTheKeyringDidNotTakeEndsWithAVisibleFailure) {
    EnrolmentView view(*model);
    progressTo(progress(true, 32), {0.3}, 1);
    EXPECT_EQ(view.instructionText().toStdString(), "Face enrolled");
    // The refusal arrives after the view has already announced success, so the final text has to
    // be replaced. The report travels through the scheduler and reaches the view after the two
    // calls below.
    detector->reportStore({FaceDetection::StoreReport::Kind::notSaved, false});
    scheduler.runPending();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.instructionText().toStdString(), "Not saved: the keyring can’t be changed");
    EXPECT_EQ(view.button()->text().toStdString(), "Done");
    view.button()->click();
    QCoreApplication::processEvents();
}

TEST_F(EnrolmentViewTest, EscCancelsAnUnfinishedEnrolmentAndReturnEndsAFinishedOne) {
    constexpr std::uint32_t kEscape = carbon::kVK_Escape, kReturn = 36;
    // In the panel, its own content left out, with the pointer over it.
    NotchUIState state(NotchGeometry{Rect{0, 0, 1280, 720}, Size{0, 6}, false, false});
    NotchView panel(*model, state, scheduler, hotKeys, [] { return false; });
    // A null view from the factory keeps the panel from creating an enrolment view of its own,
    // which could compete for the same keys.
    panel.setEnrolmentViewFactory([](AppModel&, QWidget*) -> QWidget* { return nullptr; });
    panel.show();
    state.setPointerOverShape(true);
    // Declared after the panel and its state, so the view is destroyed before them, although the
    // panel is also its parent.
    auto view = std::make_unique<EnrolmentView>(*model, &panel, &hotKeys);
    view->hide();
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));  // not on screen yet
    view->show();
    EXPECT_TRUE(hotKeys.isRegistered(kEscape, 0));
    // Return belongs to a finished enrolment. While this one is still running, Esc is the key that
    // is held.
    EXPECT_FALSE(hotKeys.isRegistered(kReturn, 0));
    EXPECT_TRUE(hotKeys.press(kEscape, 0));
    EXPECT_FALSE(model->enrolment());
    view.reset();
    // The keys have to be given back when the view goes, or a later press would reach a view that
    // no longer exists.
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));

    // Esc ended the enrolment that SetUp began, so the second half needs a new one and a new view.
    model->startFaceEnrolment();
    view = std::make_unique<EnrolmentView>(*model, &panel, &hotKeys);
    view->show();
    progressTo(progress(true, 32), {0.3}, 1);
    // Completion swaps the keys: Esc is released and Return now ends the enrolment.
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));
    EXPECT_TRUE(hotKeys.press(kReturn, 0));
    EXPECT_FALSE(model->enrolment());
}

TEST_F(EnrolmentViewTest, ShowsTheCameraFilledIntoTheCircleAndReleasesItWhenGone) {
    auto view = std::make_unique<EnrolmentView>(*model);
    view->show();
    // The preview creates its inner view when it is shown, so this has to come after show.
    ASSERT_NE(view->preview()->view(), nullptr);
    EXPECT_EQ(view->preview()->view()->gravity(), VideoGravity::resizeAspectFill);
    EXPECT_EQ(view->preview()->size(), QSize(240, 240));
    view.reset();
    // Letting go of the preview must not stop the camera, which the model goes on using.
    EXPECT_FALSE(camera().stopCalls);
}

}  // namespace
}  // namespace corvane
