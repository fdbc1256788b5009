// Setting up face recognition through the top panel, on a private X server: the calibration's
// offer, "Set Up" by Return, the enrolment view with the replayed owner's mirrored picture, and the
// ring filled by head turns fed in as scripted poses.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "PreviewTestSupport.h"
#include "app/AppModelHarness.h"
#include "camera/CameraService.h"
#include "camera/ReplayBackend.h"
#include "notch/NotchController.h"
#include "notch/NotchPanel.h"
#include "notch/X11NotchPlatform.h"
#include "onboarding/CameraPreview.h"
#include "onboarding/EnrolmentView.h"
#include "platform/x11/X11PointerSource.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::processUntil;

constexpr std::uint32_t kReturn = 36;

// Puts the real camera service, the X11 platform and the notch controller around a model whose
// clock, hot keys and detector are scripted. Pictures travel from the replayed file through the
// camera to the model and the preview, while the faces found in them are whatever the test has put
// into the detector.
class EnrolmentEndToEnd : public ModelHarness {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvane-enrolment-XXXXXX").string();
        // mkdtemp fills in the X's in place, which is why the pattern is a writable string. Each
        // run gets a folder of its own.
        folder = mkdtemp(pattern.data());
        ownerPicture = cv::imread(CORVANE_TEST_DATA "/johns/John_Salley/000179_02159509.jpg");
        // imread reports an unreadable file by an empty picture, not by an exception. Stopping
        // here leaves `service` and `notch` null, and TearDown still runs, so it has to cope with
        // both.
        ASSERT_FALSE(ownerPicture.empty());
        cv::resize(ownerPicture, ownerPicture, cv::Size(640, 480));
        // PNG keeps the pixels exactly, so the test can compare the preview with ownerPicture
        // itself.
        cv::imwrite((folder / "owner.png").string(), ownerPicture);

        // The real camera service replaying the owner; the detector answers with scripted faces.
        auto windowsFactories = windows.factories();
        model = std::make_unique<AppModel>(AppServices{
            scheduler, store, idle, systemEvents, owner, hotKeys, cameraAccess, reactions, process, cpu,
            proximity, overlay, detector,
            [this](double rate, Camera::FrameHandler handler) -> std::unique_ptr<Camera> {
                // Runs when the model asks for a camera, not during this call. The model receives
                // the camera; `service` only points into it, so that TearDown can stop it.
                auto camera = std::make_unique<CameraAdapter<CameraService>>(std::make_unique<CameraService>(
                    std::make_unique<ReplayBackend>(
                        ReplayBackend::Options{folder.string(), true, ReplayBackend::Pace::realTime}),
                    rate, std::move(handler)));
                service = &camera->service();
                return camera;
            },
            notches.factory(), windowsFactories, updates.factory(), [](std::function<void()>) {}});
        scheduler.runPending();
        pointer = std::make_unique<X11PointerSource>();
        platform = std::make_unique<X11NotchPlatform>(*pointer);
        // The controller is given references to the model and the platform, and the platform one
        // to the pointer source, so they are created in that order and the controller has to go
        // first.
        notch = std::make_unique<NotchController>(*model, true,
                                                  NotchServices{*platform, scheduler, hotKeys, [] { return false; }});
        notch->setEnrolmentViewFactory(
            [this](AppModel& m, QWidget* parent) -> QWidget* { return new EnrolmentView(m, parent, &hotKeys); });
        // The person is at the panel: its keys are theirs.
        notch->ui().setPointerOverShape(true);
    }

    // The order matters. The notch refers to the model, so it goes first; the service is stopped
    // and drained while the model that received its camera is alive; the folder goes last, because
    // the replay reads from it. `service` is null if no camera was ever asked for.
    void TearDown() override {
        notch.reset();
        if (service) {
            service->stop();
            service->drain();
        }
        model.reset();
        fs::remove_all(folder);
    }

    // Runs the model's posted work and the event loop until `done`.
    bool until(const std::function<bool()>& done) {
        // The model's work waits in the scheduler and the widgets' work in Qt's event queue, so
        // both are served before each check. Steps that depend on the model's clock also need
        // scheduler.advance().
        return processUntil([&] {
            scheduler.runPending();
            return done();
        });
    }

    // With no snapshot yet this is -1, so a first frame stamped 0 already counts as newer in
    // nextFrame().
    double lastFrameTime() const { return model->latestSnapshot() ? model->latestSnapshot()->timestamp : -1; }
    void nextFrame() {
        const double last = lastFrameTime();
        ASSERT_TRUE(until([&] { return lastFrameTime() > last; }));
    }

    // Null when the panel shows other content or none, so the same call tells whether the view has
    // arrived and whether it has left.
    EnrolmentView* enrolmentView() const { return qobject_cast<EnrolmentView*>(notch->view().content()); }

    void shoot(const QString& name) {
        QApplication::processEvents();
        notch->view().finishAnimations();
        if (EnrolmentView* view = enrolmentView()) {
            // Setting an animation to its full duration jumps to its end value, so the picture
            // does not catch the text half faded.
            if (auto* fade = view->instructionFade()) fade->setCurrentTime(fade->duration());
        }
        QApplication::processEvents();
        // Waits until the X server has handled the drawing requests; the grab below reads the
        // server's pixels, not the widget's.
        QApplication::sync();
        auto* panel = dynamic_cast<NotchPanel*>(&notch->panel());
        ASSERT_TRUE(panel);
        const QRect area = panel->geometry();
        // Window 0 means the screen itself, so the shot shows what is really displayed, in a strip
        // as wide as the panel and 620 high.
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), 620).toImage();
        QDir().mkpath(CORVANE_SCREENSHOTS);
        const QString path = QDir(CORVANE_SCREENSHOTS).filePath(name + ".png");
        shot.save(path);
        std::printf("screenshot: %s\n", qPrintable(path));
    }

    fs::path folder;
    cv::Mat ownerPicture;
    CameraService* service = nullptr;
    std::unique_ptr<X11PointerSource> pointer;
    std::unique_ptr<X11NotchPlatform> platform;
    std::unique_ptr<NotchController> notch;
};

