// Another program of the user goes after the shield's windows in ways X11 does not forbid: what can
// be put back is, at once, and what cannot has the session locked, as has a fight over it. The
// looks at the screen that catch the rest never take an ordinary desktop for a hidden shield.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMenu>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "X11TestSupport.h"
#include "fakes/FakeHotKey.h"
#include "overlay/OverlayController.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11OverlayPlatform.h"
#include "overlay/X11Screen.h"

namespace corvane {
namespace {

using testing::Compositor;
using testing::ForeignWindow;
using testing::Tamperer;
using testing::twoMonitorServer;
using testing::UnframedWindow;
using testing::waitUntil;
using testing::x11App;
using testing::XvfbServer;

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
    // Where every panel's marks lie on the screen, and the edges between the panels.
    std::vector<QPoint> markPoints() {
        std::vector<QPoint> points;
        for (ShieldPanel* panel : panels()) {
            for (const auto& mark : panel->marks()) {
                points.push_back(panel->nativeFrame().topLeft() + mark.left);
                points.push_back(panel->nativeFrame().topLeft() + mark.right);
            }
        }
        return points;
    }
    std::vector<int> seams() {
        std::vector<int> lefts;
        for (ShieldPanel* panel : panels()) lefts.push_back(panel->nativeFrame().left());
        return lefts;
    }
    // The logical point of the screen where the first panel draws its first mark.
    QPoint firstMark() {
        ShieldPanel& panel = *panels().front();
        const QPoint device = panel.marks().front().left;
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
    // Steps along a row through the middle of the screen, away from the marks: the stripes behind
    // showing through the shield, even faintly. The shield's own picture there (the screen
    // blurred, then dimmed) has none.
    int stepsSeenThrough() {
        const auto row = Tamperer().pixels(QRect(0, 540, 1920, 1));
        auto grey = [](std::uint32_t p) { return (int(p >> 16 & 0xff) + int(p >> 8 & 0xff) + int(p & 0xff)) / 3; };
        int steps = 0;
        for (std::size_t x = 1; x < row.size(); ++x) steps += std::abs(grey(row[x]) - grey(row[x - 1])) >= 4;
        return steps;
    }
    void click() {
        ASSERT_TRUE(twoMonitorServer().run("xdotool mousemove 300 300 click 1"));
        behind->focusedWindow();  // a round trip after xdotool's events
        behind->pump();
    }

    std::optional<ForeignWindow> behind;
};

const std::vector<std::string> kXcompmgr{"xcompmgr"};

// How many edges of the covered window's stripes (`stripe` pixels wide, from the left) the screen
// shows with `contrast` (0 to 1) or more across them, on every eighth row, away from the shield's
// marks and from the edges between its panels. An opaque shield shows none; one 92 % opaque or less
// over black and white shows them all.
int edgesShowing(double contrast, int stripe, const std::vector<QPoint>& marks, const std::vector<int>& seams = {}) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    int shown = 0;
    for (int top = 0; top < 1080; top += 120) {
        auto* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, std::int16_t(top), 1920, 120, ~0u), nullptr);
        if (!image || xcb_get_image_data_length(image) < 1920 * 120 * 4) {
            std::free(image);
            xcb_disconnect(c);
            return -1;
        }
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        auto grey = [](std::uint32_t p) { return (int((p >> 16) & 0xff) + int((p >> 8) & 0xff) + int(p & 0xff)) / 3; };
        for (int y = 0; y < 120; y += 8) {
            for (int x = stripe; x < 1920; x += stripe) {
                const QPoint at(x, top + y);
                if (std::any_of(marks.begin(), marks.end(), [&](QPoint m) { return (m - at).manhattanLength() < 24; }) ||
                    std::any_of(seams.begin(), seams.end(), [&](int seam) { return std::abs(seam - x) < 2; }))
                    continue;
                shown += std::abs(grey(pixels[y * 1920 + x]) - grey(pixels[y * 1920 + x - 1])) >= contrast * 255;
            }
        }
        std::free(image);
    }
    xcb_disconnect(c);
    return shown;
}

