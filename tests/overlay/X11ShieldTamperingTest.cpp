// Another program of the user goes after the shield's windows in ways X11 does not forbid: what can
// be put back is, at once, and what cannot has the session locked. The looks at the screen that
// catch the rest never take an ordinary desktop for a hidden shield.
#include <gtest/gtest.h>

#include <QMenu>
#include <QWindow>
#include <cmath>
#include <optional>

#include "X11TestSupport.h"
#include "fakes/FakeHotKey.h"
#include "overlay/OverlayController.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11OverlayPlatform.h"

namespace corvane {
namespace {

using testing::Compositor;
using testing::ForeignWindow;
using testing::Tamperer;
using testing::twoMonitorServer;
using testing::waitUntil;
using testing::x11App;

constexpr std::uint32_t kRed = 0xd02020;
constexpr std::uint32_t kWhite = 0xffffff;
constexpr std::uint32_t kBlack = 0x000000;

// The shield over both monitors, with what it reports when the screen does not show it.
struct Shield {
    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller{platform, hotKeys};
    int locks = 0;
    std::string why;

    Shield() {
        platform.onShieldUnseen = [this](const std::string& text) {
            ++locks;
            why = text;
        };
    }
    // Covered (and rest-locked when asked), once the screen has been compared with it.
    bool cover(bool restLocked) {
        controller.show();
        controller.setLocked(restLocked);
        return (!restLocked || waitUntil([&] { return platform.holdsInputGrab(); })) && compared(2);
    }
    // Waits for `looks` more comparisons of the screen with the shield.
    bool compared(int looks) {
        const int until = platform.shieldComparisons() + looks;
        return waitUntil([&] { return platform.shieldComparisons() >= until; });
    }
    std::vector<ShieldPanel*> panels() {
        std::vector<ShieldPanel*> result;
        for (const auto& [number, panel] : controller.panels()) result.push_back(static_cast<ShieldPanel*>(panel.get()));
        return result;
    }
    std::vector<std::uint32_t> windows() {
        std::vector<std::uint32_t> ids;
        for (ShieldPanel* panel : panels()) ids.push_back(std::uint32_t(panel->winId()));
        return ids;
    }
    // The logical point of the screen where the first panel draws its first mark.
    QPoint firstMark() {
        ShieldPanel& panel = *panels().front();
        const QPoint device = panel.marks().front().light;
        const qreal ratio = panel.devicePixelRatioF();
        return panel.mapToGlobal(QPoint(int(device.x() / ratio), int(device.y() / ratio)));
    }
};

class X11ShieldTampering : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(x11App(), nullptr) << "no private X server";
        // Sharp stripes over the whole screen: a pure white pixel is the covered window showing.
        behind.emplace(0, 0, 1920, 1080, kRed);
        behind->drawStripes(1920, 1080, 6, kRed, kWhite);
    }
    int sharpPixels() { return Tamperer().pixelsOf(QRect(0, 0, 1920, 1080), {kWhite}); }
    void click() {
        ASSERT_TRUE(twoMonitorServer().run("xdotool mousemove 300 300 click 1"));
        behind->focusedWindow();  // a round trip after xdotool's events
        behind->pump();
    }

    std::optional<ForeignWindow> behind;
};

const std::vector<std::string> kXcompmgr{"xcompmgr"};

TEST_F(X11ShieldTampering, ShapeAndOpacityArePutBackAndARedirectionLocksTheSession) {
    struct Attack {
        const char* name;
        std::vector<std::string> compositor;  // none when empty
        std::function<bool(Tamperer&, std::uint32_t)> run;
        bool undone;  // put back; otherwise the session is locked
    };
    const std::vector<Attack> attacks{
        {"an empty outline and input region", {}, [](Tamperer& t, std::uint32_t w) { t.shape(w, {}); return true; }, true},
        {"a 1x1 outline and input region", {},
         [](Tamperer& t, std::uint32_t w) {
             t.shape(w, {{0, 0, 1, 1}});
             return true;
         },
         true},
        {"opacity 0 under a compositor", kXcompmgr,
         [](Tamperer& t, std::uint32_t w) {
             t.setOpacity(w, 0);
             return true;
         },
         true},
        {"a Composite redirection held", {}, [](Tamperer& t, std::uint32_t w) { return t.redirect(w); }, false},
    };
    for (const Attack& attack : attacks) {
        for (const bool restLocked : {false, true}) {
            SCOPED_TRACE(std::string(attack.name) + (restLocked ? ", rest-locked" : ", covered"));
            std::optional<Compositor> compositor;
            if (!attack.compositor.empty()) {
                compositor.emplace(attack.compositor);
                ASSERT_TRUE(compositor->ready());
            }
            Shield shield;
            ASSERT_TRUE(shield.cover(restLocked));
            ASSERT_EQ(sharpPixels(), 0) << "covered to begin with";
            const int presses = behind->buttonPresses;

            Tamperer tamperer;
            for (std::uint32_t id : shield.windows()) ASSERT_TRUE(attack.run(tamperer, id));
            if (attack.undone) {
                EXPECT_TRUE(waitUntil([&] {
                    const auto ids = shield.windows();
                    return std::all_of(ids.begin(), ids.end(),
                                       [&](std::uint32_t id) { return !tamperer.isShaped(id) && tamperer.opacity(id) == 1; }) &&
                           sharpPixels() == 0;
                }));
                if (restLocked) {
                    click();
                    EXPECT_EQ(behind->buttonPresses, presses) << "the shield takes the clicks again";
                }
            } else {
                EXPECT_TRUE(waitUntil([&] { return shield.locks == 1; }));
                EXPECT_NE(shield.why.find("marks showed as"), std::string::npos) << shield.why;
            }
        }
    }
}

