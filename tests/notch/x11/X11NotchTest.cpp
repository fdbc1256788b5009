// The panel on a private X server: the pointer through XInput2, input and bounding shapes, stacking.
#include <QDir>
#include <QFileInfo>
#include <QScreen>

#include "app/AppModelHarness.h"
#include "notch/NotchControls.h"
#include "notch/NotchController.h"
#include "notch/NotchPanel.h"
#include "notch/NotchWidgets.h"
#include "notch/X11NotchPlatform.h"
#include "overlay/X11OverlayPlatform.h"
#include "overlay/X11TestSupport.h"
#include "platform/x11/X11PointerSource.h"
#include "ui/DeviceSpace.h"

namespace corvane {
namespace {

using testing::ForeignWindow;
using testing::twoMonitorServer;
using testing::waitUntil;
using testing::x11App;

// Fixture for the panel on the private X server. The members are declared in the order they depend
// on each other: the pointer source feeds the platform, and the platform serves the controller.
// They therefore go in reverse order, even when SetUp stops halfway. The raw panel pointer is
// borrowed from the controller and dangles once notch is reset.
class X11NotchTest : public ModelHarness {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, so TearDown
    // has to cope with a null notch.
    void SetUp() override {
        ASSERT_NE(x11App(), nullptr) << "no private X server";
        make();
        scheduler.runPending();
        pointer = std::make_unique<X11PointerSource>();
        ASSERT_TRUE(pointer->isAvailable());
        platform = std::make_unique<X11NotchPlatform>(*pointer);
        notch = std::make_unique<NotchController>(*model, true,
                                                  NotchServices{*platform, scheduler, hotKeys, [] { return false; }});
        // The controller hands out its panel as a more general type. The tests need the concrete
        // one for its geometry, visibility and stacking calls, so a platform that built another
        // kind of panel would fail here.
        panel = dynamic_cast<NotchPanel*>(&notch->panel());
        ASSERT_TRUE(panel);
        ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    }
    // The controller goes first, while the platform, pointer source and model it was built on are
    // still alive. Events queued by then are delivered before those go too.
    void TearDown() override {
        notch.reset();
        QCoreApplication::processEvents();
    }

    // The ASSERT sits in a helper, so on failure it records the error and leaves this function,
    // and the calling test carries on.
    void xdotool(const std::string& args) { ASSERT_TRUE(twoMonitorServer().run("xdotool " + args)); }
    // A warp is no device motion and raises no raw event: the last step is a relative move, as a
    // mouse's would be. `at` is where Qt lays it out; the server counts device pixels.
    void moveTo(QPoint at) {
        const QPoint root = ui::toDevice(QPointF(at)).toPoint();
        // For a target of (640, 1) the pointer warps to (641, 1), then steps one pixel left. The
        // double dash stops xdotool from reading -1 as an option.
        xdotool("mousemove " + std::to_string(root.x() + 1) + " " + std::to_string(root.y()) +
                " mousemove_relative -- -1 0");
    }
    // The primary screen in device pixels, and a logical length there in device pixels.
    static QRect deviceScreen() { return ui::deviceGeometry(QGuiApplication::primaryScreen()); }
    // Rounds to the nearest pixel, halves away from zero: 500 at a ratio of 1.5 gives 750, and 26
    // at 1.25 is 32.5 and gives 33.
    static int device(int length) { return int(std::lround(length * QGuiApplication::primaryScreen()->devicePixelRatio())); }
    // Where a widget of the panel is on the root window.
    static QPoint centreOf(QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }
    // The first pass delivers queued changes, which may start animations. These are then jumped to
    // their end, and the second pass delivers what that queued, so a screenshot or a button
    // position is taken from the final layout.
    void settle() {
        QCoreApplication::processEvents();
        notch->view().finishAnimations();
        QCoreApplication::processEvents();
    }
    // The screen under a logical area, as the server shows it (device pixels), scaled back to the
    // area's logical size.
    static QImage shoot(const std::string& name, QRect logical) {
        const QString dir = QDir::temp().filePath("corvane-notch-shots");
        QDir().mkpath(dir);
        // Rounding outward keeps partly covered pixels in the crop when the ratio is fractional.
        const QRect area = ui::toDevice(QRectF(logical)).toAlignedRect();
        const QString path = QDir(dir).filePath(QString::fromStdString(name));
        twoMonitorServer().run("import -window root -crop " + std::to_string(area.width()) + "x" +
                               std::to_string(area.height()) + "+" + std::to_string(area.x()) + "+" +
                               std::to_string(area.y()) + " " + path.toStdString());
        // Scaling back lets tests index pixels with logical coordinates at every ratio. An
        // unreadable file gives a null image, so a caller that looks at pixels has to check for
        // that first.
        return QImage(path).scaled(logical.size());
    }

