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
    bool rootHasProperty(const char* name) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, std::strlen(name), name), nullptr);
        const xcb_atom_t id = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(atom);
        if (id == XCB_ATOM_NONE) return false;
        auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, root, id, XCB_ATOM_ANY, 0, 1), nullptr);
        const bool has = reply && reply->type != XCB_ATOM_NONE;
        std::free(reply);
        return has;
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

// The average colour of `image` over `area`.
QColor meanColour(const QImage& image, const QRect& area) {
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            r += qRed(p), g += qGreen(p), b += qBlue(p);
            ++n;
        }
    }
    return n ? QColor(int(r / n + 0.5), int(g / n + 0.5), int(b / n + 0.5)) : QColor();
}

double meanGrey(const QImage& image, const QRect& area) {
    const QColor c = meanColour(image, area);
    return qGray(c.rgb());
}

// Each channel within `tolerance` of the expected colour.
::testing::AssertionResult near(const QColor& seen, const QColor& expected, int tolerance) {
    if (std::abs(seen.red() - expected.red()) <= tolerance && std::abs(seen.green() - expected.green()) <= tolerance &&
        std::abs(seen.blue() - expected.blue()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "seen " << seen.name().toStdString() << ", expected about "
                                         << expected.name().toStdString();
}

class X11BackdropTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(x11App(), nullptr) << "no private X server"; }

    ShieldPanel& panel(OverlayController& c, int index) {
        auto it = c.panels().begin();
        std::advance(it, index);
        return static_cast<ShieldPanel&>(*it->second);
    }
    // Shows the shield and waits until every panel shows its blurred capture.
    void showBlurred(OverlayController& controller) {
        controller.show();
        const int count = int(controller.panels().size());
        auto all = [&](auto test) {
            for (int i = 0; i < count; ++i) {
                if (!test(panel(controller, i))) return false;
            }
            return true;
        };
        ASSERT_TRUE(waitUntil([&] { return all([](ShieldPanel& p) { return p.holdsCapture(); }); }));
        settle(controller);
    }
    // Lets the blur come in and every panel draw it.
    void settle(OverlayController& controller) {
        const int count = int(controller.panels().size());
        for (int i = 0; i < count; ++i) panel(controller, i).backdrop().animateBlur(true, 0.001);
        // Until the screen shows what each panel draws now: in its middle, under the top shade and
        // in the vignette's corner.
        Observer observer;
        ASSERT_TRUE(waitUntil([&] {
            for (int i = 0; i < count; ++i) {
                ShieldPanel& p = panel(controller, i);
                if (p.backdrop().isAnimatingBlur() || p.backdrop().isCrossfading() || !p.windowHandle()->isExposed()) {
                    return false;
                }
                const QImage drawn = p.grab().toImage();
                const QPoint origin = observer.rootGeometry(std::uint32_t(p.winId())).topLeft();
                const int w = drawn.width(), h = drawn.height();
                for (const QPoint at :
                     {QPoint(w / 2, h / 2), QPoint(w / 2, std::min(2, h - 1)), QPoint(w / 8, h / 8)}) {
                    const QColor shown = observer.rootPixel(origin.x() + at.x(), origin.y() + at.y());
                    if (!shown.isValid() || !near(shown, drawn.pixelColor(at), 3)) return false;
                }
            }
            return true;
        }));
    }
    void hideAll(OverlayController& controller) {
        controller.hide();
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& [number, p] : controller.panels()) {
                if (p->isOrderedIn()) return false;
            }
            return true;
        }));
    }
    static QString ratio() { return QString::number(QGuiApplication::primaryScreen()->devicePixelRatio()); }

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
    ASSERT_TRUE(waitUntil([&] { return !panel(controller, 0).isOrderedIn() && !panel(controller, 1).isOrderedIn(); }));
}