// How opaque a black window over `area` of the stripes (`stripe` pixels wide, from the left,
// the second one white) shows: 0 where the white stripes show as they are, 1 where they are black.
double opacityOfBlackOver(const QRect& area, int stripe) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* image = xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(area.x()),
                                                    std::int16_t(area.y()), std::uint16_t(area.width()),
                                                    std::uint16_t(area.height()), ~0u),
                                      nullptr);
    double sum = 0;
    int count = 0;
    if (image && xcb_get_image_data_length(image) >= area.width() * area.height() * 4) {
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        for (int y = 0; y < area.height(); y += 8) {
            for (int x = 0; x < area.width(); ++x) {
                // The middle of each white stripe.
                if (((area.x() + x) / stripe) % 2 == 0 || (area.x() + x) % stripe != stripe / 2) continue;
                const std::uint32_t p = pixels[y * area.width() + x];
                sum += 1 - (int((p >> 16) & 0xff) + int((p >> 8) & 0xff) + int(p & 0xff)) / (3 * 255.0);
                ++count;
            }
        }
    }
    std::free(image);
    xcb_disconnect(c);
    return count ? sum / count : -1;
}

// Says `window` is the active one, as a window manager does.
void setActiveWindow(std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (reply) xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, reply->atom, XCB_ATOM_WINDOW, 32, 1, &window);
    std::free(reply);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// A picom configuration file for as long as the object lives.
class PicomConfig {
public:
    explicit PicomConfig(const std::string& text) {
        const int fd = mkstemp(path_.data());
        ok_ = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
    }
    ~PicomConfig() { unlink(path_.c_str()); }
    PicomConfig(const PicomConfig&) = delete;
    PicomConfig& operator=(const PicomConfig&) = delete;
    bool ok() const { return ok_; }
    std::vector<std::string> command() const { return {"picom", "--backend", "xrender", "--config", path_}; }

private:
    std::string path_ = "/tmp/corvane-picom-XXXXXX";
    bool ok_ = false;
};