    std::unique_ptr<X11PointerSource> pointer;
    std::unique_ptr<X11NotchPlatform> platform;
    std::unique_ptr<NotchController> notch;
    NotchPanel* panel = nullptr;
};

TEST_F(X11NotchTest, HangsFromThePrimaryScreenAndLetsClicksThroughItsEmptyArea) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // QRect's centre is rounded down, hence the + 1. On a screen 1280 wide at x 0 the centre is
    // 639, so the panel starts at 639 + 1 - 240 = 400 and ends at 879, with 400 pixels free on
    // both sides.
    EXPECT_EQ(panel->geometry(), QRect(screen.center().x() + 1 - 240, screen.y(), 480, 720));
    ForeignWindow below(deviceScreen().x(), deviceScreen().y(), deviceScreen().width(), device(500), 0x3050a0);
    // A new X window starts on top of its siblings, so the panel is raised again. Otherwise the
    // click would reach the window below without having to pass through the panel.
    panel->orderFront();
    QCoreApplication::processEvents();
    // This point is inside the 480 × 720 panel but below anything it draws when idle, so the press
    // gets through only if the input shape leaves that area out.
    moveTo(QPoint(panel->geometry().center().x(), 200));
    xdotool("click 1");
    EXPECT_TRUE(waitUntil([&] {
        below.pump();
        return below.buttonPresses == 1;
    }));
}

TEST_F(X11NotchTest, HoveringTheTopStripShowsTheControlsAndTheirSwitchTakesAClick) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ForeignWindow below(deviceScreen().x(), deviceScreen().y(), deviceScreen().width(), device(500), 0x3050a0);
    panel->orderFront();
    // Starting well below the strip makes the next move a real entry into it, wherever an earlier
    // test left the pointer.
    moveTo(QPoint(screen.center().x(), 300));
    moveTo(QPoint(screen.center().x(), screen.y() + 1));
    ASSERT_TRUE(waitUntil([&] { return notch->ui().isHovering(); }));
    ASSERT_TRUE(waitUntil([&] { return notch->view().mode() == NotchMode::hover; }));
    settle();
    // The content widget depends on the mode, so it is fetched after hover mode is reached and the
    // view has settled.
    auto* controls = qobject_cast<NotchControls*>(notch->view().content());
    ASSERT_TRUE(controls);
    shoot("x11-hover.png", QRect(panel->x(), panel->y(), 480, 140));

    const QPoint toggle = centreOf(controls->enabledSwitch());
    moveTo(toggle);
    // The panel starts to take input in response to the pointer. A click sent before that would
    // fall through to the window below.
    ASSERT_TRUE(waitUntil([&] { return !panel->ignoresMouseEvents(); }));
    xdotool("click 1");
    EXPECT_TRUE(waitUntil([&] { return model->isEnabled(); }));
    // The window below is pumped once more before its counter is read, so a press that leaked
    // through would be counted.
    below.pump();
    EXPECT_EQ(below.buttonPresses, 0);

    // Leaving: clicks fall through at once, the controls go a quarter second later.
    moveTo(QPoint(screen.center().x(), 400));
    ASSERT_TRUE(waitUntil([&] { return panel->ignoresMouseEvents(); }));
    // The collapse runs on the harness's scheduler, so the test moves that clock forward instead
    // of waiting in real time.
    scheduler.advance(NotchController::collapseDelay);
    EXPECT_FALSE(notch->ui().isHovering());
}

