/*
 * Checks how camera frames become a mirrored picture on screen, and when a preview holds on to the
 * camera. Most tests push frames by hand through a fake camera, run the event loop and then look
 * at the picture, since a delivered frame shows up after the main thread has processed it. The
 * observer count of that camera shows whether a preview is attached: a bare view attaches when it
 * is built, a placed one while it is shown. The last test runs the same path with a real camera
 * service that replays an image from a folder.
 */
#include "onboarding/CameraPreview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <QApplication>
#include <QSignalSpy>
#include <opencv2/imgcodecs.hpp>

#include "camera/CameraService.h"
#include "camera/ReplayBackend.h"
#include "onboarding/PreviewTestSupport.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::halvesFrame;
using testing::processUntil;
using testing::TapCamera;

constexpr std::array<std::uint8_t, 3> kRed{0, 0, 255};  // BGR
constexpr std::array<std::uint8_t, 3> kBlue{255, 0, 0};
constexpr std::array<std::uint8_t, 3> kGreen{0, 255, 0};

// Samples by fraction, so the tests don't depend on the size of the grabbed image. Using width - 1
// keeps 1.0 on the last column: in an image 320 wide, 0.1 gives column 31 and 0.9 gives 287.
QRgb at(const QImage& image, double fx, double fy) {
    return image.pixel(int(fx * (image.width() - 1)), int(fy * (image.height() - 1)));
}

TEST(CameraPreviewTest, ShowsTheNewestFrameMirrored) {
    TapCamera camera;
    PreviewView view(camera, VideoGravity::resizeAspect);
    // The view has the same 4:3 shape as the 64 × 48 frames, so the picture fills it and the
    // sampled points don't fall into bands.
    view.resize(320, 240);
    QSignalSpy changed(&view, &PreviewView::pictureChanged);

    // Several frames before the main thread gets round to them: only the last one is shown.
    camera.deliver(halvesFrame(64, 48, kGreen, kGreen));
    // Each frame has different colours, so a stale one would show up in the samples below.
    camera.deliver(halvesFrame(64, 48, kBlue, kBlue));
    camera.deliver(halvesFrame(64, 48, kRed, kBlue));
    QCoreApplication::processEvents();
    // Three deliveries lead to one change: frames that arrive before the event loop runs replace
    // each other instead of queueing up.
    EXPECT_EQ(changed.count(), 1);

    // The camera's left half (red) shows on the right, as in a looking-glass.
    const QImage shot = view.grab().toImage();
    EXPECT_EQ(QColor(at(shot, 0.1, 0.5)), QColor(Qt::blue));
    EXPECT_EQ(QColor(at(shot, 0.9, 0.5)), QColor(Qt::red));
}

TEST(CameraPreviewTest, GravityFillsAndCropsOrFitsAndLetterBoxesAtEverySize) {
    struct Case {
        VideoGravity gravity;
        QSize size;
        QRectF expected;
    };
    // A 640 × 480 frame scales by the larger of the two side ratios to fill and by the smaller to
    // fit. In 240 × 240 these are 0.375 and 0.5: fill gives 320 × 240 at x = (240 - 320) / 2 =
    // -40, and fit gives 240 × 180 at y = 30. In 400 × 200 they are 0.625 and about 0.417.
    const Case cases[] = {
        {VideoGravity::resizeAspectFill, {240, 240}, {-40, 0, 320, 240}},
        {VideoGravity::resizeAspectFill, {400, 200}, {0, -50, 400, 300}},
        {VideoGravity::resizeAspect, {240, 240}, {0, 30, 240, 180}},
        {VideoGravity::resizeAspect, {400, 200}, {66.666666, 0, 266.666666, 200}},
    };
    for (const Case& c : cases) {
        TapCamera camera;
        PreviewView view(camera, c.gravity);
        // The frame arrives at this size and no other follows, so the rectangle checked later has
        // to come from the view's new size.
        view.resize(100, 100);
        camera.deliver(halvesFrame(640, 480, kRed, kBlue));
        QCoreApplication::processEvents();
        // The picture follows the view's size at once.
        view.resize(c.size);
        const QRectF rect = view.pictureRect();
        EXPECT_NEAR(rect.x(), c.expected.x(), 1e-3) << c.size.width() << "x" << c.size.height();
        EXPECT_NEAR(rect.y(), c.expected.y(), 1e-3);
        EXPECT_NEAR(rect.width(), c.expected.width(), 1e-3);
        EXPECT_NEAR(rect.height(), c.expected.height(), 1e-3);

        QImage shot(c.size, QImage::Format_ARGB32_Premultiplied);
        shot.fill(Qt::transparent);
        // Rendered without the window background flag, so pixels the view doesn't paint keep the
        // image's alpha of 0.
        view.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        // The corner tells the two apart: when fitted it lies in the 30 rows above the picture or
        // in the 66 columns beside it.
        const bool fill = c.gravity == VideoGravity::resizeAspectFill;
        // Fit leaves the bands beside the picture unpainted; fill covers every corner.
        EXPECT_EQ(qAlpha(shot.pixel(0, 0)), fill ? 255 : 0);
        EXPECT_EQ(qAlpha(shot.pixel(c.size.width() / 2, c.size.height() / 2)), 255);
    }
}