// A monitor another client shrank to a corner: the parts of the screen no monitor shows have
// panels of their own, and every panel shows the blurred screen behind it, in place. Also when the
// monitor moves while the shield is up and nothing under the panels can be read any more.
TEST_F(X11BackdropTest, OverAShrunkMonitorEveryPanelShowsTheScreenBehindItInPlace) {
    ForeignWindow desk(0, 0, 1920, 1080, kDark);
    // Windows that show only what their programs draw, as most toolkits' windows do: covered,
    // they cannot be read. The second lies across three of the panels.
    const QRect bright[] = {QRect(300, 250, 200, 150), QRect(1000, 820, 300, 240)};
    std::vector<std::unique_ptr<ForeignWindow>> windows;
    for (const QRect& r : bright) {
        windows.push_back(std::make_unique<ForeignWindow>(r.x(), r.y(), r.width(), r.height(), kBright));
        windows.back()->dropBackground();
        windows.back()->drawStripes(r.width(), r.height(), r.width(), kBright, kBright);
    }
    ASSERT_TRUE(twoMonitorServer().run("xrandr --delmonitor RIGHT"));
    ASSERT_TRUE(twoMonitorServer().run("xrandr --setmonitor tiny 200/50x100/25+1600+900 screen"));
    ASSERT_TRUE(waitUntil([] {
        const auto screens = QGuiApplication::screens();
        return screens.size() == 1 && screens.first()->name() == QStringLiteral("tiny");
    }));

    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    showBlurred(controller);
    ASSERT_EQ(controller.panels().size(), 5u) << "the monitor and the four parts around it";

    auto expectInPlace = [&](const QImage& shot) {
        ASSERT_EQ(shot.size(), QSize(1920, 1080));
        // The first window in the band above the monitor: where it is, not where a shifted
        // picture would put it.
        const QRect inner = bright[0].adjusted(50, 40, -50, -40);
        EXPECT_GT(meanGrey(shot, inner), meanGrey(shot, inner.translated(400, 100)) + 60);
        const QRect seen = brightArea(shot, QRect(0, 0, 900, 700));
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_NEAR(seen.center().x(), bright[0].center().x(), 16);
        EXPECT_NEAR(seen.center().y(), bright[0].center().y(), 16);
        // The second in each panel it lies in, brighter than the same panel away from it.
        const struct {
            QRect part;
            QRect away;
        } parts[] = {
            {QRect(1080, 830, 140, 60), QRect(1080, 600, 140, 60)},   // the band above
            {QRect(1080, 920, 140, 60), QRect(200, 920, 140, 60)},    // left of the monitor
            {QRect(1080, 1010, 140, 40), QRect(200, 1010, 140, 40)},  // the band below
        };
        for (const auto& p : parts) {
            EXPECT_GT(meanGrey(shot, p.part), meanGrey(shot, p.away) + 40) << "at " << p.part.y();
        }
    };
    expectInPlace(screenshot("shrunk-monitor-at-" + ratio() + ".png"));

    // Moved while the shield is up: the panels around it are laid out anew, their pictures too.
    ASSERT_TRUE(twoMonitorServer().run("xrandr --delmonitor tiny"));
    ASSERT_TRUE(twoMonitorServer().run("xrandr --setmonitor tiny 200/50x100/25+1500+940 screen"));
    Observer observer;
    ASSERT_TRUE(waitUntil([&] {
        const QRect moved(1500, 940, 200, 100);
        return controller.panels().size() == 5 &&
               std::any_of(controller.panels().begin(), controller.panels().end(), [&](const auto& entry) {
                   const QRect covered =
                       observer.rootGeometry(std::uint32_t(static_cast<ShieldPanel&>(*entry.second).winId()));
                   return covered.contains(moved) && covered.width() <= moved.width() + 2;
               });
    }));
    ASSERT_TRUE(waitUntil([&] {
        for (int i = 0; i < int(controller.panels().size()); ++i) {
            if (!panel(controller, i).holdsCapture()) return false;
        }
        return true;
    }));
    settle(controller);
    expectInPlace(screenshot("shrunk-monitor-moved-at-" + ratio() + ".png"));
    hideAll(controller);
    ASSERT_TRUE(twoMonitorServer().run("xrandr --delmonitor tiny"));
    ASSERT_TRUE(twoMonitorServer().run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen"));
    ASSERT_TRUE(twoMonitorServer().run("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none"));
}

// What lies on the root itself shows under the shield as it is, never black: a plain colour, a
// picture drawn on the root by a program that publishes no wallpaper, and a published wallpaper.
TEST_F(X11BackdropTest, TheRootsOwnBackgroundShowsUnderTheShield) {
    const QColor grey(0x7f, 0x7f, 0x7f), upper(0xc0, 0x50, 0x40), lower(0x40, 0x60, 0xc0), green(0x30, 0xc0, 0x50);
    ForeignWindow setter(0, 0, 1, 1, 0);
    setter.dropBackground();
    Observer observer;
    struct Case {
        const char* name;
        std::function<void()> set;
        QColor upper, lower;
    };
    const Case cases[] = {
        {"a plain colour", [&] { ASSERT_TRUE(twoMonitorServer().run("xsetroot -solid '#7f7f7f'")); }, grey, grey},
        {"a picture drawn on the root",
         [&] {
             QImage picture(1920, 1080, QImage::Format_RGB32);
             picture.fill(upper);
             for (int y = 540; y < 1080; ++y) {
                 auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
                 std::fill(line, line + 1920, lower.rgb());
             }
             const QString path = dir.filePath("picture.png");
             ASSERT_TRUE(picture.save(path));
             twoMonitorServer().run("display -window root " + path.toStdString());
             ASSERT_TRUE(waitUntil([&] { return observer.rootPixel(10, 1000) == lower; }));
             ASSERT_FALSE(observer.rootHasProperty("_XROOTPMAP_ID"));
             ASSERT_FALSE(observer.rootHasProperty("ESETROOT_PMAP_ID"));
         },
         upper, lower},
        {"a published wallpaper", [&] { setter.setRootWallpaper(0x30c050); }, green, green},
    };
    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        ASSERT_TRUE(waitUntil([&] { return observer.rootPixel(10, 10) == c.upper; }));
        showBlurred(controller);
        const QImage shot =
            screenshot(QString("root-") + QString(c.name).replace(' ', '-') + "-at-" + ratio() + ".png");
        ASSERT_EQ(shot.size(), QSize(1920, 1080));
        for (int monitor = 0; monitor < 2; ++monitor) {
            // Away from the vignette's corners and the split; the heavy level's saturation and the
            // top shade change a colour a little.
            const int x = monitor * 960 + 380;
            EXPECT_TRUE(near(meanColour(shot, QRect(x, 250, 200, 100)), c.upper, 28)) << "monitor " << monitor;
            EXPECT_TRUE(near(meanColour(shot, QRect(x, 730, 200, 100)), c.lower, 28)) << "monitor " << monitor;
        }
        hideAll(controller);
        setter.clearRootWallpaper();
    }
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
    ASSERT_TRUE(waitUntil([&] { return !panel(controller, 0).isOrderedIn(); }));
}

}  // namespace
}  // namespace corvane