// Three layers are built from the bottom up: a foreign window, a shield panel over the whole
// screen and the notch panel. Unlike the other tests this one doesn't raise the notch panel
// itself, so the click on the button also proves that it stacks above the shield.
TEST_F(X11NotchTest, TheShieldedButtonTakesAClickAboveTheShieldPanels) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect onDevice = deviceScreen();
    ForeignWindow below(onDevice.x(), onDevice.y(), onDevice.width(), onDevice.height(), 0x3050a0);
    X11OverlayPlatform overlay;
    // The overlay takes its area in device pixels, unlike the Qt geometry used for the pointer.
    auto shield = overlay.makePanel(Rect{double(onDevice.x()), double(onDevice.y()), double(onDevice.width()),
                                         double(onDevice.height())},
                                    [] {});
    shield->setAlpha(1);
    shield->orderFront();
    ASSERT_TRUE(waitUntil([&] { return shield->isOrderedIn(); }));
    QCoreApplication::processEvents();
    probe().setShieldState({true, ShieldReason::lookAway, false});
    ASSERT_TRUE(waitUntil([&] { return notch->view().mode() == NotchMode::shielded; }));
    settle();
    auto* shielded = qobject_cast<NotchShieldedView*>(notch->view().content());
    ASSERT_TRUE(shielded);
    shoot("x11-shielded.png", QRect(panel->x(), panel->y(), 480, 100));

    // The shield lets clicks through to the window below it...
    moveTo(QPoint(screen.x() + 50, screen.y() + screen.height() * 3 / 4));
    xdotool("click 1");
    EXPECT_TRUE(waitUntil([&] {
        below.pump();
        return below.buttonPresses == 1;
    }));
    // ...and the panel above it takes its own.
    bool shown = false;
    QObject::connect(shielded->button(), &QAbstractButton::clicked, [&] { shown = true; });
    moveTo(centreOf(shielded->button()));
    ASSERT_TRUE(waitUntil([&] { return !panel->ignoresMouseEvents(); }));
    EXPECT_TRUE(notch->ui().isHovering());
    xdotool("click 1");
    EXPECT_TRUE(waitUntil([&] { return shown; }));
    below.pump();
    // Still the one press from the click beside the panel: the click on the button didn't reach
    // this window.
    EXPECT_EQ(below.buttonPresses, 1);
}