TEST(CameraPreviewTest, DetachingReleasesTheTapAndThePicture) {
    TapCamera camera;
    auto view = std::make_unique<PreviewView>(camera, VideoGravity::resizeAspectFill);
    // A bare view registers with the camera on construction, without being shown.
    EXPECT_EQ(camera.observerCount(), 1u);
    camera.deliver(halvesFrame(64, 48, kRed, kBlue));
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->picture().isNull());

    // A frame already on its way when the preview goes is dropped.
    camera.deliver(halvesFrame(64, 48, kGreen, kGreen));
    view->detach();
    EXPECT_EQ(camera.observerCount(), 0u);
    EXPECT_TRUE(view->picture().isNull());
    // Lets the frame queued before detach come through. The picture must stay empty rather than
    // come back.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->picture().isNull());

    // Destroying a view with a frame in flight is safe.
    auto other = std::make_unique<PreviewView>(camera, VideoGravity::resizeAspectFill);
    camera.deliver(halvesFrame(64, 48, kGreen, kGreen));
    other.reset();
    EXPECT_EQ(camera.observerCount(), 0u);
    // The frame's queued work is processed after its view is gone, so a leftover reference to the
    // view would be used here.
    QCoreApplication::processEvents();
}

TEST(CameraPreviewTest, PlacedPreviewHoldsTheTapOnlyWhileOnScreen) {
    TapCamera camera;
    QWidget window;
    window.resize(300, 300);
    // The window owns the preview as its child. Deleting it by hand further down removes it from
    // the window, so it isn't deleted twice.
    auto* preview = new CameraPreview(camera, VideoGravity::resizeAspectFill, &window);
    preview->setGeometry(30, 30, 240, 240);
    EXPECT_EQ(camera.observerCount(), 0u);

    window.show();
    ASSERT_NE(preview->view(), nullptr);
    EXPECT_EQ(camera.observerCount(), 1u);
    EXPECT_EQ(preview->view()->size(), QSize(240, 240));
    preview->resize(200, 100);
    EXPECT_EQ(preview->view()->size(), QSize(200, 100));

    window.hide();
    // Hiding destroys the inner view, so a pointer to it must not be kept across a hide. The test
    // asks for it afresh each time.
    EXPECT_EQ(preview->view(), nullptr);
    EXPECT_EQ(camera.observerCount(), 0u);
    window.show();
    EXPECT_EQ(camera.observerCount(), 1u);
    delete preview;
    EXPECT_EQ(camera.observerCount(), 0u);
}

// A temporary folder removed with the test.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the generated name over the six X characters, so it needs a writable
        // string of its own.
        std::string pattern = (fs::temp_directory_path() / "corvane-preview-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(CameraPreviewTest, ReplayedCameraStartedAfterThePreviewShowsMirroredAndKeepsRunningWhenItGoes) {
    // Declared before the camera, so the folder is removed after the camera that reads from it is
    // gone.
    TempDir dir;
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(255, 0, 0));          // blue
    image(cv::Rect(0, 0, 160, 240)).setTo(cv::Scalar(0, 0, 255));    // red left half
    // PNG is lossless, so the exact colour comparisons below still hold after the image is read
    // back.
    cv::imwrite((dir.path / "frame.png").string(), image);

    // Declared before the camera because the analysis callback refers to it, and atomic because
    // frames may be analysed off the main thread.
    std::atomic<int> analysed = 0;
    CameraAdapter<CameraService> camera(std::make_unique<CameraService>(
        std::make_unique<ReplayBackend>(ReplayBackend::Options{dir.path.string(), true, ReplayBackend::Pace::realTime}),
        15, [&](const Frame&) { ++analysed; }));

    QWidget window;
    window.resize(320, 240);
    auto* preview = new CameraPreview(camera, VideoGravity::resizeAspect, &window);
    preview->resize(320, 240);
    window.show();
    ASSERT_NE(preview->view(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(preview->view()->picture().isNull());  // the camera is off: nothing to show

    std::atomic<bool> started = false;
    // A null error means the start succeeded. After a failed start the flag stays false and the
    // wait below fails.
    camera.start([&](std::exception_ptr error) { started = !error; });
    ASSERT_TRUE(processUntil([&] { return started && !preview->view()->picture().isNull(); }));
    const QImage shot = preview->grab().toImage();
    EXPECT_EQ(QColor(at(shot, 0.1, 0.5)), QColor(Qt::blue));
    EXPECT_EQ(QColor(at(shot, 0.9, 0.5)), QColor(Qt::red));

    // Removing the preview lets go of the picture but not of the camera.
    delete preview;
    const int before = analysed;
    // Asks for at least three more frames, so from 10 the count has to reach 13. One that was
    // already being analysed when the preview went is not enough.
    ASSERT_TRUE(processUntil([&] { return analysed > before + 2; }));
    // The callbacks write to locals of this test, so the camera is stopped and drained before they
    // go out of scope.
    camera.stop();
    camera.service().drain();
}

}  // namespace
}  // namespace corvane
