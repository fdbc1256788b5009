// The shield's picture of the screen on a private X server: where it lies on scaled screens, what it
// leaves out and shows, and what it leaves readable to other programs.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QDir>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <cmath>

#include "X11TestSupport.h"
#include "fakes/FakeHotKey.h"
#include "overlay/BackdropView.h"
#include "overlay/OverlayController.h"
#include "overlay/ScreenBackdrop.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11OverlayPlatform.h"
#include "ui/DeviceSpace.h"

namespace corvane {
namespace {

using testing::ForeignWindow;
using testing::twoMonitorServer;
using testing::waitUntil;
using testing::x11App;

constexpr std::uint32_t kDark = 0x202020;
constexpr std::uint32_t kBright = 0xffffff;

// Another program's view of the server: its own connection.
class Observer {
public:
    Observer() : c_(xcb_connect(nullptr, nullptr)) {}
    ~Observer() { xcb_disconnect(c_); }

    // Where a window lies on the root, in device pixels.
    QRect rootGeometry(std::uint32_t window) {
        auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        auto* root = geometry ? xcb_translate_coordinates_reply(
                                    c_, xcb_translate_coordinates(c_, window, geometry->root, 0, 0), nullptr)
                              : nullptr;
        const QRect rect = root ? QRect(root->dst_x, root->dst_y, geometry->width, geometry->height) : QRect();
        std::free(geometry);
        std::free(root);
        return rect;
    }
    QColor rootPixel(int x, int y) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const QImage image = windowImage(root, x, y, 1, 1);
        return image.isNull() ? QColor() : image.pixelColor(0, 0);
    }
    // What reading a window's own pixels gives, as `import -window <id>` reads it.
    QImage windowImage(std::uint32_t window, int width, int height) { return windowImage(window, 0, 0, width, height); }
    QImage windowImage(std::uint32_t window, int x, int y, int width, int height) {
        auto* reply = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, width, height, ~0u), nullptr);
        if (!reply) return {};
        QImage image(width, height, QImage::Format_RGB32);
        const auto* data = xcb_get_image_data(reply);
        const int stride = xcb_get_image_data_length(reply) / height;
        for (int row = 0; row < height; ++row) {
            std::memcpy(image.scanLine(row), data + row * stride, width * 4);
            auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(row));
            for (int col = 0; col < width; ++col) pixels[col] |= 0xff000000u;
        }
        std::free(reply);
        return image;
    }

private:
    xcb_connection_t* c_;
};

// The pixels of `image` brighter than the middle between dark and bright: their bounding box.
QRect brightArea(const QImage& image, const QRect& within) {
    const int threshold = (qGray(kDark) + qGray(kBright)) / 2;
    QRect box;
    for (int y = within.top(); y <= within.bottom(); ++y) {
        for (int x = within.left(); x <= within.right(); ++x) {
            if (qGray(image.pixel(x, y)) > threshold) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

class X11BackdropTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(x11App(), nullptr) << "no private X server"; }

    ShieldPanel& panel(OverlayController& c, int index) {
        auto it = c.panels().begin();
        std::advance(it, index);
        return static_cast<ShieldPanel&>(*it->second);
    }
    QImage screenshot(const QString& name) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(twoMonitorServer().run("import -window root " + path.toStdString()));
        QImage shot(path);
        // Kept for a person to look at.
        const QString shots = QDir::temp().filePath("corvane-overlay-shots");
        QDir().mkpath(shots);
        shot.save(shots + "/" + name);
        return shot;
    }

    QTemporaryDir dir;
};

// Run at every device pixel ratio (Xft.dpi, QT_SCALE_FACTOR, a factor per monitor): a bright
// window on each monitor shows blurred at its own place and size, and each panel covers exactly
// its monitor.
TEST_F(X11BackdropTest, TheBlurredScreenLiesWhereTheScreenIs) {
    ForeignWindow desk(0, 0, 1920, 1080, kDark);
    const QRect bright[] = {QRect(360, 420, 240, 180), QRect(1340, 500, 200, 160)};
    ForeignWindow left(bright[0].x(), bright[0].y(), bright[0].width(), bright[0].height(), kBright);
    ForeignWindow right(bright[1].x(), bright[1].y(), bright[1].width(), bright[1].height(), kBright);

    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    ASSERT_EQ(controller.panels().size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return panel(controller, 0).holdsCapture() && panel(controller, 1).holdsCapture(); }));
    for (int i = 0; i < 2; ++i) panel(controller, i).backdrop().animateBlur(true, 0.001);
    ASSERT_TRUE(waitUntil([&] {
        return !panel(controller, 0).backdrop().isAnimatingBlur() && !panel(controller, 1).backdrop().isAnimatingBlur();
    }));
    QCoreApplication::processEvents();

    Observer observer;
    std::vector<QRect> covered;
    for (int i = 0; i < 2; ++i) {
        const QRect monitor(i * 960, 0, 960, 1080);
        covered.push_back(observer.rootGeometry(std::uint32_t(panel(controller, i).winId())));
        EXPECT_TRUE(covered.back().contains(monitor)) << "panel " << i << " leaves part of its monitor";
        EXPECT_LE(covered.back().width(), monitor.width() + 2);
        EXPECT_LE(covered.back().height(), monitor.height() + 2);
        EXPECT_EQ(panel(controller, i).backdrop().levelImages()[0].size(), QSize(240, 270));
    }
    const QString ratio = QString::number(QGuiApplication::primaryScreen()->devicePixelRatio());
    const QImage shot = screenshot("backdrop-at-" + ratio + ".png");
    ASSERT_EQ(shot.size(), QSize(1920, 1080));
    for (int i = 0; i < 2; ++i) {
        const QRect seen = brightArea(shot, QRect(i * 960, 0, 960, 1080));
        ASSERT_FALSE(seen.isEmpty()) << "monitor " << i;
        EXPECT_NEAR(seen.center().x(), bright[i].center().x(), 12) << "monitor " << i;
        EXPECT_NEAR(seen.center().y(), bright[i].center().y(), 16) << "monitor " << i;
        EXPECT_NEAR(seen.width(), bright[i].width(), bright[i].width() / 4) << "monitor " << i;
        EXPECT_NEAR(seen.height(), bright[i].height(), bright[i].height() / 4) << "monitor " << i;
    }
    controller.hide();
    ASSERT_TRUE(waitUntil([&] { return !panel(controller, 0).isVisible() && !panel(controller, 1).isVisible(); }));
}