// Run at every device pixel ratio: on the server's own pixels the shielded panel hangs centred
// from the top of the screen, "Show Screen" is drawn inside its outline, and a click there takes.
TEST_F(X11NotchTest, ThePanelIsCentredAndShowScreenIsDrawnAndTakesItsClick) {
    const QRect screen = deviceScreen();
    // A white background makes the black outline stand out in the screenshot, which is searched by
    // brightness.
    ForeignWindow below(screen.x(), screen.y(), screen.width(), screen.height(), 0xffffff);
    moveTo(QPoint(QGuiApplication::primaryScreen()->geometry().center().x(), 300));  // away from the panel
    probe().setShieldState({true, ShieldReason::lookAway, false});
    ASSERT_TRUE(waitUntil([&] { return notch->view().mode() == NotchMode::shielded; }));
    settle();
    // The white window was created after the panel and would cover it in the screenshot.
    panel->orderFront();
    QCoreApplication::processEvents();
    auto* shielded = qobject_cast<NotchShieldedView*>(notch->view().content());
    ASSERT_TRUE(shielded);

    // The ratio is part of the file name, so runs at different ratios keep separate screenshots.
    const QString ratio = QString::number(QGuiApplication::primaryScreen()->devicePixelRatio());
    const QString path =
        QDir::temp().filePath("corvane-notch-shots/x11-shielded-at-" + ratio + ".png");
    QDir().mkpath(QFileInfo(path).path());
    // The top 140 logical pixels, in device pixels. The image is not scaled back here, so
    // everything measured on it below is in device pixels relative to the screen's left edge.
    const int height = device(140);
    ASSERT_TRUE(twoMonitorServer().run("import -window root -crop " + std::to_string(screen.width()) + "x" +
                                       std::to_string(height) + "+" + std::to_string(screen.x()) + "+0 " +
                                       path.toStdString()));
    const QImage shot(path);
    ASSERT_FALSE(shot.isNull());
    // The black outline: its columns, and its rows down the middle.
    int left = shot.width(), right = -1, bottom = -1;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // Gray values up to 8 count as outline. Lighter, smoothed edge pixels are skipped,
            // which is why the checks below allow a difference of 2 or 3 pixels.
            if (qGray(shot.pixel(x, y)) > 8) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            bottom = std::max(bottom, y);
        }
    }
    ASSERT_GE(right, left) << "no panel drawn";
    // Both columns are inclusive, hence the + 1: an outline from 400 to 879 in a shot 1280 wide
    // gives (400 + 879 + 1) / 2 = 640, exactly the middle.
    EXPECT_NEAR((left + right + 1) / 2.0, screen.width() / 2.0, 2) << "centred";
    EXPECT_NEAR(right - left + 1, device(int(notch->ui().contentSize().width)), 3);
    EXPECT_NEAR(bottom + 1, device(4 + int(notch->ui().contentSize().height)), 3) << "the whole content is inside";

    // The button lies inside the outline, its title drawn (light on the dark capsule).
    const QRect button = ui::toDevice(QRectF(QPointF(shielded->button()->mapToGlobal(QPoint(0, 0))),
                                             QSizeF(shielded->button()->size())))
                             .toAlignedRect()
                             .translated(-screen.x(), 0);
    EXPECT_GE(button.left(), left);
    EXPECT_LE(button.right(), right);
    // Counts bright pixels inside the button, where each comparison adds 0 or 1. The limit of 20
    // grows with the ratio, as the drawn letters do.
    int light = 0;
    for (int y = button.top(); y <= button.bottom(); ++y) {
        for (int x = button.left(); x <= button.right(); ++x) light += qGray(shot.pixel(x, y)) > 160;
    }
    EXPECT_GT(light, device(20)) << "\"Show Screen\" is drawn";

    bool shown = false;
    QObject::connect(shielded->button(), &QAbstractButton::clicked, [&] { shown = true; });
    moveTo(centreOf(shielded->button()));
    // On failure the message lists the pointer, the shape, the button's centre and the mode, which
    // shows whether the pointer missed the shape or the mode was wrong.
    ASSERT_TRUE(waitUntil([&] { return !panel->ignoresMouseEvents(); }, 3000))
        << platform->pointerLocation().x << "," << platform->pointerLocation().y << " shape "
        << notch->ui().shapeRect(NotchMode::shielded).x << "," << notch->ui().shapeRect(NotchMode::shielded).y << " "
        << notch->ui().shapeRect(NotchMode::shielded).width << "x" << notch->ui().shapeRect(NotchMode::shielded).height
        << " centre " << centreOf(shielded->button()).x() << "," << centreOf(shielded->button()).y() << " mode "
        << int(notch->ui().mode(*model));
    xdotool("click 1");
    EXPECT_TRUE(waitUntil([&] { return shown; }));
    below.pump();
    // The pointer made no click elsewhere in this test, so any press counted here would have
    // leaked through the button.
    EXPECT_EQ(below.buttonPresses, 0);
}

TEST_F(X11NotchTest, WithoutACompositorTheOutlineIsTheWindowsShape) {
    // The rest of the test depends on this: without a compositor a window can't be see-through, so
    // whatever lies outside the outline has to be cut away by the window's shape.
    ASSERT_FALSE(panel->isComposited());
    probe().setCameraStatus(AppModel::CameraStatus::denied());
    ASSERT_TRUE(waitUntil([&] { return notch->view().mode() == NotchMode::warning; }));
    settle();
    // Outside the 44 × 26 pill the screen shows what is below the panel.
    ForeignWindow below(deviceScreen().x(), deviceScreen().y(), deviceScreen().width(), device(500), 0xffffff);
    panel->orderFront();
    QCoreApplication::processEvents();
    const QImage shot = shoot("x11-warning.png", QRect(panel->x(), panel->y(), 480, 60));
    ASSERT_FALSE(shot.isNull());
    // A centred pill 44 wide in a panel 480 wide covers x from 218 to 262. So 225 is just inside
    // its left end, 100 is well beside it, and (240, 50) is on its middle line but lower than its
    // 26 rows reach.
    EXPECT_EQ(shot.pixelColor(225, 16), QColor(Qt::black)) << "inside the pill";
    EXPECT_EQ(shot.pixelColor(100, 16), QColor(Qt::white)) << "beside the pill";
    EXPECT_EQ(shot.pixelColor(240, 50), QColor(Qt::white)) << "below the pill";
}

}  // namespace
}  // namespace corvane