// Whatever the user's compositor is told about inactive, active, focused or docked windows, fading
// and shadows, and whatever its opacity rules say, the covered window does not show through the
// shield, covered or rest-locked, over light text or light text on black, and nothing locks.
// Another program's unframed window shows the covered window through it under the same settings:
// the compositor did apply them, and the covered window is on the screen to be seen.
TEST_F(X11ShieldTampering, TheShieldStaysOpaqueWhateverTheCompositorIsTold) {
    const std::vector<std::string> picom{"picom", "--backend", "xrender", "--config", "/dev/null"};
    auto with = [](std::vector<std::string> command, std::initializer_list<const char*> more) {
        command.insert(command.end(), more.begin(), more.end());
        return command;
    };
    const auto translucent = with(picom, {"--inactive-opacity", "0.8", "--inactive-opacity-override"});
    const auto faint = with(picom, {"--inactive-opacity", "0.3", "--inactive-opacity-override"});
    struct Case {
        const char* name;
        std::vector<std::string> compositor;  // or picom with `config`
        // How opaque the compositor shows the other program's window, which asks for `asked` (none:
        // states no opacity of its own) and is typed `type`; up to `shadowed` more where it draws
        // the window's shadow beneath it.
        double shown;
        std::optional<double> asked = 1;
        double shadowed = 0;
        bool coverAgain = false;  // uncovered and covered once more
        const char* config = "";
        const char* type = "_NET_WM_WINDOW_TYPE_UTILITY";
        bool focused = false;  // the other program's window has the focus, as a rest-locked shield does
        bool covered = true;
        bool restLocked = true;
    };
    const char* dock = "_NET_WM_WINDOW_TYPE_DOCK";
    const std::vector<Case> cases{
        {"picom, inactive windows 80 % opaque whatever they ask", translucent, 0.8},
        {"picom, inactive windows 30 % opaque whatever they ask", faint, 0.3},
        {"the same, the shield excluded from focus rules", with(faint, {"--focus-exclude", "name = 'Corvane Shield'"}),
         0.3},
        {"picom, 80 % inactive, fading and shadows", with(translucent, {"--fading", "--shadow"}), 0.8},
        {"picom, 30 % inactive, the active window by the desktop's word", with(faint, {"--use-ewmh-active-win"}), 0.3},
        // It dims nothing by itself: the other window asks, as the shield did while it faded.
        {"xcompmgr fading everything", {"xcompmgr", "-c", "-f", "-F"}, 0.5, 0.5, 0.25, true},
        {"picom, the active window 80 % opaque", {}, 0.8, std::nullopt, 0, false, "active-opacity = 0.8;", dock, true,
         false},
        {"picom, every window 85 % opaque by a rule", {}, 0.85, std::nullopt, 0, false,
         "opacity-rule = [ \"85:class_g != 'XYZ'\" ];", dock},
        {"picom, windows not focused 80 % opaque by a rule", {}, 0.8, std::nullopt, 0, false,
         "opacity-rule = [ \"80:!focused\" ];", "_NET_WM_WINDOW_TYPE_UTILITY", false, true, false},
        {"picom, focused windows 80 % opaque by a rule", {}, 0.8, std::nullopt, 0, false,
         "opacity-rule = [ \"80:focused\" ];", dock, true, false},
        {"picom, docks 80 % opaque", {}, 0.8, std::nullopt, 0, false, "wintypes: { dock = { opacity = 0.8; }; };",
         dock},
    };
    constexpr int kStripe = 6;
    static constexpr std::uint32_t kLight = 0xc8c8c8;
    const QRect other(120, 120, 240, 160);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shown before the compositor starts, so that none fades it in.
        std::optional<UnframedWindow> window(std::in_place, other, kBlack, c.type, c.asked);
        const PicomConfig config(c.config);
        ASSERT_TRUE(config.ok());
        Compositor compositor(*c.config ? config.command() : c.compositor);
        ASSERT_TRUE(compositor.ready());
        // Drawn under the compositor: what a window drew before it was redirected is not kept.
        behind->drawStripes(1920, 1080, kStripe, kBlack, kWhite);
        // The covered window is the active one, by the focus and by the desktop's word: the shield
        // is inactive until it takes the focus.
        if (c.focused) {
            window->focus();
        } else {
            behind->focus();
        }
        setActiveWindow(c.focused ? 0 : behind->id());
        double seen = -1;
        EXPECT_TRUE(waitUntil([&] {
            seen = opacityOfBlackOver(other, kStripe);
            return seen > c.shown - 0.04 && seen < c.shown + c.shadowed + 0.04;
        }))
            << "the other program's window shows " << seen << " opaque";
        window.reset();
        behind->focus();
        setActiveWindow(behind->id());
        Shield shield;
        // Over light text, and over light text on black: a look takes the shield dimmed evenly
        // for what it is, so there the light text itself must not show.
        auto judge = [&](const char* when) {
            SCOPED_TRACE(when);
            for (const auto& [text, ground] : {std::pair{kBlack, kWhite}, std::pair{kLight, kBlack}}) {
                behind->drawStripes(1920, 1080, kStripe, ground, text);
                EXPECT_TRUE(shield.compared(3));
                EXPECT_EQ(edgesShowing(0.08, kStripe, shield.markPoints(), shield.seams()), 0)
                    << "the covered window shows through, " << (ground == kBlack ? "light on black" : "dark on light");
                EXPECT_EQ(shield.locks, 0) << shield.why;
            }
        };
        ASSERT_TRUE(shield.cover(false));
        if (c.covered) judge("covered");
        if (c.coverAgain) {
            shield.controller.hide();
            ASSERT_TRUE(waitUntil([&] {
                const auto panels = shield.panels();
                return std::none_of(panels.begin(), panels.end(), [](ShieldPanel* p) { return p->isOrderedIn(); });
            }));
            ASSERT_GT(edgesShowing(0.08, kStripe, {}), 0) << "uncovered";
            shield.controller.show();
            judge("covered again");
        }
        if (!c.restLocked) continue;
        shield.controller.setLocked(true);
        ASSERT_TRUE(waitUntil([&] { return shield.platform.holdsInputGrab(); }));
        judge("rest-locked");
    }
}