// A wallpaper on the root window, and one of our own windows inside another program's frame, as a
// window manager puts it.
TEST_F(X11BackdropTest, CaptureShowsTheWallpaperAndLeavesOutOurFramedWindows) {
    struct Case {
        const char* name;
        std::function<void()> set;
        bool showsUnderOurWindow;
    };
    const QColor wallpaper(0x30, 0xc0, 0x50);
    ForeignWindow setter(0, 0, 1, 1, 0);  // a connection to set the wallpaper from
    const Case cases[] = {
        {"a plain colour", [&] { ASSERT_TRUE(twoMonitorServer().run("xsetroot -solid '#30c050'")); }, false},
        {"a picture", [&] { setter.setRootWallpaper(0x30c050); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        // Our window, framed by "the window manager" at (300, 200).
        ForeignWindow frame(300, 200, 400, 300, 0xd02020);
        QWidget ours;
        ours.setAutoFillBackground(true);
        QPalette palette = ours.palette();
        palette.setColor(QPalette::Window, QColor(0x2040e0));
        ours.setPalette(palette);
        ours.resize(380, 270);
        ours.show();
        ASSERT_TRUE(waitUntil([&] { return ours.windowHandle()->isExposed(); }));
        frame.adopt(std::uint32_t(ours.winId()), 10, 20);
        Observer observer;
        ASSERT_TRUE(waitUntil([&] { return observer.rootPixel(500, 355) == QColor(0x2040e0); }))
            << "our window did not show in its frame";
        // And one of ours that is mostly see-through, as the top panel is: only its outline is drawn.
        QWidget shaped(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        shaped.setGeometry(600, 600, 200, 200);
        shaped.setMask(QRegion(0, 0, 20, 20));
        shaped.show();
        ASSERT_TRUE(waitUntil([&] { return shaped.windowHandle()->isExposed(); }));

        const CaptureResult result = ScreenBackdrop::capture(1.0);
        ASSERT_EQ(result.size(), 2u);
        const QImage left = result.begin()->second.images[0];
        ASSERT_EQ(left.size(), QSize(240, 270));
        EXPECT_EQ(left.pixelColor(40, 20), wallpaper) << "the bare root shows its wallpaper";
        // Inside the frame, where our window is: not our window's blue.
        const QColor underOurs = left.pixelColor((300 + 10 + 190) / 4, (200 + 20 + 135) / 4);
        EXPECT_NE(underOurs, QColor(0x2040e0));
        // The frame goes with the window it holds: no border or title hangs in the picture.
        const QColor underBorder = left.pixelColor((300 + 4) / 4, (200 + 280) / 4);
        EXPECT_NE(underBorder, QColor(0xd02020));
        if (c.showsUnderOurWindow) {
            EXPECT_EQ(underOurs, wallpaper);
            EXPECT_EQ(underBorder, wallpaper);
        }
        EXPECT_EQ(left.pixelColor((600 + 100) / 4, (600 + 100) / 4), wallpaper) << "around our window's outline";

        frame.release(std::uint32_t(ours.winId()));
        ours.hide();
    }
    setter.clearRootWallpaper();
    ASSERT_TRUE(twoMonitorServer().run("xsetroot -solid black"));
}

// With the shield up and rest-locked, another program that reads a covered window's pixels gets the
// shield, not the window.
TEST_F(X11BackdropTest, CoveredWindowsStayUnreadableWhileShielded) {
    ForeignWindow covered(100, 100, 400, 300, kDark);
    covered.drawStripes(400, 300, 16, 0xd02020, 0xffffff);
    Observer observer;
    auto stripes = [&] {
        const QImage image = observer.windowImage(covered.id(), 400, 300);
        int changes = 0;
        for (int x = 1; x < image.width(); ++x) changes += image.pixel(x, 150) != image.pixel(x - 1, 150);
        return changes;
    };
    ASSERT_GT(stripes(), 20) << "readable before the shield";

    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    controller.setLocked(true);
    ASSERT_TRUE(waitUntil([&] { return panel(controller, 0).holdsCapture(); }));
    const QImage sharp = panel(controller, 0).backdrop().levelImages()[0];
    int seen = 0;
    for (int x = 31; x < 120; ++x) seen += sharp.pixel(x, 60) != sharp.pixel(x - 1, 60);
    EXPECT_GT(seen, 10) << "the capture itself saw the stripes";
    EXPECT_EQ(stripes(), 0) << "a covered window reads as the shield";

    controller.hide();
    ASSERT_TRUE(waitUntil([&] { return !panel(controller, 0).isVisible(); }));
}

}  // namespace
}  // namespace corvane