TEST_F(EnrolmentEndToEnd, SetUpFromTheOfferFillsTheRingWithScriptedHeadTurns) {
    detector->snapshot = FaceSnapshot{0, {ownerFace()}, std::nullopt};
    model->setEnabled(true);
    // The first switch-on calibrates: 3, 2, 1 on the model's clock, then measuring live frames.
    ASSERT_TRUE(until([&] { return model->calibrationStep().has_value(); }));
    for (int i = 0; i < 3; ++i) scheduler.advance(1);
    ASSERT_TRUE(until([&] {
        const auto& step = model->calibrationStep();
        return step && step->kind == AppModel::CalibrationStep::Kind::done;
    }));
    // Leaving the "done" step takes time on the model's clock, which is moved by hand here; the
    // wait after it lets the change come through.
    scheduler.advance(0.8);
    ASSERT_TRUE(until([&] {
        const auto& step = model->calibrationStep();
        return step && step->kind == AppModel::CalibrationStep::Kind::offeringRurareduzUr;
    }));
    QApplication::processEvents();
    // "Set Up" is the offer's default button: Return.
    ASSERT_TRUE(hotKeys.press(kReturn, 0));
    // The model starts the enrolment and the panel swaps its content separately, so the view is
    // fetched only once both have happened.
    ASSERT_TRUE(until([&] { return model->enrolment() && enrolmentView(); }));
    EnrolmentView* view = enrolmentView();

    // The live picture in the circle, mirrored.
    ASSERT_TRUE(until([&] { return view->preview()->view() && !view->preview()->view()->picture().isNull(); }));
    const QImage& picture = view->preview()->view()->picture();
    for (const QPoint p : {QPoint(100, 240), QPoint(320, 200), QPoint(500, 300)}) {
        // Mirroring maps column x to 639 - x: the shown point (100, 240) must match column 539 of
        // the owner's picture. OpenCV stores blue first, hence red is compared with bgr[2].
        const cv::Vec3b bgr = ownerPicture.at<cv::Vec3b>(p.y(), ownerPicture.cols - 1 - p.x());
        const QColor shown = picture.pixelColor(p);
        EXPECT_NEAR(shown.red(), bgr[2], 3);
        EXPECT_NEAR(shown.green(), bgr[1], 3);
        EXPECT_NEAR(shown.blue(), bgr[0], 3);
    }
    EXPECT_EQ(view->instructionText().toStdString(), "Look straight at the screen");

    // Straight ahead, then the head round a full circle, a few poses for each analysed frame.
    std::vector<std::pair<double, double>> poses(4, {0, 0});
    // Running to 64 inclusive repeats the starting direction and closes the circle. Step 0 is (20,
    // 0), step 16 a quarter turn on at (0, 20). With the four straight poses that makes 69, fed in
    // 18 batches, the last with a single pose.
    for (int i = 0; i <= 64; ++i) {
        const double angle = i * 2 * std::numbers::pi / 64;
        poses.emplace_back(20 * std::cos(angle), 20 * std::sin(angle));
    }
    bool shotPartway = false;
    for (std::size_t i = 0; i < poses.size(); i += 4) {
        {
            // The detector is also used while frames are analysed, so its state changes under its
            // lock. The inner braces release it before nextFrame(), which waits for a frame that
            // needs the detector.
            std::lock_guard guard(detector->lock);
            for (std::size_t j = i; j < std::min(poses.size(), i + 4); ++j) {
                detector->progress->registerPose(poses[j].first, poses[j].second);
                // The face is turned along with the registered pose, so that the snapshot and the
                // enrolment progress tell the same story.
                detector->snapshot.faces[0].yaw = poses[j].first;
                detector->snapshot.faces[0].pitch = poses[j].second;
            }
        }
        nextFrame();
        // Half of the ring's 32 sectors. The flag keeps the later batches, which pass this test
        // too, from taking the picture again.
        if (!shotPartway && model->enrolment()->completedSectors.size() >= 16) {
            shotPartway = true;
            QApplication::processEvents();
            EXPECT_EQ(view->instructionText().toStdString(), "Keep moving your head slowly to complete the circle");
            shoot("panel-enrolment-partway");
        }
    }
    ASSERT_TRUE(until([&] { return model->enrolment() && model->enrolment()->isComplete(); }));
    QApplication::processEvents();
    EXPECT_EQ(view->instructionText().toStdString(), "Face enrolled");
    EXPECT_EQ(view->button()->text().toStdString(), "Done");
    shoot("panel-enrolment-complete");

    // Return is "Done": the enrolment ends, the panel leaves the view, the camera keeps watching.
    ASSERT_TRUE(hotKeys.press(kReturn, 0));
    EXPECT_FALSE(model->enrolment());
    // The model has ended the enrolment by the time press() returns, but the panel needs the event
    // loop to let the view go, so only this check waits.
    ASSERT_TRUE(until([&] { return !enrolmentView(); }));
    EXPECT_EQ(model->cameraStatus(), AppModel::CameraStatus::watching());
    // A new starting point, taken after the view has gone, so that the frame awaited must have
    // come after the enrolment.
    const double before = lastFrameTime();
    ASSERT_TRUE(until([&] { return lastFrameTime() > before; }));
}

}  // namespace
}  // namespace corvane