TEST_F(X11ShieldTampering, AnOrdinaryDesktopIsNeverTakenForAHiddenShield) {
    const std::vector<std::string> picom{"picom", "--backend", "xrender", "--config", "/dev/null"};
    auto with = [](std::vector<std::string> command, std::initializer_list<const char*> more) {
        command.insert(command.end(), more.begin(), more.end());
        return command;
    };
    struct Case {
        const char* name;
        std::vector<std::string> compositor;
        bool restLocked;
        // Our own window over the marks (none: nothing of ours): a menu, or the owner prompt.
        std::function<std::unique_ptr<QWidget>(QPoint mark)> ownWindow;
        // Black and white stripes a pixel wide behind, as fine as print, so that the two squares
        // of a mark lie on different ones: what a translucent shield lets through works against it.
        bool finePrint = false;
    };
    auto menu = [](QPoint mark) -> std::unique_ptr<QWidget> {
        auto m = std::make_unique<QMenu>();
        for (const char* text : {"Show Screen", "Settings…", "Quit Corvane"}) m->addAction(QString::fromUtf8(text));
        m->popup(mark - QPoint(8, 8));
        return m;
    };
    auto prompt = [](QPoint mark) -> std::unique_ptr<QWidget> {
        auto p = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        p->setGeometry(QRect(mark - QPoint(20, 20), QSize(200, 100)));
        p->show();
        return p;
    };
    const std::vector<Case> cases{
        {"no compositor, covered", {}, false, {}},
        {"no compositor, rest-locked", {}, true, {}},
        {"xcompmgr", kXcompmgr, true, {}},
        {"picom at its defaults", picom, false, {}},
        {"picom making inactive windows translucent", with(picom, {"--inactive-opacity", "0.7"}), true, {}},
        // Over the opacity the shield asks for too: what lies behind shows through it.
        {"picom making inactive windows translucent whatever they ask",
         with(picom, {"--inactive-opacity", "0.7", "--inactive-opacity-override"}), false, {}},
        {"the same, more translucent, over fine print",
         with(picom, {"--inactive-opacity", "0.6", "--inactive-opacity-override"}), false, {}, true},
        {"picom dimming inactive windows", with(picom, {"--inactive-dim", "0.4"}), false, {}},
        {"the tray menu open over the shield", {}, true, menu},
        {"the owner prompt over the shield", {}, true, prompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Compositor> compositor;
        if (!c.compositor.empty()) {
            compositor.emplace(c.compositor);
            ASSERT_TRUE(compositor->ready());
        }
        Shield shield;
        ASSERT_TRUE(shield.cover(c.restLocked));
        // Drawn under the compositor: what a window drew before it was redirected is not kept.
        if (c.finePrint) behind->drawStripes(1920, 1080, 1, kBlack, kWhite);
        std::unique_ptr<QWidget> own;
        if (c.ownWindow) {
            own = c.ownWindow(shield.firstMark());
            ASSERT_TRUE(waitUntil([&] { return own->windowHandle() && own->windowHandle()->isExposed(); }));
        }
        EXPECT_TRUE(shield.compared(5));
        EXPECT_EQ(shield.locks, 0) << shield.why;
    }

    // A screen locker that was believed lies over the shield with the keyboard: no look counts.
    Shield shield;
    ASSERT_TRUE(shield.cover(true));
    shield.platform.setGrabYielded(true);
    ForeignWindow locker(0, 0, 1920, 1080, kRed);
    Tamperer tamperer;
    ASSERT_TRUE(waitUntil([&] { return tamperer.grabKeyboard(); }));
    const int before = shield.platform.shieldComparisons();
    for (int i = 0; i < 4; ++i) {
        shield.platform.checkShield();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(shield.platform.shieldComparisons(), before);
    EXPECT_EQ(shield.locks, 0) << shield.why;
    tamperer.ungrab();
}

}  // namespace
}  // namespace corvane