// A compositor that fades windows in shows a cover of the shield opaque at once: the shield is
// shown by clearing its outline, which no compositor fades. The first cover maps its windows, and
// that it may fade in: nothing locks meanwhile, and the shield is opaque once the fade is done. A
// compositor that keeps the freshly mapped shield translucent still has the session locked at once.
TEST_F(X11ShieldTampering, AFadingCompositorShowsACoverOpaqueAndLocksNothing) {
    constexpr int kStripe = 6;
    const PicomConfig translucentDocks(
        "wintypes: { dock = { focus = false; }; };\ninactive-opacity = 0.7;\ninactive-opacity-override = true;\n");
    ASSERT_TRUE(translucentDocks.ok());
    struct Case {
        const char* name;
        std::vector<std::string> compositor;
        int fadeMs;  // how long it takes to fade a window in fully
        bool translucent = false;  // it keeps the shield translucent: the session is locked
        // The shield first covers only once the compositor has faded in the panels it mapped,
        // hidden, as it started; otherwise at once, as a release started covered does.
        bool upForAWhile = false;
    };
    auto fading = [](const char* delta) {
        return std::vector<std::string>{"picom", "--backend", "xrender", "--config", "/dev/null", "--fading",
                                        "--fade-in-step", "0.01", "--fade-delta", delta};
    };
    const std::vector<Case> cases{
        {"picom fading windows in over 1 s", fading("10"), 1000, false, true},
        {"picom fading windows in over 3 s", fading("30"), 3000},
        {"picom told to take docks as unfocused and make inactive windows 70 % opaque whatever they ask",
         translucentDocks.command(), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Compositor compositor(c.compositor);
        ASSERT_TRUE(compositor.ready());
        // The marks lie over white stripes, where a translucent shield shows what lies beneath it.
        behind->drawStripes(1920, 1080, kStripe, kWhite, kBlack);
        behind->focus();
        Shield shield;
        if (c.translucent) {
            shield.controller.show();
            // The looks from the first that judges any mark.
            ASSERT_TRUE(waitUntil([&] { return shield.platform.shieldComparisons() > 0 || shield.locks > 0; }));
            const int looks = shield.platform.shieldComparisons();
            EXPECT_TRUE(waitUntil([&] { return shield.locks > 0; }));
            EXPECT_LE(shield.platform.shieldComparisons() - looks, 4) << "locked at the fourth look";
            EXPECT_NE(shield.why.find("marks showed as"), std::string::npos) << shield.why;
            continue;
        }
        if (c.upForAWhile) {
            // Nothing to see meanwhile: the compositor fades in windows with an empty outline.
            QElapsedTimer up;
            up.start();
            while (up.elapsed() < c.fadeMs + 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            shield.controller.show();
            ASSERT_TRUE(waitUntil([&] { return sharpPixels() == 0; }));
            EXPECT_EQ(edgesShowing(0.08, kStripe, shield.markPoints(), shield.seams()), 0) << "the first cover opaque at once";
        } else {
            shield.controller.show();
            // The first cover comes as the shield's windows are mapped: opaque once faded in.
            EXPECT_TRUE(waitUntil(
                [&] { return edgesShowing(0.08, kStripe, shield.markPoints(), shield.seams()) == 0; }, c.fadeMs + 2000));
        }
        EXPECT_TRUE(shield.compared(3));
        EXPECT_EQ(shield.locks, 0) << shield.why;
        shield.controller.hide();
        ASSERT_TRUE(waitUntil([&] {
            const auto panels = shield.panels();
            return std::none_of(panels.begin(), panels.end(), [](ShieldPanel* p) { return p->isOrderedIn(); }) &&
                   sharpPixels() > 0;
        })) << "uncovered";
        // The second shows them by their outline: the first picture of the shield on the screen is
        // opaque.
        shield.controller.show();
        ASSERT_TRUE(waitUntil([&] { return sharpPixels() == 0; }));
        EXPECT_EQ(edgesShowing(0.08, kStripe, shield.markPoints(), shield.seams()), 0) << "opaque at once";
        EXPECT_TRUE(shield.compared(5));
        EXPECT_EQ(shield.locks, 0) << shield.why;
    }
}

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
        {"its own opacity taken away", {},
         [](Tamperer& t, std::uint32_t w) {
             t.deleteOpacity(w);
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
            const int looks = shield.platform.shieldComparisons();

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
                // Though the shield was mapped a moment ago: nothing of a compositor's fade shows.
                EXPECT_LE(shield.platform.shieldComparisons() - looks, 4) << "locked at the third failing look";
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
        // Black and white stripes a pixel wide behind, as fine as print.
        bool finePrint = false;
        // The compositor may show what lies beneath through the shield: then, and only then, the
        // session is locked.
        bool maySeeThrough = false;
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
        {"picom making inactive windows translucent", with(picom, {"--inactive-opacity", "0.7"}), true, {}, false, true},
        {"picom making inactive windows translucent whatever they ask",
         with(picom, {"--inactive-opacity", "0.7", "--inactive-opacity-override"}), false, {}, false, true},
        {"the same, more translucent, over fine print",
         with(picom, {"--inactive-opacity", "0.6", "--inactive-opacity-override"}), false, {}, true, true},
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
        if (c.finePrint) {
            behind->drawStripes(1920, 1080, 1, kBlack, kWhite);
        } else if (!c.compositor.empty()) {
            behind->drawStripes(1920, 1080, 6, kRed, kWhite);
        }
        std::unique_ptr<QWidget> own;
        if (c.ownWindow) {
            own = c.ownWindow(shield.firstMark());
            ASSERT_TRUE(waitUntil([&] { return own->windowHandle() && own->windowHandle()->isExposed(); }));
        }
        if (!c.maySeeThrough) {
            EXPECT_TRUE(shield.compared(5));
            EXPECT_EQ(shield.locks, 0) << shield.why;
            continue;
        }
        // Two seconds of looks, or a lock.
        EXPECT_TRUE(waitUntil([&, until = shield.platform.shieldComparisons() + 16] {
            return shield.locks > 0 || shield.platform.shieldComparisons() >= until;
        }));
        const int steps = stepsSeenThrough();
        EXPECT_EQ(shield.locks > 0, steps > 0) << steps << " steps seen through; " << shield.why;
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

// Back to the test server's two monitors side by side, however the test ends.
struct MonitorsPutBack {
    ~MonitorsPutBack() {
        for (const char* name : {"MIRROR", "WIDE", "LEFT", "RIGHT"}) twoMonitorServer().run(std::string("xrandr --delmonitor ") + name);
        twoMonitorServer().run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen");
        twoMonitorServer().run("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none");
    }
};

TEST_F(X11ShieldTampering, MirroredAndChangingMonitorsLockNothingAndTheOverlapIsStillLookedAt) {
    MonitorsPutBack putBack;
    XvfbServer& server = twoMonitorServer();
    // A laptop's screen mirrored on a projector: 1366x768 at 0,0 over 1920x1080 at 0,0.
    // (A monitor is changed by deleting it and setting it anew.)
    ASSERT_TRUE(server.run("xrandr --delmonitor RIGHT"));
    ASSERT_TRUE(server.run("xrandr --delmonitor LEFT"));
    ASSERT_TRUE(server.run("xrandr --setmonitor WIDE 1920/508x1080/286+0+0 screen"));
    ASSERT_TRUE(server.run("xrandr --setmonitor MIRROR 1366/361x768/203+0+0 none"));
    Shield shield;
    ASSERT_TRUE(shield.cover(false));
    ASSERT_EQ(shield.panels().size(), 2u);
    EXPECT_TRUE(shield.compared(16));
    EXPECT_EQ(shield.locks, 0) << shield.why;

    // Split in two and joined again while covered, each time by changes in quick succession.
    const std::string split = "sh -c 'xrandr --delmonitor WIDE && xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen "
                              "&& xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none'";
    const std::string join = "sh -c 'xrandr --delmonitor LEFT && xrandr --delmonitor RIGHT && "
                             "xrandr --setmonitor WIDE 1920/508x1080/286+0+0 screen'";
    for (const std::string& change : {split, join, split, join}) {
        SCOPED_TRACE(change);
        const std::size_t panels = change == split ? 3 : 2;
        ASSERT_TRUE(server.run(change));
        EXPECT_TRUE(waitUntil([&] { return shield.panels().size() == panels; }));
        EXPECT_TRUE(shield.compared(8));
        EXPECT_EQ(shield.locks, 0) << shield.why;
    }
    EXPECT_EQ(sharpPixels(), 0);

    // The mirror's panel on top, then taken off the screen: the larger panel shows where its marks
    // were, and they are missed.
    ShieldPanel* mirror = nullptr;
    for (ShieldPanel* panel : shield.panels()) {
        if (panel->nativeFrame().size() == QSize(1366, 768)) mirror = panel;
    }
    ASSERT_NE(mirror, nullptr);
    Tamperer tamperer;
    tamperer.raise(std::uint32_t(mirror->winId()));
    ASSERT_TRUE(tamperer.redirect(std::uint32_t(mirror->winId())));
    EXPECT_TRUE(waitUntil([&] { return shield.locks == 1; }));
    int x = -1, y = -1;
    ASSERT_EQ(std::sscanf(shield.why.c_str(), "%*[^(](%*[^:]: at %d,%d", &x, &y), 2) << shield.why;
    EXPECT_TRUE(QRect(0, 0, 1366, 768).contains(x, y)) << shield.why;
}

TEST_F(X11ShieldTampering, AProgramFightingTheShieldIsLockedOutOrShowsNothing) {
    struct Fight {
        const char* name;
        // One round of the fight against the shield's windows; `over`, a window of its own.
        std::function<void(Tamperer&, const std::vector<std::uint32_t>&, ForeignWindow& over)> round;
        const char* fought;
    };
    const std::vector<Fight> fights{
        {"a hole shaped in it again after every put-back",
         [](Tamperer& t, const std::vector<std::uint32_t>& shields, ForeignWindow&) {
             for (std::uint32_t w : shields) {
                 if (!t.isShaped(w)) t.shape(w, {{0, 0, 1920, 300}});
             }
         },
         "shape"},
        {"a window of its own raised over it every few milliseconds",
         [](Tamperer&, const std::vector<std::uint32_t>&, ForeignWindow& over) { over.raise(); }, "stacking"},
    };
    for (const Fight& fight : fights) {
        SCOPED_TRACE(fight.name);
        Shield shield;
        ASSERT_TRUE(shield.cover(false));
        ForeignWindow over(0, 0, 1920, 1080, kWhite);
        ASSERT_TRUE(waitUntil([&] { return sharpPixels() == 0; })) << "pushed under";
        const auto shields = shield.windows();
        std::atomic<bool> stop{false};
        std::thread fighter([&] {
            Tamperer tamperer;
            while (!stop) {
                fight.round(tamperer, shields, over);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Locked, or nothing of the covered screen seen while it fights on.
        int seen = 0;
        QElapsedTimer sampled;
        sampled.start();
        waitUntil(
            [&] {
                if (sampled.elapsed() >= 100) {
                    seen += sharpPixels();
                    sampled.restart();
                }
                return shield.locks > 0;
            },
            4000);
        stop = true;
        fighter.join();
        if (shield.locks > 0) {
            EXPECT_NE(shield.why.find(fight.fought), std::string::npos) << shield.why;
        } else {
            EXPECT_EQ(seen, 0) << "not locked, and the covered screen showed";
        }
    }
}

TEST_F(X11ShieldTampering, ANotificationPoppingOverTheMarksNowAndThenLocksNothing) {
    Shield shield;
    ASSERT_TRUE(shield.cover(false));
    const QPoint mark = shield.firstMark();
    const auto panel = shield.windows().front();
    X11DisplayWatcher watcher;
    // Each can be caught over the mark by a look before it is pushed under, and the marks there
    // until they are painted again; three seconds apart, as notifications come now and then.
    for (int i = 0; i < 3; ++i) {
        ForeignWindow popup(mark.x() - 150, mark.y() - 40, 300, 80, kWhite);
        EXPECT_TRUE(waitUntil([&] {
            const auto order = watcher.viewableTopLevels();
            return std::find(order.begin(), order.end(), popup.id()) < std::find(order.begin(), order.end(), panel);
        })) << "pushed under the shield";
        EXPECT_TRUE(shield.compared(24));
    }
    EXPECT_EQ(shield.locks, 0) << shield.why;
}

TEST_F(X11ShieldTampering, AProgramRedirectingTheShieldAQuarterOfTheTimeIsLockedOut) {
    Shield shield;
    ASSERT_TRUE(shield.cover(false));
    const auto shields = shield.windows();
    std::atomic<bool> stop{false};
    // 250 ms of every second off the screen, from now on.
    std::thread program([&] {
        Tamperer tamperer;
        while (!stop) {
            for (std::uint32_t w : shields) tamperer.redirect(w);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            for (std::uint32_t w : shields) tamperer.unredirect(w);
            for (int i = 0; i < 75 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_TRUE(waitUntil([&] { return shield.locks > 0; }));
    stop = true;
    program.join();
    EXPECT_NE(shield.why.find("looks within 5 s failed"), std::string::npos) << shield.why;
}

}  // namespace
}  // namespace corvane
