/*
 * Runs the real overlay on a private X server and checks it both from inside, through panel state,
 * and from outside, through screenshots, stacking order and the events other windows receive. A
 * typical test puts up a ForeignWindow, builds an X11OverlayPlatform and an OverlayController on
 * it, calls show() and perhaps setLocked(), then acts on the server with external tools. Captures
 * and server events arrive later, so tests wait with waitUntil before they look. The monitor
 * layout lives in the server and outlasts a test, so a test that changes it puts LEFT and RIGHT
 * back.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QRegion>
#include <QTemporaryDir>
#include <QWindow>
#include <cmath>

#include "X11TestSupport.h"
#include "fakes/FakeHotKey.h"
#include "overlay/BackdropView.h"
#include "overlay/OverlayController.h"
#include "overlay/ScreenBackdrop.h"
#include "overlay/ScreenCoverage.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11OverlayPlatform.h"
#include "overlay/X11Screen.h"

namespace corvane {
namespace {

using testing::ForeignWindow;
using testing::Tamperer;
using testing::twoMonitorServer;
using testing::waitUntil;
using testing::x11App;

// Written as 0xRRGGBB without alpha. Screenshot pixels carry alpha in the top byte, so they are
// masked with 0xffffff or compared through QColor(QRgb), which ignores it.
constexpr std::uint32_t kRed = 0xd02020;
constexpr std::uint32_t kWhite = 0xffffff;
constexpr std::uint32_t kBlue = 0x2040e0;

// Counts the captures the controller asks for, passing everything else to the real platform.
class CountingPlatform : public OverlayPlatform {
public:
    explicit CountingPlatform(X11OverlayPlatform& real) : real(real) {}
    std::unique_ptr<OverlayPanel> makePanel(const Rect& f, std::function<void()> esc) override {
        return real.makePanel(f, std::move(esc));
    }
    std::vector<DisplayInfo> displays() override { return real.displays(); }
    void observe(std::function<void()> a, std::function<void()> b) override { real.observe(std::move(a), std::move(b)); }
    bool hasCapturePermission() override { return real.hasCapturePermission(); }
    // A request counts in captures at once and in finished when its answer comes, so the two
    // differ while a capture is under way. The wrapped callback keeps this, so the wrapper has to
    // be alive when the answer arrives.
    void capture(double s, std::function<void(CaptureResult)> done) override {
        ++captures;
        real.capture(s, [this, done = std::move(done)](CaptureResult r) {
            ++finished;
            done(std::move(r));
        });
    }
    bool reduceMotion() override { return real.reduceMotion(); }
    void setInputGrab(OverlayPanel* holder) override { real.setInputGrab(holder); }

    // Held by reference, so the real platform must be declared before the wrapper and outlive it.
    X11OverlayPlatform& real;
    int captures = 0;
    int finished = 0;
};

class X11OverlayTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test goes on without an
    // application.
    void SetUp() override { ASSERT_NE(x11App(), nullptr) << "no private X server"; }

    // The index is a place in the iteration order of panels(), not a display number, and must be
    // below its size. The cast is unchecked: it relies on the platform under the controller making
    // ShieldPanels.
    ShieldPanel& panel(OverlayController& c, int index) {
        auto it = c.panels().begin();
        std::advance(it, index);
        return static_cast<ShieldPanel&>(*it->second);
    }
    // A separate process reads the root window, so the picture shows what the server displays
    // rather than what the widgets believe. Each call overwrites the same file. If the command or
    // the load fails, the image is null, which a caller that polls has to allow for.
    QImage screenshot() {
        const QString path = dir.filePath("root.png");
        EXPECT_TRUE(twoMonitorServer().run("import -window root " + path.toStdString()));
        return QImage(path);
    }
    // Simulated input through the server, as a person's would arrive.
    void xdotool(const std::string& args) { ASSERT_TRUE(twoMonitorServer().run("xdotool " + args)); }

    QTemporaryDir dir;
};

TEST_F(X11OverlayTest, DisplaysAreTheMonitors) {
    X11OverlayPlatform platform;
    const auto displays = platform.displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].frame, (Rect{0, 0, 960, 1080}));
    EXPECT_EQ(displays[1].frame, (Rect{960, 0, 960, 1080}));
    // The number is optional, so both must be present before the next line dereferences them;
    // panels are keyed by it, so two displays may not share one.
    ASSERT_TRUE(displays[0].number && displays[1].number);
    EXPECT_NE(*displays[0].number, *displays[1].number);
    EXPECT_THROW(X11ScreenSource(":999"), X11Error);
}

TEST_F(X11OverlayTest, ShieldCoversEveryMonitorWithTheBlurredScreen) {
    ForeignWindow left(0, 0, 960, 1080, kRed);
    left.drawStripes(960, 1080, 6, kRed, kWhite);
    ForeignWindow right(960, 0, 960, 1080, kBlue);

    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    // Nothing runs the event loop between show() and the loop below, so the panels have to be up
    // and in place by the time show() returns.
    controller.show();
    ASSERT_EQ(controller.panels().size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(panel(controller, i).isOrderedIn()) << "covers at once, before the capture";
        EXPECT_EQ(panel(controller, i).geometry(), QRect(i * 960, 0, 960, 1080));
    }
    // The pictures come in later, from the event loop, and each panel gets its own.
    ASSERT_TRUE(waitUntil([&] { return panel(controller, 0).holdsCapture() && panel(controller, 1).holdsCapture(); }));
    // A quarter of the monitor each way: 960 / 4 = 240 and 1080 / 4 = 270.
    EXPECT_EQ(panel(controller, 0).backdrop().levelImages()[0].size(), QSize(240, 270));
    // Our own panel was already up: the capture still shows the stripes underneath.
    const QImage sharp = panel(controller, 0).backdrop().levelImages()[0];
    // At a quarter size, pixel 120 stands for screen columns 480 to 483 and pixel 121 for 484 to
    // 487. Had the panel's own even material been captured, the two would be equal.
    EXPECT_NE(sharp.pixel(120, 135), sharp.pixel(121, 135)) << "the sharp level shows the covered stripes";

    // Until the panels have drawn their pictures: a screenshot taken at once can still show the material.
    QImage shot;
    // Takes a new screenshot on each try and keeps the last, so the colour checks below use the
    // very picture that passed. Both halves are tested because either panel may draw first.
    ASSERT_TRUE(waitUntil([&] {
        shot = screenshot();
        const QColor material = ShieldPanel::kMaterial;
        return !shot.isNull() && shot.pixelColor(480, 700) != material && shot.pixelColor(1440, 700) != material;
    }));
    // Goes to the system's temporary directory, not the fixture's, so the picture is still there
    // to look at after the test.
    shot.save(QDir::temp().filePath("corvane-overlay-shield.png"));
    // Left: the red and white stripes blurred into an even pink, not the dark material.
    const QColor leftMiddle = shot.pixelColor(480, 700);
    // A plain average of the stripes is about 231 red and 143 green, 88 apart. The limits of 40
    // and 60 leave room for the shading and still rule out a grey or dark result.
    EXPECT_GT(leftMiddle.red(), leftMiddle.green() + 40);
    EXPECT_GT(leftMiddle.green(), 60);
    // Starts from the opposite extremes so the first pixel sets both. Unblurred stripes would
    // swing from green 32 to 255, a spread of 223 against the 12 allowed.
    int lo = 255, hi = 0;
    for (int x = 400; x < 560; ++x) {
        lo = std::min(lo, qGreen(shot.pixel(x, 700)));
        hi = std::max(hi, qGreen(shot.pixel(x, 700)));
    }
    EXPECT_LT(hi - lo, 12) << "no stripes left";
    // Right: blue, darkened towards the top by the shade and in the corners by the vignette.
    const QColor rightMiddle = shot.pixelColor(1440, 700);
    EXPECT_GT(rightMiddle.blue(), rightMiddle.red() + 60);
    EXPECT_LT(shot.pixelColor(1919, 1079).blue(), rightMiddle.blue());
    EXPECT_LT(shot.pixelColor(1440, 2).blue(), rightMiddle.blue());

    controller.hide();
    // Hiding takes time, so the test waits for it. The controller keeps its hidden panels, which
    // is why they can still be asked whether they let go of their captures.
    ASSERT_TRUE(waitUntil([&] { return !panel(controller, 0).isOrderedIn() && !panel(controller, 1).isOrderedIn(); }));
    EXPECT_FALSE(panel(controller, 0).holdsCapture());
    // The exact blue, with no tolerance: even a faint remainder of the panel would change it.
    EXPECT_EQ(screenshot().pixelColor(1440, 700), QColor(QRgb(kBlue)));
}

TEST_F(X11OverlayTest, InputPassesThroughUnlessRestLocked) {
    ForeignWindow window(100, 100, 400, 400, kBlue);
    window.focus();
    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    int escapes = 0;
    controller.onEscape = [&] { ++escapes; };

    controller.show();
    ASSERT_TRUE(waitUntil([&] { return panel(controller, 0).isOrderedIn(); }));
    EXPECT_EQ(window.focusedWindow(), window.id()) << "showing the shield takes no focus";
    // The point lies inside the window, which spans 100 to 500 both ways, and under the left
    // panel, so the click has to pass through the shield to be counted.
    xdotool("mousemove 300 300 click 1");
    EXPECT_TRUE(waitUntil([&] {
        window.pump();
        return window.buttonPresses == 1;
    }));
    xdotool("key a");
    EXPECT_TRUE(waitUntil([&] {
        window.pump();
        return window.keyPresses == 1;
    }));

    controller.setLocked(true);
    // The lock counts from the moment the grab is held; input sent earlier could still reach the
    // window.
    ASSERT_TRUE(waitUntil([&] { return platform.holdsInputGrab(); }));
    xdotool("mousemove 310 310 click 1");
    xdotool("key a");
    // xdotool returns after the server has taken its events; one round trip later nothing came.
    window.focusedWindow();
    window.pump();
    EXPECT_EQ(window.buttonPresses, 1);
    EXPECT_EQ(window.keyPresses, 1);
    // The shield holds the focus too, so a key that slips past the grab reaches no covered window.
    EXPECT_NE(window.focusedWindow(), window.id());
    xdotool("key Escape");
    EXPECT_TRUE(waitUntil([&] { return escapes == 1; })) << "Esc reaches the model from the grab";

    controller.setLocked(false);
    // Asked without waiting, so setLocked(false) has to hand the focus back before it returns.
    EXPECT_EQ(window.focusedWindow(), window.id()) << "given back";
    xdotool("key a");
    EXPECT_TRUE(waitUntil([&] {
        window.pump();
        // One key from before the lock and this one. A total of 3 would mean the key typed during
        // the lock was delivered late.
        return window.keyPresses == 2;
    }));
}

TEST_F(X11OverlayTest, WorkspaceAndDisplayChangesWhileShown) {
    ForeignWindow window(0, 0, 1920, 1080, kRed);
    X11OverlayPlatform real;
    CountingPlatform platform(real);
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    // Lets the first capture finish before the workspace changes, so the second can be told from
    // it.
    ASSERT_TRUE(waitUntil([&] { return platform.finished == 1; }));

    window.setRootCardinal("_NET_CURRENT_DESKTOP", 1);
    EXPECT_TRUE(waitUntil([&] { return platform.finished == 2; })) << "a new workspace is captured again";

    // The last key belongs to the right monitor. It is noted now because the entry disappears with
    // the monitor.
    const std::uint32_t right = std::prev(controller.panels().end())->first;
    ASSERT_TRUE(twoMonitorServer().run("xrandr --delmonitor RIGHT"));
    // The monitor's panel goes; the half of the screen it showed gets one of its own.
    EXPECT_TRUE(waitUntil([&] { return !controller.panels().count(right); }));
    EXPECT_EQ(controller.panels().size(), 2u);
    EXPECT_TRUE(controller.panels().count(kUncoveredAreaNumber));
    ASSERT_TRUE(twoMonitorServer().run("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none"));
    // The monitor comes back under the same number as before, and a size of 2 shows that the panel
    // for the uncovered area has gone.
    ASSERT_TRUE(waitUntil([&] { return controller.panels().count(right) && controller.panels().size() == 2; }));
    EXPECT_TRUE(panel(controller, 0).isOrderedIn());
    EXPECT_TRUE(panel(controller, 1).isOrderedIn());
    EXPECT_TRUE(waitUntil([&] { return panel(controller, 0).holdsCapture() && panel(controller, 1).holdsCapture(); }));

    controller.hide();
    // Compares requests, not answers: a capture wrongly asked for while hidden would show at once.
    // The round trip and processEvents() give the property change time to arrive first.
    const int before = platform.captures;
    window.setRootCardinal("_NET_CURRENT_DESKTOP", 0);
    window.focusedWindow();
    QCoreApplication::processEvents();
    EXPECT_EQ(platform.captures, before);
}

TEST_F(X11OverlayTest, MonitorsAnotherClientSetsOrDeletesLeaveNoPartOfTheScreenBare) {
    // Bright, sharp stripes over the whole screen: any bare pixel shows pure white.
    ForeignWindow window(0, 0, 1920, 1080, kRed);
    window.drawStripes(1920, 1080, 6, kRed, kWhite);
    window.focus();
    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    controller.setLocked(true);
    ASSERT_TRUE(waitUntil([&] { return platform.holdsInputGrab(); }));

    // Counts exact white, which a blurred mix of red and white does not reach. Rows are sampled in
    // threes, but each column is read, since the stripes change from column to column.
    auto bareWhite = [&] {
        const QImage shot = screenshot();
        int white = 0;
        for (int y = 0; y < shot.height(); y += 3) {
            for (int x = 0; x < shot.width(); ++x) white += (shot.pixel(x, y) & 0xffffff) == kWhite;
        }
        return white;
    };
    // Every pixel of the root lies under a shown panel.
    auto covered = [&] {
        QRegion shown;
        for (const auto& [number, p] : controller.panels()) {
            auto& widget = static_cast<ShieldPanel&>(*p);
            if (widget.isOrderedIn()) shown += widget.geometry();
        }
        return (QRegion(0, 0, 1920, 1080) - shown).isEmpty();
    };
    // The order matters, as each change starts from the layout the one before left, and a monitor
    // must exist to be deleted. The corner monitor ends exactly at the screen's edge: 1620 + 300 =
    // 1920 and 880 + 200 = 1080.
    const std::vector<std::string> changes = {
        "--setmonitor tiny 200/50x100/25+1080+700 screen",  // takes LEFT's output: LEFT goes
        "--delmonitor tiny",
        "--delmonitor RIGHT",
        "--setmonitor RIGHT 960/254x1080/286+960+0 none",
        "--setmonitor corner 300/80x200/50+1620+880 none",
        "--delmonitor corner",
    };
    for (const std::string& change : changes) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(twoMonitorServer().run("xrandr " + change));
        EXPECT_TRUE(waitUntil(covered));
        EXPECT_EQ(bareWhite(), 0) << "no sharp pixel of the window behind";
        xdotool("key a");
        window.focusedWindow();
        window.pump();
        // The count runs over the whole loop and the window was focused before the lock, so one
        // key leaking in an earlier step fails the later ones too.
        EXPECT_EQ(window.keyPresses, 0) << "the grab held through the change";
        EXPECT_TRUE(platform.holdsInputGrab());
    }
    // LEFT went with the first change and nothing in the list brings it back. Other tests on this
    // server count on both monitors.
    ASSERT_TRUE(twoMonitorServer().run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen"));
    EXPECT_TRUE(waitUntil([&] { return controller.panels().size() == 2; })) << "back to one panel a monitor";
}

// Its own process: the application has to be made on a display with two screens.
TEST(X11TwoScreens, TheShieldCoversTheSecondScreenAndItsWindowsGetNoKeys) {
    if (!x11App(testing::twoScreenServer)) GTEST_SKIP() << "the application already runs on another display";
    // In an X display name the part after the dot picks the screen, so this opens the second one.
    const std::string second = testing::twoScreenServer().display() + ".1";
    ForeignWindow window(0, 0, 1024, 768, kRed, second.c_str());
    window.drawStripes(1024, 768, 6, kRed, kWhite);
    window.focus();

    X11OverlayPlatform platform;
    const auto displays = platform.displays();
    ASSERT_EQ(displays.size(), 2u);
    // Each screen has its own origin, so a frame at 0,0 does not tell which one is meant; the
    // screen index does.
    EXPECT_EQ(displays[1].screen, 1);
    EXPECT_EQ(displays[1].frame, (Rect{0, 0, 1024, 768}));
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    controller.setLocked(true);
    ASSERT_TRUE(waitUntil([&] { return platform.holdsInputGrab(); }));
    auto& panel = static_cast<ShieldPanel&>(*controller.panels().at(displays[1].number.value()));
    // An unexposed panel has drawn nothing yet, and the screenshot below is taken once, without
    // retries.
    ASSERT_TRUE(waitUntil([&] { return panel.windowHandle()->isExposed(); }));

    QTemporaryDir dir;
    const QString path = dir.filePath("second.png");
    // DISPLAY is set for this one command so that the root it reads is the second screen's.
    ASSERT_TRUE(testing::twoScreenServer().run("DISPLAY=" + second + " import -window root " + path.toStdString()));
    const QImage shot(path);
    ASSERT_EQ(shot.size(), QSize(1024, 768));
    int bright = 0;
    for (int y = 0; y < shot.height(); y += 4) {
        for (int x = 0; x < shot.width(); ++x) bright += (shot.pixel(x, y) & 0xffffff) == kWhite;
    }
    EXPECT_EQ(bright, 0) << "the second screen is covered";

    ASSERT_TRUE(testing::twoScreenServer().run("xdotool key a"));
    window.focusedWindow();
    window.pump();
    EXPECT_EQ(window.keyPresses, 0);

    // The marks of each panel are read back from its own screen, where they show.
    int unseen = 0;
    platform.onShieldUnseen = [&](const std::string&) { ++unseen; };
    // Waits for three more comparisons after the callback is set; without them, a count of zero
    // would only mean that nobody had looked.
    const int looks = platform.shieldComparisons();
    EXPECT_TRUE(waitUntil([&] { return platform.shieldComparisons() >= looks + 3; }));
    EXPECT_EQ(unseen, 0);

    // A window there that raises itself goes back under the panel of its screen.
    window.raise();
    // The lists run from the bottom of the stack to the top, one for each screen, so a smaller
    // position means further down. A window that is missing gets the end position and cannot pass
    // as lying under the panel.
    X11DisplayWatcher watcher;
    EXPECT_TRUE(waitUntil([&] {
        const auto orders = watcher.viewableTopLevelsOfEveryScreen();
        const auto& order = orders.at(1);
        return std::find(order.begin(), order.end(), window.id()) <
               std::find(order.begin(), order.end(), std::uint32_t(panel.winId()));
    }));
}

TEST_F(X11OverlayTest, WindowMappedWhileShownGoesUnderTheShield) {
    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    ASSERT_TRUE(waitUntil([&] { return panel(controller, 0).isOrderedIn(); }));
    // One of our own windows that belongs above the shield, as the notch does, with an opacity of
    // its own.
    QWidget notch(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    notch.setGeometry(400, 0, 160, 40);
    notch.setWindowOpacity(0.9);
    notch.show();
    ASSERT_TRUE(waitUntil([&] { return notch.windowHandle()->isExposed(); }));

    ForeignWindow intruder(100, 100, 300, 200, kRed);  // mapped on top of everything
    X11DisplayWatcher watcher;
    // Index in the bottom-to-top stacking order, or the size of the list if the window is not in
    // it, so an intruder not yet listed does not count as under.
    auto position = [&](std::uint32_t window) {
        const auto order = watcher.viewableTopLevels();
        return std::find(order.begin(), order.end(), window) - order.begin();
    };
    auto under = [&] {
        const auto intruderAt = position(intruder.id());
        return intruderAt < position(std::uint32_t(panel(controller, 0).winId())) &&
               intruderAt < position(std::uint32_t(panel(controller, 1).winId()));
    };
    EXPECT_TRUE(waitUntil(under));
    EXPECT_GT(position(std::uint32_t(notch.winId())), position(std::uint32_t(panel(controller, 0).winId())))
        << "our own window stays above the shield";
    // The point is inside the intruder and clear of the notch, which ends at y = 40, so red here
    // could come only from the intruder showing through.
    EXPECT_NE(screenshot().pixelColor(200, 200), QColor(QRgb(kRed)));

    // It raises itself, again and again: each time it goes back under.
    for (int i = 0; i < 3; ++i) {
        intruder.raise();
        EXPECT_TRUE(waitUntil(under)) << i;
    }
    EXPECT_NE(screenshot().pixelColor(200, 200), QColor(QRgb(kRed)));

    // Over the shield our window is fully opaque, whatever a compositor's rules say; uncovered, it
    // has its own opacity back.
    Tamperer tamperer;
    const auto notchWindow = std::uint32_t(notch.winId());
    EXPECT_EQ(tamperer.opacity(notchWindow), 1.0);
    controller.hide();
    // A missing opacity counts as 0 and fails, so the window's own 0.9 must really be set again.
    // The tolerance absorbs rounding in the stored value.
    EXPECT_TRUE(waitUntil([&] { return std::abs(tamperer.opacity(notchWindow).value_or(0) - 0.9) < 0.01; }));
}

TEST_F(X11OverlayTest, CaptureHasEveryDisplayAtAQuarterWithoutOurWindows) {
    ForeignWindow window(0, 0, 1920, 1080, kRed);
    // One of our own windows over the left monitor is not in the picture.
    ShieldPanel own(Rect{0, 0, 960, 1080}, {});
    own.orderFront();
    ASSERT_TRUE(waitUntil([&] { return own.isOrderedIn(); }));
    // A monitor smaller than the scale: 3 / 4 would round down to nothing, yet it must still yield
    // a picture of one pixel.
    ASSERT_TRUE(twoMonitorServer().run("xrandr --setmonitor TINY 3/1x3/1+0+0 none"));
    const CaptureResult result = ScreenBackdrop::capture(1.0);
    // Removed before the checks, so a failed assertion below does not leave the extra monitor to
    // later tests.
    ASSERT_TRUE(twoMonitorServer().run("xrandr --delmonitor TINY"));

    ASSERT_EQ(result.size(), 3u);
    std::vector<QSize> sizes;
    for (const auto& [number, levels] : result) {
        ASSERT_EQ(levels.images.size(), 4u);
        for (const QImage& image : levels.images) EXPECT_EQ(image.size(), levels.images[0].size());
        sizes.push_back(levels.images[0].size());
        // The left monitor is under our own panel, so plain red in its corner shows that the panel
        // was left out of the capture.
        EXPECT_EQ(levels.images[0].pixelColor(0, 0), QColor(QRgb(kRed)));
    }
    // The results are keyed by display number, whose order is not known here, so the sizes are
    // sorted by width before they are compared.
    std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
    EXPECT_EQ(sizes[0], QSize(1, 1));
    EXPECT_EQ(sizes[1], QSize(240, 270));
    EXPECT_EQ(sizes[2], QSize(240, 270));
}

}  // namespace
}  // namespace corvane
