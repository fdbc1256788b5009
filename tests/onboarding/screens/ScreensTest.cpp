// The onboarding views as a person sees them, on a private X server; each test saves its
// screenshots for a look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "PreviewTestSupport.h"
#include "app/AppModelHarness.h"
#include "onboarding/CameraPreview.h"
#include "onboarding/EnrolmentView.h"
#include "onboarding/WelcomeView.h"
#include "overlay/XvfbServer.h"
#include "ui/Theme.h"

namespace corvane {
namespace {

QImage screenshot(QWidget* window, const QString& name) {
    QApplication::processEvents();
    // A widget has no window handle until its native window is created, so that is checked before
    // asking whether it is exposed. Grabbing earlier could catch a window not yet on the screen.
    testing::processUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    // Let the last paint reach the server.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    QApplication::sync();
    // Reads the window back from the X server, so the image shows what was displayed and not a
    // fresh rendering of the widget.
    const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
    QDir().mkpath(CORVANE_SCREENSHOTS);
    const QString path = QDir(CORVANE_SCREENSHOTS).filePath(name + ".png");
    shot.save(path);
    std::printf("screenshot: %s\n", qPrintable(path));
    return shot;
}

// How much of the picture is close to `colour`.
double share(const QImage& image, const QColor& colour, int tolerance = 24) {
    long hits = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel is compared by itself and the limit is exclusive: with 24, a channel
            // may be off by 23 but not by 24.
            if (std::abs(c.red() - colour.red()) < tolerance && std::abs(c.green() - colour.green()) < tolerance &&
                std::abs(c.blue() - colour.blue()) < tolerance)
                ++hits;
        }
    // The cast comes before the division; whole numbers would give 0 for anything but a full
    // match.
    return double(hits) / (image.width() * image.height());
}

// Runs the queued refreshes, then ends the animations they started.
void settle(EnrolmentView* view) {
    // The refreshes have to run first, since they create the animations that are ended below. A
    // tick without an animation gives null and is passed over.
    QApplication::processEvents();
    for (int i = 0; i < enrolment::tickCount; ++i)
        if (auto* a = view->ring()->tickAnimation(i)) a->setCurrentTime(a->duration());
    if (auto* fade = view->instructionFade()) fade->setCurrentTime(fade->duration());
}

class Screens : public ModelHarness {
  protected:
    void SetUp() override { watching(); }
};

TEST_F(Screens, WelcomePages) {
    WelcomeWindowController controller;
    controller.show(*model, {});
    WelcomeView* view = controller.view();
    const QColor iconColours[] = {ui::colors::blue, ui::colors::green, ui::colors::green};
    for (int page = 0; page < 3; ++page) {
        // The click at the end of the previous round started a page change; ending it keeps two
        // pages from sharing one picture. On the first round there is none to end.
        view->finishTransition();
        const QImage shot = screenshot(view, QString("welcome-page-%1").arg(page + 1));
        EXPECT_EQ(shot.size(), QSize(540, 620) * shot.devicePixelRatio());
        // The icon is small: at one pixel per unit the page has 334,800 pixels, so 0.003 asks for
        // about 1,000 of them.
        EXPECT_GT(share(shot, iconColours[page]), 0.003) << page;  // the page icon's gradient
        // The last page is not clicked, because its button switches the shield on and closes the
        // window.
        if (page < 2) view->prominentButton()->click();
    }
}

TEST_F(Screens, EnrolmentViewInTheDarkPanel) {
    cv::Mat photo = cv::imread(CORVANE_TEST_DATA "/johns/John_Salley/000179_02159509.jpg");
    ASSERT_FALSE(photo.empty());
    cv::resize(photo, photo, cv::Size(640, 480));
    // Copies 640 * 480 * 3 = 921,600 bytes, so the frame does not depend on `photo`. The rows lie
    // back to back after the resize, which is what the stride of 640 * 3 below relies on.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(photo.data, photo.data + photo.total() * 3);
    const Frame picture{640, 480, 640 * 3, pixels, 0};

    model->startFaceEnrolment();
    QWidget panel;
    panel.setWindowFlag(Qt::FramelessWindowHint);
    panel.setAutoFillBackground(true);
    panel.setPalette(ui::darkPalette());
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // The panel owns the view and is a local, so both are gone before the fixture takes the model
    // down.
    auto* view = new EnrolmentView(*model, &panel);
    layout->addWidget(view);
    panel.show();
    ASSERT_NE(view->preview()->view(), nullptr);
    // The picture goes straight to the preview, past the camera, so the screenshot has known
    // content.
    view->preview()->view()->showFrame(picture);

    FaceEnrolment progress;
    progress.neutral = FaceEnrolment::Pose{0, 0};
    // 20 of 32 sectors: enough green to be found, with the ring still open.
    for (int i = 0; i < 20; ++i) progress.completedSectors.insert(i);
    {
        std::lock_guard guard(detector->lock);
        detector->progress = progress;
    }
    // The progress was put into the detector behind the model's back; a frame makes the model pick
    // it up, and settle() then brings the ring up to date.
    ownerFrame(1);
    settle(view);
    const QImage partway = screenshot(&panel, "enrolment-partway");
    EXPECT_GT(share(partway, ui::colors::green), 0.002);

    // Adds the remaining 12 to the same set, which completes the 32 and turns the button into
    // "Done".
    for (int i = 20; i < 32; ++i) progress.completedSectors.insert(i);
    {
        std::lock_guard guard(detector->lock);
        detector->progress = progress;
    }
    ownerFrame(2);
    settle(view);
    EXPECT_EQ(view->button()->text().toStdString(), "Done");
    screenshot(&panel, "enrolment-complete");
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display, so it returns before a server is started. The flag is
    // known only after InitGoogleTest has read the arguments.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // Declared before the application, so it is destroyed after it and the display outlives Qt's
    // connection.
    corvane::testing::XvfbServer server(1280, 900);
    if (!server.running()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Both variables must be set before QApplication is created, which reads them to choose its
    // platform and display. The 1 overwrites existing values, so the windows do not open on the
    // user's own screen.
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
