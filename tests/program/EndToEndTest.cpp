// The whole program under a private X desktop with a tray, driven by a replayed camera.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QDBusMessage>
#include <QDBusMetaType>

#include "Desktop.h"
#include "overlay/X11TestSupport.h"
#include "platform/TestSupport.h"
#include "ReplayScene.h"
#include "app/StoredValues.h"
#include "app/UpdateFeed.h"
#include "platform/update/ReleaseInstall.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Desktop;

// How soon the screens must be unreadable after the owner leaves at a relaunch, and the session
// locked after Corvane ends while covered. The sanitizers slow every start several times over.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
constexpr std::chrono::milliseconds kCoveredWithin{1500 * kSlowdown};
constexpr int kLockedWithinMs = 2000 * kSlowdown;

constexpr int kFaceFrames = 40;     // 5 s at 8 frames a second
constexpr int kAbsentFrames = 32;   // 4 s without anyone
constexpr int kReturnFrames = 120;  // the owner back for 15 s

// Sharpness of the screen: the variance of its Laplacian. A checkered desktop is sharp; under the
// shield's blur it is not.
double sharpness(const cv::Mat& image) {
    cv::Mat grey, laplacian;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, laplacian, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

// A window of the test's own on the desktop: a plain colour, the keyboard focus when asked, and a
// log of the keys it receives. Override-redirect, so it lies exactly where it is put.
class OwnWindow {
public:
    OwnWindow(const std::string& display, int x, int y, int width, int height, std::uint32_t colour)
        : c_(xcb_connect(display.c_str(), nullptr)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {colour, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        testing::waitFor(
            [&] {
                pump();
                return mapped_;
            },
            10);
    }
    ~OwnWindow() { xcb_disconnect(c_); }
    bool mapped() const { return mapped_; }

    void focus() {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    int keyPresses() {
        pump();
        return keys_;
    }

private:
    void pump() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            const int type = e->response_type & 0x7f;
            if (type == XCB_MAP_NOTIFY) mapped_ = true;
            if (type == XCB_KEY_PRESS) ++keys_;
            std::free(e);
        }
    }

    xcb_connection_t* c_;
    xcb_window_t window_;
    bool mapped_ = false;
    int keys_ = 0;
};

// The bounding box of the pixels brighter than `threshold`.
cv::Rect brightArea(const cv::Mat& image, int threshold) {
    cv::Mat grey, mask;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, mask, threshold, 255, cv::THRESH_BINARY);
    return cv::boundingRect(mask);
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop.running()) << "Xvfb did not start";
        folder = fs::temp_directory_path() / ("corvane-e2e-" + std::to_string(getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);

        // A window of fine checks on the desktop: a blur over it is plain to see.
        cv::Mat checks(480, 800, CV_8UC3);
        for (int y = 0; y < checks.rows; ++y) {
            for (int x = 0; x < checks.cols; ++x) checks.at<cv::Vec3b>(y, x) = ((x / 8 + y / 8) % 2) ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
        }
        cv::imwrite((folder / "checks.png").string(), checks);
        // ImageMagick's display, on a machine busy with a build beside the tests, now and then never
        // shows its picture: it is started again then, and what the desktop held is kept for the report.
        std::string notShown;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const fs::path errors = folder / ("display-" + std::to_string(attempt) + ".log");
            picture = testing::Child({"sh", "-c", "exec display -geometry +240+120 \"$0\" 2>\"$1\"",
                                      (folder / "checks.png").string(), errors.string()},
                                     desktop.env());
            if (testing::waitFor([&] { return screenSharpness() > 0; }, 20)) break;
            int status = 0;
            const bool ended = waitpid(picture.pid(), &status, WNOHANG) == picture.pid();
            std::ifstream said(errors);
            notShown += "attempt " + std::to_string(attempt) + ": display " +
                        (ended ? "ended with status " + std::to_string(status) : std::string("still running")) +
                        ", its errors: \"" + std::string(std::istreambuf_iterator<char>(said), {}) + "\"; " +
                        desktop.x("xprop -root _NET_SUPPORTING_WM_CHECK") + desktop.x("xwininfo -root -tree") + "\n";
            picture.stop();
        }
        ASSERT_TRUE(screenSharpness() > 0) << "the picture did not show:\n" << notShown;
        if (!notShown.empty()) std::printf("the picture showed once started again:\n%s", notShown.c_str());

        owner = testing::ReplayScene::owner(CORVANE_TEST_DATA "/johns/John_Salley/000179_02159509.jpg");
        ASSERT_FALSE(owner.empty());
    }

    // The replayed camera: the owner, then nobody, then the owner again; and a user who calibrated
    // and left the shield on (`calibrated`) or who only switched it on.
    void compose(bool calibrated) {
        testing::ReplayScene scene(folder / "frames");
        scene.add(owner, kFaceFrames);
        scene.add(testing::ReplayScene::background(), kAbsentFrames);
        scene.add(owner, kReturnFrames);
        if (!calibrated) {
            testing::ReplayScene::storeOn(folder / "config");
            return;
        }
        const auto calibration = testing::ReplayScene::calibrationFor(owner);
        ASSERT_TRUE(calibration) << "no face found in the composed frame";
        testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
    }

    // The owner, then an empty room for longer than a test looks (and less than the rest's minute):
    // once covered, the screens stay covered until the test itself uncovers them.
    void composeLeaving() {
        testing::ReplayScene scene(folder / "frames");
        scene.add(owner, kFaceFrames);
        scene.add(testing::ReplayScene::background(), 400);
        const auto calibration = testing::ReplayScene::calibrationFor(owner);
        ASSERT_TRUE(calibration) << "no face found in the composed frame";
        testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
    }

    void TearDown() override {
        program.stop();
        picture.stop();
        if (!HasFailure()) fs::remove_all(folder);
    }

    // `prefix` runs the program through another (taskset, say).
    void start(const std::map<std::string, std::string>& more = {}, bool loop = true,
               std::vector<std::string> prefix = {}) {
        log = (folder / "corvane.log").string();
        auto env = desktop.env();
        env["XDG_CONFIG_HOME"] = (folder / "config").string();
        // A runtime folder of its own: one Corvane runs per runtime folder.
        fs::create_directories(folder / "runtime");
        fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        env["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
        env["XDG_DATA_HOME"] = (folder / "data").string();
        // A session bus of its own with an empty keyring on it (nothing enrolled) and nothing else:
        // the tray is the X11 one.
        startEmptyKeyring();
        env["DBUS_SESSION_BUS_ADDRESS"] = sessionBus ? sessionBus->address : "unix:path=" + (folder / "no-bus").string();
        for (const auto& [key, value] : more) env[key] = value;
        const std::string camera = loop ? "replay-loop:" : "replay:";
        prefix.insert(prefix.end(), {programPath, "--camera", camera + (folder / "frames").string()});
        program = testing::Child(prefix, env, log);
    }

    // A Secret Service that holds nothing: every search finds no item. The bus starts no services
    // by itself, so nothing reaches a real keyring.
    void startEmptyKeyring() {
        if (sessionBus) return;
        const auto config = folder / "session-bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:tmpdir="
                              << fs::temp_directory_path().string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        sessionBus.emplace(config.string());
        ASSERT_FALSE(sessionBus->address.empty()) << "dbus-daemon did not start";
        QDBusConnection connection = sessionBus->connect();
        const QString secrets = QStringLiteral("org.freedesktop.secrets");
        keyring = sessionBus->mock({"--session", "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service"},
                                   secrets, connection);
        auto add = QDBusMessage::createMethodCall(secrets, QStringLiteral("/org/freedesktop/secrets"),
                                                  QStringLiteral("org.freedesktop.DBus.Mock"),
                                                  QStringLiteral("AddMethod"));
        add << QStringLiteral("org.freedesktop.Secret.Service") << QStringLiteral("SearchItems")
            << QStringLiteral("a{ss}") << QStringLiteral("aoao") << QStringLiteral("ret = ([], [])");
        ASSERT_EQ(connection.call(add).type(), QDBusMessage::ReplyMessage);
    }

    // Nobody at the computer and a camera whose replay ends while the screens are covered: they
    // rest-lock. `systemBus` holds the stand-in logind of session c1.
    void startRestLocked(const test::PrivateBus& systemBus) {
        testing::ReplayScene scene(folder / "frames");
        scene.add(testing::ReplayScene::background(), 80);  // 10 s of an empty room, then nothing
        const auto calibration = testing::ReplayScene::calibrationFor(owner);
        ASSERT_TRUE(calibration);
        testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
        start({{"DBUS_SYSTEM_BUS_ADDRESS", systemBus.address}, {"XDG_SESSION_ID", "c1"}}, false);
        ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 60)) << output();
        ASSERT_TRUE(testing::waitFor([&] { return logged(kResting); }, 30)) << output();
    }
    static constexpr const char* kResting = "status: Asleep while you are away. The screen stays blurred.";

    // A program that takes `name` on Corvane's session bus, answers that the screen saver is
    // active and announces it.
    test::Child screenSaverSayingActive(const QString& name) {
        const QString path = QLatin1Char('/') + QString(name).replace(QLatin1Char('.'), QLatin1Char('/'));
        QDBusConnection connection = sessionBus->connect();
        test::Child saver = sessionBus->mock({name.toStdString(), path.toStdString(), name.toStdString()}, name, connection);
        auto ask = [&](const char* method, const QVariantList& args) {
            auto message = QDBusMessage::createMethodCall(name, path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                          QString::fromLatin1(method));
            message.setArguments(args);
            EXPECT_EQ(connection.call(message).type(), QDBusMessage::ReplyMessage);
        };
        ask("AddMethod", {name, QStringLiteral("GetActive"), QString(), QStringLiteral("b"), QStringLiteral("ret = True")});
        ask("EmitSignal", {name, QStringLiteral("ActiveChanged"), QStringLiteral("b"), QVariantList{true}});
        return saver;
    }
    // The shield's windows now (one is made anew when another program destroys it).
    std::vector<std::uint32_t> shieldWindows() const {
        std::vector<std::uint32_t> ids;
        std::istringstream lines(desktop.x("xdotool search --name '^Corvane Shield$'"));
        for (std::string id; std::getline(lines, id);) ids.push_back(std::uint32_t(std::stoul(id)));
        return ids;
    }

    std::string output() const {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool logged(const std::string& line) const { return output().find(line) != std::string::npos; }

    // Whether a window of ours sits inside the tray.
    bool trayHoldsOurIcon() const {
        const std::string tree = desktop.x("xwininfo -root -tree");
        const auto tray = tree.find("\"panel\"");
        return tray != std::string::npos && tree.find("(\"corvane\" \"Corvane\")", tray) != std::string::npos;
    }

    // Screenshots for a person to look at, kept after the run.
    static fs::path shots() {
        const fs::path dir = fs::temp_directory_path() / "corvane-e2e-shots";
        fs::create_directories(dir);
        return dir;
    }

    // Our icon's line in the window tree, below the tray.
    std::string trayIconLine() const {
        std::istringstream tree(desktop.x("xwininfo -root -tree"));
        bool inTray = false;
        for (std::string line; std::getline(tree, line);) {
            if (line.find("\"panel\"") != std::string::npos) inTray = true;
            if (inTray && line.find("(\"corvane\" \"Corvane\")") != std::string::npos) return line;
        }
        return {};
    }
    // The middle of our icon in the tray, in root coordinates.
    std::optional<std::pair<int, int>> trayIconCentre() const {
        const std::string line = trayIconLine();
        int width = 0, height = 0, x = 0, y = 0;
        const auto geometry = line.rfind(')');
        if (geometry == std::string::npos ||
            std::sscanf(line.c_str() + geometry + 1, " %dx%d+%*d+%*d +%d+%d", &width, &height, &x, &y) != 4)
            return std::nullopt;
        return std::pair{x + width / 2, y + height / 2};
    }
    // The settings window's id while it is shown: the visible window of ours that is 500 × 690.
    std::string settingsWindow() const {
        std::istringstream ids(desktop.x("xdotool search --onlyvisible --name '^Corvane$'"));
        for (std::string id; std::getline(ids, id);) {
            if (desktop.x("xdotool getwindowgeometry " + id).find("Geometry: 500x690") != std::string::npos) return id;
        }
        return {};
    }
    // The tray menu is open: a visible window of ours named as the program, neither the icon in the
    // tray (also named so) nor the settings window. The menu opens once the program is built.
    bool menuIsOpen() const {
        const unsigned long icon = std::strtoul(trayIconLine().c_str(), nullptr, 16);
        std::istringstream ids(desktop.x("xdotool search --onlyvisible --class corvane"));
        for (std::string id; std::getline(ids, id);) {
            if (std::stoul(id) != icon && desktop.x("xdotool getwindowname " + id) == "Corvane\n" &&
                desktop.x("xdotool getwindowgeometry " + id).find("Geometry: 500x690") == std::string::npos)
                return true;
        }
        return false;
    }
    Preferences storedPreferences() const {
        QSettingsStore store(testing::ReplayScene::settingsFile(folder / "config"));
        return loadPreferences(store);
    }

    double screenSharpness() const {
        const std::string shot = (folder / "screen.png").string();
        desktop.x("import -window root " + shot);
        const cv::Mat image = cv::imread(shot);
        if (image.empty()) return -1;
        // The middle of the screen, away from the tray.
        return sharpness(image(cv::Rect(image.cols / 4, image.rows / 4, image.cols / 2, image.rows / 2)));
    }

    // Install, in the update window the program shows: its last button, at the lower right.
    void pressInstall() {
        std::string window;
        ASSERT_TRUE(testing::waitFor(
            [&] {
                window = desktop.x("xdotool search --onlyvisible --name '^Software Update$'");
                return !window.empty();
            },
            60))
            << output();
        window = window.substr(0, window.find('\n'));
        int width = 0, height = 0;
        const std::string geometry = desktop.x("xdotool getwindowgeometry " + window);
        const auto size = geometry.find("Geometry: ");
        ASSERT_NE(size, std::string::npos) << geometry;
        ASSERT_EQ(std::sscanf(geometry.c_str() + size, "Geometry: %dx%d", &width, &height), 2) << geometry;
        desktop.x("xdotool windowactivate --sync " + window + " mousemove --window " + window + " " +
                  std::to_string(width - 50) + " " + std::to_string(height - 30) + " click 1");
    }

    Desktop desktop{1280, 720};
    cv::Mat owner;
    std::string programPath = CORVANE_PROGRAM;
    fs::path folder;
    std::string log;
    std::optional<test::PrivateBus> sessionBus;
    test::Child keyring;
    testing::Child picture;
    testing::Child program;
};

TEST_F(EndToEnd, LeavingCoversTheScreensAndComingBackUncoversThem) {
    compose(true);
    const double open = screenSharpness();
    ASSERT_GT(open, 0);
    start();
    ASSERT_TRUE(testing::waitFor([&] { return trayHoldsOurIcon(); }, 30)) << output();
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();

    // The room is empty for 4 s of every 24 the replay loops: a machine too busy to analyse enough of
    // one such stretch drops those pictures, and sees the next.
    ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 90)) << output();
    EXPECT_TRUE(testing::waitFor([&] { return screenSharpness() < open / 4; }, 10)) << screenSharpness() << " vs " << open;

    ASSERT_TRUE(testing::waitFor([&] { return logged("screens uncovered (you are back)"); }, 30)) << output();
    EXPECT_TRUE(testing::waitFor([&] { return screenSharpness() > open * 0.9; }, 10)) << screenSharpness() << " vs " << open;
    EXPECT_TRUE(program.running());
    // One line per change of what the screens show: never the same line twice in a row.
    std::istringstream lines(output());
    std::string line, last;
    for (std::size_t at; std::getline(lines, line);) {
        if ((at = line.find("screens ")) == std::string::npos) continue;
        EXPECT_NE(line.substr(at), last) << output();
        last = line.substr(at);
    }
}

TEST_F(EndToEnd, ToggleShortcutSwitchesTheShieldOff) {
    compose(true);
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();
    desktop.x("xdotool key ctrl+alt+p");
    ASSERT_TRUE(testing::waitFor([&] { return logged("shield switched off"); }, 10)) << output();
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: off"); }, 10)) << output();
    EXPECT_FALSE(logged("status: none")) << output();
    EXPECT_TRUE(program.running());
}

// The owner does not come back: only the Esc can uncover, however slowly the machine runs.
TEST_F(EndToEnd, EscUncoversTheScreensOnRequest) {
    composeLeaving();
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 60)) << output();
    // The line comes as the model decides; the Esc is the shield's once its panels show.
    ASSERT_TRUE(testing::waitFor(
        [&] { return !desktop.x("xdotool search --onlyvisible --name '^Corvane Shield$'").empty(); }, 30))
        << output();
    desktop.x("xdotool key Escape");
    ASSERT_TRUE(testing::waitFor([&] { return logged("screens uncovered (shown on request)"); }, 10)) << output();
    EXPECT_TRUE(program.running());
}

// Nobody at the computer, and a camera that stops: the replay of an empty room ends while the screens
// are covered. They stay covered and rest-locked; and when Corvane's X connection is then killed,
// its watchdog has logind lock the session.
// A logind on a private system bus that records what it is asked.
struct StandInLogind {
    StandInLogind() {
        if (bus.address.empty()) return;
        connection = bus.connect();
        logind = bus.mock({"--system", "--template", "logind"}, kLogin1, connection);
    }
    int lockCalls() const {
        return test::mockCalls(connection, kLogin1, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("LockSession"));
    }

    static inline const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
    test::PrivateBus bus;
    QDBusConnection connection{QString()};
    test::Child logind;
};

TEST_F(EndToEnd, AnEmptyReplayEndingWhileCoveredRestLocksAndAKilledCorvaneLocksTheSession) {
    StandInLogind login;
    ASSERT_FALSE(login.bus.address.empty()) << "dbus-daemon did not start";
    const auto lockCalls = [&] { return login.lockCalls(); };

    const double open = screenSharpness();
    ASSERT_GT(open, 0);
    startRestLocked(login.bus);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(testing::waitFor([&] { return screenSharpness() < open / 4; }, 10)) << screenSharpness() << " vs " << open;

    // A key wakes the camera, which has nothing more to send: it fails again and the lock holds.
    desktop.x("xdotool key shift");
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Camera unavailable: The camera has stopped sending pictures."); }, 30))
        << output();
    EXPECT_LT(screenSharpness(), open / 4);
    EXPECT_FALSE(logged("screens uncovered")) << output();
    EXPECT_EQ(lockCalls(), 0);

    std::istringstream windows(desktop.x("xdotool search --class corvane"));
    std::string window;
    ASSERT_TRUE(std::getline(windows, window)) << "no window of Corvane";
    desktop.x("xkill -id " + window);
    ASSERT_TRUE(program.wait(30)) << output();
    EXPECT_TRUE(test::waitUntil([&] { return lockCalls() > 0; }, 30000)) << output();
}

// Covered, not rest-locked: the owner's Quit from the menu ends Corvane and locks nothing. Corvane
// killed outright, or cut off from the X server, leaves nothing covering the screens: its watchdog
// has logind lock the session within two seconds.
TEST_F(EndToEnd, CorvaneEndingWhileCoveredLocksTheSessionUnlessTheOwnerQuits) {
    StandInLogind login;
    ASSERT_FALSE(login.bus.address.empty()) << "dbus-daemon did not start";
    composeLeaving();
    const double open = screenSharpness();
    ASSERT_GT(open, 0);
    struct Ending {
        const char* name;
        std::function<void()> end;
        int locks;
    };
    const std::vector<Ending> endings = {
        {"Quit Corvane",
         [&] {
             // The shield lets clicks through to the tray while it is not rest-locked.
             const auto icon = trayIconCentre();
             ASSERT_TRUE(icon) << desktop.x("xwininfo -root -tree");
             desktop.x("xdotool mousemove " + std::to_string(icon->first) + " " + std::to_string(icon->second) +
                       " click 1");
             ASSERT_TRUE(testing::waitFor([&] { return menuIsOpen(); }, 10)) << output();
             desktop.x("xdotool key Up Return");
         },
         0},
        {"SIGKILL", [&] { kill(program.pid(), SIGKILL); }, 1},
        {"its X connection killed",
         [&] {
             std::istringstream windows(desktop.x("xdotool search --class corvane"));
             std::string window;
             ASSERT_TRUE(std::getline(windows, window)) << "no window of Corvane";
             desktop.x("xkill -id " + window);
         },
         1},
    };
    int locks = 0;
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        start({{"DBUS_SYSTEM_BUS_ADDRESS", login.bus.address}, {"XDG_SESSION_ID", "c1"}});
        ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 60)) << output();
        ASSERT_TRUE(testing::waitFor([&] { return screenSharpness() < open / 4; }, 10)) << output();
        ASSERT_FALSE(logged(kResting)) << "rest-locked already\n" << output();
        ASSERT_NO_FATAL_FAILURE(ending.end());
        const auto ended = std::chrono::steady_clock::now();
        locks += ending.locks;
        if (ending.locks > 0) {
            EXPECT_TRUE(test::waitUntil([&] { return login.lockCalls() >= locks; }, kLockedWithinMs)) << output();
            std::printf("%s: session locked %.2f s later\n", ending.name,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count());
        }
        ASSERT_TRUE(program.wait(30)) << output();
        program.stop();
    }
    // A lock after the Quit would have come long before the next ending's.
    EXPECT_EQ(login.lockCalls(), locks);
}

// Covered, not yet rest-locked: a sleep (which any program of the session can ask logind for)
// leaves the covered window covered while the computer goes to sleep and once it wakes.
TEST_F(EndToEnd, ASleepWhileCoveredLeavesTheScreensCovered) {
    StandInLogind login;
    ASSERT_FALSE(login.bus.address.empty()) << "dbus-daemon did not start";
    const auto prepareForSleep = [&](bool start) {
        auto message = QDBusMessage::createMethodCall(StandInLogind::kLogin1, QStringLiteral("/org/freedesktop/login1"),
                                                      QStringLiteral("org.freedesktop.DBus.Mock"),
                                                      QStringLiteral("EmitSignal"));
        message << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep")
                << QStringLiteral("b") << QVariantList{start};
        ASSERT_EQ(login.connection.call(message).type(), QDBusMessage::ReplyMessage);
    };
    composeLeaving();
    const double open = screenSharpness();
    start({{"DBUS_SYSTEM_BUS_ADDRESS", login.bus.address}, {"XDG_SESSION_ID", "c1"}});
    ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 60)) << output();

    prepareForSleep(true);
    const std::string asleep = "status: Paused while the computer is asleep";
    ASSERT_TRUE(testing::waitFor([&] { return logged(asleep); }, 15)) << output();
    EXPECT_LT(screenSharpness(), open / 4);

    prepareForSleep(false);
    ASSERT_TRUE(testing::waitFor(
        [&] {
            const std::string text = output();
            const auto covered = text.rfind("status: Shielded: you left");
            return covered != std::string::npos && covered > text.rfind(asleep);
        },
        30))
        << output();
    EXPECT_LT(screenSharpness(), open / 4);
    EXPECT_FALSE(logged("screens uncovered")) << output();
}

// Another program of the user goes after the rest-locked shield's windows: each is back at once,
// the covered window stays blurred and gets no key, and Corvane holds the keyboard again. One that
// unmaps the window holding the grab and keeps the keyboard has the session locked by logind.
TEST_F(EndToEnd, TamperingWithTheRestLockedShieldIsUndoneOrLocksTheSession) {
    StandInLogind login;
    ASSERT_FALSE(login.bus.address.empty()) << "dbus-daemon did not start";
    OwnWindow own(desktop.display(), 900, 500, 200, 120, 0x3070c0);
    ASSERT_TRUE(own.mapped());
    own.focus();
    const double open = screenSharpness();
    ASSERT_GT(open, 0);
    startRestLocked(login.bus);
    if (HasFatalFailure()) return;
    testing::Tamperer tamperer(desktop.display().c_str());
    ASSERT_TRUE(testing::waitFor([&] { return !tamperer.keyboardFree(); }, 10));

    struct Attack {
        const char* name;
        std::function<void(std::uint32_t)> run;
    };
    const std::vector<Attack> attacks{
        {"unmap", [&](std::uint32_t id) { desktop.x("xdotool windowunmap " + std::to_string(id)); }},
        {"move", [&](std::uint32_t id) { desktop.x("xdotool windowmove " + std::to_string(id) + " 3000 3000"); }},
        {"resize", [&](std::uint32_t id) { desktop.x("xdotool windowsize " + std::to_string(id) + " 1 1"); }},
        {"destroy", [&](std::uint32_t id) { tamperer.destroy(id); }},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        const auto windows = shieldWindows();
        ASSERT_FALSE(windows.empty()) << output();
        for (std::uint32_t id : windows) attack.run(id);
        EXPECT_TRUE(testing::waitFor(
            [&] {
                const auto now = shieldWindows();
                return !now.empty() && std::all_of(now.begin(), now.end(), [&](std::uint32_t id) { return tamperer.isInPlace(id); });
            },
            10))
            << output();
        EXPECT_LT(screenSharpness(), open / 4);
        EXPECT_TRUE(testing::waitFor([&] { return !tamperer.keyboardFree(); }, 10));
        desktop.x("xdotool type ab");
        EXPECT_EQ(own.keyPresses(), 0);
    }
    EXPECT_TRUE(logged("Another program")) << output();
    EXPECT_FALSE(logged("screens uncovered")) << output();
    EXPECT_EQ(login.lockCalls(), 0);

    // The keyboard taken in the same breath as the window holding the grab is unmapped.
    const auto windows = shieldWindows();
    ASSERT_FALSE(windows.empty());
    bool taken = false;
    for (std::uint32_t id : windows) taken = tamperer.unmapAndGrab(id) || taken;
    ASSERT_TRUE(taken);
    EXPECT_TRUE(test::waitUntil([&] { return login.lockCalls() > 0; }, 30000)) << output();
    EXPECT_TRUE(logged("the session is locked instead")) << output();
    tamperer.ungrab();
    EXPECT_TRUE(testing::waitFor([&] { return !tamperer.keyboardFree(); }, 10));
    EXPECT_EQ(own.keyPresses(), 0);
}

// Another program changes how the rest-locked shield shows: an outline of nothing is taken away at
// once; its windows redirected through Composite, which cannot be undone, keep the screen from
// showing the shield, and logind is asked to lock the session.
TEST_F(EndToEnd, AShieldTheScreenDoesNotShowHasTheSessionLocked) {
    StandInLogind login;
    ASSERT_FALSE(login.bus.address.empty()) << "dbus-daemon did not start";
    const double open = screenSharpness();
    ASSERT_GT(open, 0);
    startRestLocked(login.bus);
    if (HasFatalFailure()) return;
    testing::Tamperer tamperer(desktop.display().c_str());

    for (std::uint32_t id : shieldWindows()) tamperer.shape(id, {});
    EXPECT_TRUE(testing::waitFor(
        [&] {
            const auto now = shieldWindows();
            return std::none_of(now.begin(), now.end(), [&](std::uint32_t id) { return tamperer.isShaped(id); });
        },
        10))
        << output();
    EXPECT_LT(screenSharpness(), open / 4);
    EXPECT_TRUE(logged("Another program shaped a shield window: put back")) << output();

    for (std::uint32_t id : shieldWindows()) ASSERT_TRUE(tamperer.redirect(id));
    EXPECT_TRUE(test::waitUntil([&] { return login.lockCalls() > 0; }, 30000)) << output();
    EXPECT_TRUE(logged("The screen does not show the shield")) << output();
    EXPECT_FALSE(logged("screens uncovered")) << output();
}

// A program that takes a screen saver's name nobody holds and says the screen is locked, on either
// name: while rest-locked the shield keeps the keyboard and the camera is not paused. A stand-in
// locker that takes the keyboard as well is believed: Corvane pauses, until the locker lets go.
TEST_F(EndToEnd, AMadeUpScreenSaverIsIgnoredAndALockerThatTakesTheKeyboardIsNot) {
    StandInLogind login;
    ASSERT_FALSE(login.bus.address.empty()) << "dbus-daemon did not start";
    OwnWindow own(desktop.display(), 900, 500, 200, 120, 0x3070c0);
    own.focus();
    const double open = screenSharpness();
    startRestLocked(login.bus);
    if (HasFatalFailure()) return;
    testing::Tamperer tamperer(desktop.display().c_str());
    for (const QString& name : {QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver")}) {
        SCOPED_TRACE(name.toStdString());
        test::Child saver = screenSaverSayingActive(name);
        const std::string ignored = "Ignored the screen lock " + name.toStdString() + " reported";
        ASSERT_TRUE(testing::waitFor([&] { return logged(ignored); }, 15)) << output();
        EXPECT_TRUE(testing::waitFor([&] { return !tamperer.keyboardFree(); }, 10));
        desktop.x("xdotool key alt+Tab");
        desktop.x("xdotool type ab");
        EXPECT_EQ(own.keyPresses(), 0);
        EXPECT_LT(screenSharpness(), open / 4);
    }
    EXPECT_FALSE(logged("Paused while the screen is locked")) << output();
    EXPECT_FALSE(logged("screens uncovered")) << output();

    // The stand-in locker: the name, then the keyboard once Corvane lets go of it.
    test::Child saver = screenSaverSayingActive(QStringLiteral("org.gnome.ScreenSaver"));
    ASSERT_TRUE(testing::waitFor([&] { return tamperer.grabKeyboard(); }, 10));
    EXPECT_TRUE(testing::waitFor([&] { return logged("status: Paused while the screen is locked"); }, 15)) << output();
    // It lets go while its screen saver still says the screen is locked: the lock is over.
    tamperer.ungrab();
    EXPECT_TRUE(testing::waitFor([&] { return logged("no screen locker holds the keyboard any more"); }, 15)) << output();
    EXPECT_TRUE(testing::waitFor([&] { return !tamperer.keyboardFree(); }, 10));
    desktop.x("xdotool key alt+Tab");
    desktop.x("xdotool type ab");
    EXPECT_EQ(own.keyPresses(), 0);
    EXPECT_LT(screenSharpness(), open / 4);
}

// Covered, not yet rest-locked: the made-up lock neither uncovers nor pauses.
TEST_F(EndToEnd, AMadeUpScreenSaverLeavesACoveredScreenCovered) {
    composeLeaving();
    const double open = screenSharpness();
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 60)) << output();
    test::Child saver = screenSaverSayingActive(QStringLiteral("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(testing::waitFor([&] { return logged("Ignored the screen lock org.freedesktop.ScreenSaver reported"); }, 15))
        << output();
    EXPECT_FALSE(logged("screens uncovered")) << output();
    EXPECT_FALSE(logged("Paused while the screen is locked")) << output();
    EXPECT_LT(screenSharpness(), open / 4);
}

// The pointer onto the panel at the top centre of the 1280-pixel screen, by a movement of the
// device (a warp alone is no motion the program follows).
void pointAtPanel(const Desktop& desktop) { desktop.x("xdotool mousemove 641 60 mousemove_relative -- -1 0"); }

// Presses `key` at the panel until `done` holds: the panel takes the key only once its view shows
// and the pointer is over it.
bool pressAtPanelUntil(const Desktop& desktop, const std::string& key, const std::function<bool()>& done) {
    for (int i = 0; i < 20; ++i) {
        pointAtPanel(desktop);
        desktop.x("xdotool key " + key);
        if (testing::waitFor(done, 1)) return true;
    }
    return false;
}
bool pressEscapeUntil(const Desktop& desktop, const std::function<bool()>& done) {
    return pressAtPanelUntil(desktop, "Escape", done);
}

TEST_F(EndToEnd, TheFirstSwitchOnCalibratesOffersFaceRecognitionAndThenWatches) {
    compose(false);
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("calibration: countdown"); }, 60)) << output();
    // Switching on goes through watching to calibrating at once: only where it ends is said.
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Calibrating"); }, 10)) << output();
    EXPECT_FALSE(logged("status: Watching")) << output();
    ASSERT_TRUE(testing::waitFor([&] { return logged("calibration: measuring"); }, 30)) << output();
    ASSERT_TRUE(testing::waitFor([&] { return logged("calibration: offering face recognition"); }, 60)) << output();
    // The offer hangs from the top of the screen in a black panel, its face symbol orange.
    const fs::path shot = shots() / "first-switch-on-offer.png";
    EXPECT_TRUE(testing::waitFor(
        [&] {
            desktop.x("import -window root -crop 480x260+400+0 " + shot.string());
            cv::Mat orange;
            cv::inRange(cv::imread(shot.string()), cv::Scalar(0, 120, 230), cv::Scalar(40, 170, 255), orange);
            return cv::countNonZero(orange) > 100;
        },
        10));
    const auto watchingAfterOffer = [&] {
        const std::string text = output();
        return text.find("status: Watching", text.find("calibration: offering")) != std::string::npos;
    };
    // Esc answers the offer "Not Now".
    ASSERT_TRUE(pressEscapeUntil(desktop, watchingAfterOffer)) << output();
    EXPECT_TRUE(logged("calibration: ended")) << output();
    EXPECT_TRUE(program.running());
}

TEST_F(EndToEnd, EscCancelsTheFirstCalibrationAndSwitchesTheShieldOff) {
    compose(false);
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("calibration: countdown"); }, 60)) << output();
    desktop.x("import -window root -crop 480x260+400+0 " + (shots() / "first-switch-on-countdown.png").string());
    ASSERT_TRUE(pressEscapeUntil(desktop, [&] { return logged("shield switched off"); })) << output();
    EXPECT_TRUE(logged("calibration: ended")) << output();
    EXPECT_FALSE(logged("calibration: measuring")) << output();
    EXPECT_TRUE(program.running());
}

// The settings window from the tray menu: the detection mode and the blur changed there are stored and
// still shown when the window is opened again.
TEST_F(EndToEnd, SettingsChangedInTheWindowHold) {
    testing::ReplayScene scene(folder / "frames");
    scene.add(testing::ReplayScene::background(), 8);
    start();
    ASSERT_TRUE(testing::waitFor([&] { return trayHoldsOurIcon(); }, 30)) << output();
    // The icon shows before the rest is built; the first launch's welcome comes with the rest.
    ASSERT_TRUE(testing::waitFor([&] { return !desktop.x("xdotool search --onlyvisible --name '^Welcome to Corvane$'").empty(); }, 30));

    // `keys` walk the menu's enabled items down to Settings….
    const auto openSettings = [&](const std::string& keys) {
        const auto icon = trayIconCentre();
        ASSERT_TRUE(icon) << desktop.x("xwininfo -root -tree");
        desktop.x("xdotool mousemove " + std::to_string(icon->first) + " " + std::to_string(icon->second) + " click 1");
        ASSERT_TRUE(testing::waitFor([&] { return !settingsWindow().empty() || menuIsOpen(); }, 10));
        desktop.x("xdotool key " + keys + " Return");
        ASSERT_TRUE(testing::waitFor([&] { return !settingsWindow().empty(); }, 10)) << output();
    };
    openSettings("Down Down Down");  // Switch Corvane On, Calibrate…, Settings…
    const std::string window = settingsWindow();
    const auto placeOf = [&](const std::string& id) {
        const std::string geometry = desktop.x("xdotool getwindowgeometry " + id);
        return geometry.substr(std::min(geometry.find("Position"), geometry.size()));
    };
    const std::string place = placeOf(window);
    desktop.x("import -window " + window + " " + (folder / "settings-opened.png").string());
    // Strong, then Bluetooth (which hides the Camera section below it), where the first page shows them.
    desktop.x("xdotool mousemove --window " + window + " 436 600 click 1");
    desktop.x("xdotool mousemove --window " + window + " 377 192 click 1");
    const auto stored = [&] {
        const Preferences p = storedPreferences();
        return p.detectionMode == Preferences::DetectionMode::bluetooth &&
               p.blurStrength == Preferences::BlurStrength::strong;
    };
    EXPECT_TRUE(testing::waitFor(stored, 10)) << desktop.x("cat " + (folder / "config/Corvane/Corvane.conf").string());
    desktop.x("import -window " + window + " " + (folder / "settings-changed.png").string());

    desktop.x("xdotool windowactivate --sync " + window + " key alt+F4");
    ASSERT_TRUE(testing::waitFor([&] { return settingsWindow().empty(); }, 10));
    openSettings("Down Down");  // Calibrate… is off with Bluetooth only
    // Back where it was.
    EXPECT_EQ(placeOf(settingsWindow()), place);
    desktop.x("import -window " + settingsWindow() + " " + (folder / "settings-reopened.png").string());
    EXPECT_TRUE(stored());
    EXPECT_TRUE(program.running());
    for (const char* name : {"settings-opened.png", "settings-changed.png", "settings-reopened.png"})
        fs::copy_file(folder / name, shots() / name, fs::copy_options::overwrite_existing);
}

// A machine too busy to analyse every picture is not a dead camera. Corvane on one processor beside
// four busy programs, at a lower priority once it watches, analyses a picture now and then; it must
// not say the camera stopped until the replay has truly played its last picture.
TEST_F(EndToEnd, ACorvaneStarvedOfProcessorTimeStillSeesItsCameraWorking) {
    testing::ReplayScene scene(folder / "frames");
    scene.add(owner, 240);  // 30 s, then nothing
    const auto calibration = testing::ReplayScene::calibrationFor(owner);
    ASSERT_TRUE(calibration);
    testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    const std::vector<std::string> onThatCpu = {"taskset", "-c", std::to_string(cpu)};

    start({}, false, onThatCpu);
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 120)) << output();
    std::vector<testing::Child> busy;
    for (int i = 0; i < 4; ++i) {
        auto argv = onThatCpu;
        argv.insert(argv.end(), {"sh", "-c", "while :; do :; done"});
        busy.emplace_back(argv, std::map<std::string, std::string>{});
    }
    // Every thread of it: a priority is a thread's own.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program.pid()) + "/task")) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string())), 5);
    }

    const std::string stopped = "status: Camera unavailable: The camera has stopped sending pictures.";
    const bool said = testing::waitFor([&] { return logged(stopped); }, 300);
    for (auto& child : busy) child.stop();
    ASSERT_TRUE(said) << output();
    const std::string text = output();
    const auto end = text.find("Replay of " + (folder / "frames").string() + " reached its end");
    ASSERT_NE(end, std::string::npos) << "the camera was said to stop while the replay still played\n" << text;
    EXPECT_LT(end, text.find(stopped)) << text;
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(EndToEnd, SetUpOnTheOfferShowsTheEnrolmentWithTheLivePictureInThePanel) {
    compose(false);
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("calibration: offering"); }, 60)) << output();
    // Return is the offer's "Set Up".
    const auto enrolling = [&] { return logged("face enrolment: started"); };
    ASSERT_TRUE(pressAtPanelUntil(desktop, "Return", enrolling)) << output();
    // The replayed owner inside the ring: a picture, not the panel's plain black.
    const fs::path shot = shots() / "panel-enrolment.png";
    EXPECT_TRUE(testing::waitFor(
        [&] {
            desktop.x("import -window root -crop 480x620+400+0 " + shot.string());
            const cv::Mat image = cv::imread(shot.string());
            if (image.empty()) return false;
            cv::Scalar mean, deviation;
            cv::meanStdDev(image(cv::Rect(180, 160, 120, 120)), mean, deviation);
            return mean[2] > 40 && deviation[2] > 10;
        },
        20))
        << shot;
    // Esc cancels it; detection goes on.
    const auto watchingAfterEnrolment = [&] {
        const std::string text = output();
        return text.find("face enrolment: ended") != std::string::npos;
    };
    ASSERT_TRUE(pressEscapeUntil(desktop, watchingAfterEnrolment)) << output();
    EXPECT_TRUE(program.running());
}

// The offer waits for an answer; Return typed meanwhile in another program is that program's.
TEST_F(EndToEnd, ReturnTypedInAnotherProgramWhileTheOfferShowsStaysThere) {
    compose(false);
    OwnWindow editor(desktop.display(), 80, 420, 400, 240, 0x404040);
    ASSERT_TRUE(editor.mapped());
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("calibration: offering"); }, 60)) << output();
    desktop.x("xdotool mousemove 281 541 mousemove_relative -- -1 0");
    editor.focus();
    for (int i = 1; i <= 3; ++i) {
        desktop.x("xdotool key Return");
        EXPECT_TRUE(testing::waitFor([&] { return editor.keyPresses() == i; }, 5)) << "Return " << i;
    }
    EXPECT_FALSE(logged("face enrolment: started")) << output();
    EXPECT_FALSE(logged("calibration: ended")) << output();
    // At the panel, Return is the offer's "Set Up".
    ASSERT_TRUE(pressAtPanelUntil(desktop, "Return", [&] { return logged("calibration: ended"); })) << output();
}

// A laptop's high-density screen: Xft.dpi 144, a device pixel ratio of 1.5.
TEST_F(EndToEnd, OnAScaledScreenTheBlurLiesInPlaceAndThePanelIsCentredAndTakesItsClick) {
    picture.stop();
    {
        const fs::path resources = folder / "resources";
        std::ofstream(resources) << "Xft.dpi: 144\n";
        desktop.x("xrdb -merge " + resources.string());
        ASSERT_NE(desktop.x("xrdb -query").find("144"), std::string::npos);
    }
    desktop.x("xsetroot -solid '#202020'");
    const cv::Rect bright(400, 260, 320, 200);
    OwnWindow window(desktop.display(), bright.x, bright.y, bright.width, bright.height, 0xffffff);
    ASSERT_TRUE(window.mapped());

    composeLeaving();
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 60)) << output();

    const fs::path shot = shots() / "scaled-1.5-covered.png";
    cv::Mat image;
    // Blurred in: the window's sharp edge is gone, and the panel shows its button.
    ASSERT_TRUE(testing::waitFor(
        [&] {
            desktop.x("import -window root " + shot.string());
            image = cv::imread(shot.string());
            if (image.empty()) return false;
            const cv::Vec3b inside = image.at<cv::Vec3b>(bright.y + 4, bright.x + bright.width / 2);
            return inside[1] < 235;
        },
        20))
        << shot;
    // Until the blur has come in fully: two pictures in a row the same.
    ASSERT_TRUE(testing::waitFor(
        [&] {
            const cv::Mat before = image;
            desktop.x("import -window root " + shot.string());
            image = cv::imread(shot.string());
            return !image.empty() && before.size() == image.size() && cv::norm(before, image, cv::NORM_INF) == 0;
        },
        20));
    ASSERT_EQ(image.cols, 1280);
    std::printf("screenshot: %s\n", shot.c_str());

    const cv::Rect seen = brightArea(image(cv::Rect(0, 160, 1280, 560)), (0x20 + 0xff) / 2) + cv::Point(0, 160);
    const cv::Point seenCentre(seen.x + seen.width / 2, seen.y + seen.height / 2);
    EXPECT_NEAR(seenCentre.x, bright.x + bright.width / 2, 12) << seen;
    EXPECT_NEAR(seenCentre.y, bright.y + bright.height / 2, 16) << seen;
    EXPECT_NEAR(seen.width, bright.width, bright.width / 4) << seen;
    EXPECT_NEAR(seen.height, bright.height, bright.height / 4) << seen;

    // The panel: black, centred at the top; "Show Screen" is its light capsule at the right end.
    cv::Mat top = image(cv::Rect(0, 0, 1280, 150)), grey, black;
    cv::cvtColor(top, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, black, 8, 255, cv::THRESH_BINARY_INV);
    const cv::Rect shape = cv::boundingRect(black);
    EXPECT_NEAR(shape.x + shape.width / 2.0, 640, 3) << shape;
    EXPECT_GE(shape.width, 360 * 1.5 - 4) << shape;
    // The capsule's grey, looked for in the right half away from the outline's soft edge.
    const cv::Rect right(shape.x + shape.width / 2, shape.y + 10, shape.width / 2 - 20, shape.height - 20);
    cv::Mat capsule;
    cv::inRange(grey(right), 28, 48, capsule);
    const cv::Rect button = cv::boundingRect(capsule) + right.tl();
    ASSERT_GT(button.width, 60) << button;
    EXPECT_LE(button.x + button.width, shape.x + shape.width) << "the button is inside the panel";
    const cv::Point press(button.x + button.width / 2, button.y + button.height / 2);
    desktop.x("xdotool mousemove " + std::to_string(press.x + 1) + " " + std::to_string(press.y) +
              " mousemove_relative -- -1 0");
    desktop.x("xdotool click 1");
    EXPECT_TRUE(testing::waitFor([&] { return logged("screens uncovered"); }, 10)) << output();
    EXPECT_TRUE(program.running());
}

TEST_F(EndToEnd, FirstLaunchWelcomesAndSkippingIsRemembered) {
    testing::ReplayScene scene(folder / "frames");
    scene.add(owner, kFaceFrames);
    start();
    std::string window;
    ASSERT_TRUE(testing::waitFor(
        [&] {
            window = desktop.x("xdotool search --name '^Welcome to Corvane$'");
            return !window.empty();
        },
        60))
        << output();
    window = window.substr(0, window.find('\n'));
    // The first page, as it shows on the desktop.
    const std::string shot = (folder / "welcome.png").string();
    ASSERT_TRUE(testing::waitFor(
        [&] {
            desktop.x("import -window " + window + " " + shot);
            const cv::Mat image = cv::imread(shot);
            return !image.empty() && image.cols >= 540 && cv::mean(image)[0] > 100;
        },
        30));
    const fs::path kept = fs::temp_directory_path() / "corvane-e2e-welcome.png";
    fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
    std::printf("screenshot: %s\n", kept.c_str());

    // "Skip", at the bottom left.
    desktop.x("xdotool mousemove --window " + window + " 70 576 click 1");
    const auto remembered = [&] {
        std::ifstream in(folder / "config" / "Corvane" / "Corvane.conf");
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("hasSeenWelcome=true") != std::string::npos;
    };
    ASSERT_TRUE(testing::waitFor(remembered, 30)) << output();
    EXPECT_TRUE(desktop.x("xdotool search --onlyvisible --name '^Welcome to Corvane$'").empty());
    EXPECT_TRUE(logged("shield switched") == false) << "the shield stays off";
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Share of the picture's pixels within `tolerance` of a colour given as BGR.
double share(const cv::Mat& image, cv::Vec3b colour, int tolerance = 40) {
    long hits = 0;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            if (std::abs(p[0] - colour[0]) < tolerance && std::abs(p[1] - colour[1]) < tolerance &&
                std::abs(p[2] - colour[2]) < tolerance)
                ++hits;
        }
    return double(hits) / (double(image.rows) * image.cols);
}

TEST_F(EndToEnd, AltSettingsOpensTheDebugWindowThatSeesBothFacesAndRecordsThem) {
    // The owner where they calibrated, and a second person beside them.
    const auto calibration = testing::ReplayScene::calibrationFor(owner);
    ASSERT_TRUE(calibration);
    cv::Mat second = cv::imread(CORVANE_TEST_DATA "/johns/John_Savage/000264_01099001.jpg");
    ASSERT_FALSE(second.empty());
    cv::resize(second, second, {150, 150}, 0, 0, cv::INTER_CUBIC);
    cv::Mat both = owner.clone();
    second.copyTo(both(cv::Rect(25, 165, 150, 150)));
    testing::ReplayScene scene(folder / "frames");
    scene.add(both, kFaceFrames);
    testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
    Preferences preferences;
    preferences.onlookersEnabled = false;  // the second face leaves the screens open to look at
    testing::ReplayScene::storeSettingsAndWelcomed(folder / "config", preferences);
    start();
    ASSERT_TRUE(testing::waitFor([&] { return trayHoldsOurIcon(); }, 30)) << output();
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();

    // The tray icon's middle: our one small window, from its absolute place in the window tree.
    int width = 0, height = 0, x = 0, y = 0;
    std::istringstream tree(desktop.x("xwininfo -root -tree"));
    for (std::string line; std::getline(tree, line);) {
        const auto name = line.find("(\"corvane\" \"Corvane\")");
        if (name == std::string::npos) continue;
        int w = 0, h = 0, ax = 0, ay = 0;
        if (std::sscanf(line.c_str() + name + 21, " %dx%d%*[+-]%*d%*[+-]%*d +%d+%d", &w, &h, &ax, &ay) == 4 &&
            w >= 16 && w <= 64 && h >= 16 && h <= 64) {
            width = w, height = h, x = ax, y = ay;
        }
    }
    ASSERT_GT(width, 0) << desktop.x("xwininfo -root -tree");
    desktop.x("xdotool mousemove " + std::to_string(x + width / 2) + " " + std::to_string(y + height / 2) +
              " click 1");
    // From the bottom: Quit, Check for Updates…, Settings…; chosen with Alt held.
    desktop.x("xdotool sleep 1 key Up Up Up keydown alt key Return keyup alt");
    std::string window;
    ASSERT_TRUE(testing::waitFor(
        [&] {
            window = desktop.x("xdotool search --onlyvisible --name '^Corvane Debug$'");
            return !window.empty();
        },
        30))
        << output();
    window = window.substr(0, window.find('\n'));
    EXPECT_TRUE(desktop.x("xdotool search --onlyvisible --name '^Corvane$'").empty()) << "not the settings window";

    // Both faces boxed: a green box and an orange one on the mirrored picture.
    const std::string shot = (folder / "debug.png").string();
    cv::Mat image;
    ASSERT_TRUE(testing::waitFor(
        [&] {
            desktop.x("import -window " + window + " " + shot);
            image = cv::imread(shot);
            return !image.empty() && share(image, {0x59, 0xC7, 0x34}) > 0.0005 &&
                   share(image, {0x00, 0x95, 0xFF}) > 0.0005;
        },
        30))
        << "boxes not seen; " << shot;
    EXPECT_GE(image.cols, 1240);
    EXPECT_GE(image.rows, 600);
    const fs::path kept = fs::temp_directory_path() / "corvane-e2e-debug.png";
    fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
    std::printf("screenshot: %s\n", kept.c_str());

    // Label and Record by keyboard: the window opens with the label field focused, Record is next.
    desktop.x("xdotool windowactivate --sync " + window + " type 'two faces'");
    desktop.x("xdotool key Tab space");
    const fs::path recordings = folder / "data";
    std::vector<fs::path> files;
    const auto saved = [&] {
        files.clear();
        if (!fs::exists(recordings)) return false;
        for (const auto& entry : fs::recursive_directory_iterator(recordings))
            if (entry.path().filename().string().starts_with("snapshots-")) files.push_back(entry.path());
        return !files.empty();
    };
    ASSERT_TRUE(testing::waitFor(saved, 60)) << output();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("-two-faces.json")) << files[0];
    std::ifstream in(files[0]);
    std::stringstream text;
    text << in.rdbuf();
    const auto recording = nlohmann::json::parse(text.str());
    ASSERT_GT(recording["snapshots"].size(), 30u);
    EXPECT_EQ(recording["snapshots"][0]["faces"].size(), 2u);
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A failed check leaves its window open, which refuses to close by itself; neither the menu's Quit
// nor a logout's SIGTERM may wait for it.
TEST_F(EndToEnd, QuitEndsTheProgramWithTheUpdateWindowOpen) {
    testing::ReplayScene scene(folder / "frames");
    scene.add(testing::ReplayScene::background(), 8);
    testing::ReplayScene::storeSettingsAndWelcomed(folder / "config", Preferences{});
    for (const std::string way : {"Quit Corvane", "SIGTERM"}) {
        SCOPED_TRACE(way);
        start();
        ASSERT_TRUE(testing::waitFor([&] { return trayHoldsOurIcon(); }, 30)) << output();
        const auto chooseFromTheBottom = [&](const std::string& ups) {
            const auto icon = trayIconCentre();
            ASSERT_TRUE(icon) << desktop.x("xwininfo -root -tree");
            desktop.x("xdotool mousemove " + std::to_string(icon->first) + " " + std::to_string(icon->second) +
                      " click 1");
            ASSERT_TRUE(testing::waitFor([&] { return menuIsOpen(); }, 10)) << output();
            desktop.x("xdotool key " + ups + " Return");
        };
        // A test build has no key to check updates with: the check fails at once.
        chooseFromTheBottom("Up Up");  // Check for Updates…
        ASSERT_TRUE(testing::waitFor(
            [&] { return !desktop.x("xdotool search --onlyvisible --name '^Software Update$'").empty(); }, 30))
            << output();

        if (way == "SIGTERM") {
            kill(program.pid(), SIGTERM);
        } else {
            chooseFromTheBottom("Up");
        }
        const auto status = program.wait(30);
        ASSERT_TRUE(status) << "still running with the update window open\n" << output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << output();
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// This build's program in a release folder of its own, trusting the test's feed, which offers
// release 99.0.0 with `program` as its bin/corvane. The settings point at the feed.
struct OfferedUpdate {
    fs::path root;
    std::unique_ptr<testing::Child> server;
};

// This build's program in the release folder `root`, with the modules it runs, as a release
// archive unpacks it.
void installThisBuild(const fs::path& root) {
    const fs::path modules = root / CORVANE_MODULE_DIR;
    fs::create_directories(root / "bin");
    fs::create_directories(modules);
    fs::copy_file(CORVANE_TEST_UPDATES_PROGRAM, root / "bin/corvane");
    fs::copy_file(CORVANE_REPLAY_MODULE, modules / fs::path(CORVANE_REPLAY_MODULE).filename());
    fs::copy_file(CORVANE_WATCHDOG, modules / "corvane-watchdog");
    fs::copy_file(CORVANE_RELAUNCH_WATCHER, modules / fs::path(CORVANE_RELAUNCH_WATCHER).filename());
    {
        std::ofstream list(root / ".corvane-release");
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file()) list << fs::relative(entry.path(), root).string() << "\n";
        list << ".corvane-release\n";
    }
}

OfferedUpdate offerUpdate(const fs::path& folder, const std::string& program) {
    OfferedUpdate offered{folder / "apps/corvane", nullptr};
    installThisBuild(offered.root);

    const fs::path release = folder / "release/corvane-99.0.0";
    fs::create_directories(release / "bin");
    std::ofstream(release / "bin/corvane") << program;
    fs::permissions(release / "bin/corvane", fs::perms::owner_all);
    std::ofstream(release / ".corvane-release") << "bin/corvane\n.corvane-release\n";
    const fs::path www = folder / "www";
    fs::create_directories(www);
    testing::commandOutput("tar -czf '" + (www / "release.tar.gz").string() + "' -C '" + (folder / "release").string() +
                           "' corvane-99.0.0");
    std::ifstream archiveFile(www / "release.tar.gz", std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(archiveFile)), std::istreambuf_iterator<char>());
    offered.server = std::make_unique<testing::Child>(
        std::vector<std::string>{"python3", "-u", CORVANE_FEED_SERVER, www.string()},
        std::map<std::string, std::string>{}, (folder / "server.log").string());
    int port = 0;
    testing::waitFor(
        [&] {
            std::ifstream in(folder / "server.log");
            std::string word;
            return in >> word >> port && port > 0;
        },
        30);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    if (sodium_init() < 0) return offered;
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(0x40 + i);
    std::array<std::uint8_t, 32> publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
    crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
    std::ofstream(www / "feed.json") << signFeed({.version = "99.0.0",
                                                  .build = "99",
                                                  .url = base + "release.tar.gz",
                                                  .size = archive.size(),
                                                  .sha256 = sha256Hex(archive)},
                                                 secretKey);
    QSettingsStore store(testing::ReplayScene::settingsFile(folder / "config"));
    store.setString(storedKey::feedURL, base + "feed.json");
    return offered;
}

// An update whose new program says its version, closes its output and goes on running. While the
// install waits for it, the shield goes on: the owner leaving is covered within the usual delay.
TEST_F(EndToEnd, AnOwnerLeavingWhileAnInstallsCheckHangsIsCovered) {
    const fs::path checking = folder / "checking";
    // The owner sits in front of the camera until the test makes them leave: the replay reads each
    // frame's file when it takes it.
    testing::ReplayScene scene(folder / "frames");
    scene.add(owner, 16);
    const auto calibration = testing::ReplayScene::calibrationFor(owner);
    ASSERT_TRUE(calibration);
    testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
    const auto offered = offerUpdate(folder, "#!/bin/sh\nif [ \"$1\" = --version ]; then\n  echo 'Corvane 99.0.0 (99)'\n"
                                             "  exec >&-\n  touch '" + checking.string() + "'\n  exec sleep 600\nfi\n");
    const fs::path& root = offered.root;
    programPath = (root / "bin/corvane").string();
    const double open = screenSharpness();
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();

    // The quiet look at start offers the release; Install.
    ASSERT_NO_FATAL_FAILURE(pressInstall());
    ASSERT_TRUE(testing::waitFor([&] { return fs::exists(checking); }, 60)) << "the new program was not tried\n"
                                                                            << output();

    // The owner leaves while the install waits for the hanging program.
    const cv::Mat empty = testing::ReplayScene::background();
    for (const auto& entry : fs::directory_iterator(folder / "frames")) {
        const fs::path next = folder / "next.png";
        cv::imwrite(next.string(), empty);
        fs::rename(next, entry.path());
    }
    ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 10)) << output();
    EXPECT_TRUE(testing::waitFor([&] { return screenSharpness() < open / 4; }, 10)) << screenSharpness() << " vs " << open;

    // The check ends at its limit; nothing was installed and the program goes on.
    ASSERT_TRUE(testing::waitFor([&] { return logged("does not start"); }, 30)) << output();
    EXPECT_LT(output().find("screens covered (reason absent)"), output().find("does not start"))
        << "covered only once the check was over\n"
        << output();
    EXPECT_TRUE(program.running());
    EXPECT_FALSE(fs::exists(trialReleaseOf(root)));
    std::ifstream installed(root / "bin/corvane", std::ios::binary);
    std::string head(4, '\0');
    installed.read(head.data(), 4);
    EXPECT_EQ(head, "\x7f" "ELF") << "replaced";
}


// A release that passes its check but crashes once relaunched: within the same start the earlier
// release is put back and runs again in the same process, and says once why.
TEST_F(EndToEnd, AReleaseThatCrashesOnceRelaunchedIsSwitchedBackWithinOneStart) {
    testing::ReplayScene scene(folder / "frames");
    scene.add(testing::ReplayScene::background(), 8);
    testing::ReplayScene::storeSettingsAndWelcomed(folder / "config", Preferences{});
    const auto offered = offerUpdate(folder, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Corvane 99.0.0 (99)'; "
                                             "exit 0; fi\nkill -SEGV $$\n");
    const fs::path& root = offered.root;
    programPath = (root / "bin/corvane").string();
    start();
    ASSERT_TRUE(testing::waitFor([&] { return trayHoldsOurIcon(); }, 60)) << output();
    ASSERT_NO_FATAL_FAILURE(pressInstall());

    const std::string why = "Corvane 99.0.0 stopped before it had started (it was stopped by signal 11, "
                            "Segmentation fault)";
    ASSERT_TRUE(testing::waitFor([&] { return logged("com.tamsivorell.Corvane.Updates: " + why); }, 90)) << output();
    EXPECT_TRUE(program.running()) << output();
    EXPECT_TRUE(testing::waitFor(
        [&] { return !desktop.x("xdotool search --onlyvisible --name '^Software Update$'").empty(); }, 30))
        << "the reason is not shown\n"
        << output();
    EXPECT_TRUE(testing::waitFor([&] { return trayHoldsOurIcon(); }, 30)) << output();
    std::ifstream installed(root / "bin/corvane", std::ios::binary);
    std::string head(4, '\0');
    installed.read(head.data(), 4);
    EXPECT_EQ(head, "\x7f" "ELF") << "the earlier release is not back";
    EXPECT_FALSE(fs::exists(trialReleaseOf(root)));
    EXPECT_EQ(takeUndoneUpdate(root), std::nullopt) << "not yet said";
    const std::string out = output();
    const auto first = out.find("com.tamsivorell.Corvane.Updates: " + why);
    EXPECT_EQ(out.find("com.tamsivorell.Corvane.Updates: " + why, first + 1), std::string::npos) << "said twice";
}

// Every frame the replay plays from now on shows `picture`: the replay reads each frame's file
// when it takes it.
void replayFromNowOn(const fs::path& frames, const cv::Mat& picture) {
    for (const auto& entry : fs::directory_iterator(frames)) {
        const fs::path next = frames.parent_path() / "next.png";
        cv::imwrite(next.string(), picture);
        fs::rename(next, entry.path());
    }
}

// A release on trial that passes its check but, relaunched while the shield watches, never says it
// is up: it sleeps, or it stops itself; relaunched after its install, or at a login's start that
// finds it still on trial. The owner leaves 5 s after the relaunch: the covered window is unreadable
// 3 s later at most, and stays so through the rollback at the start limit until the earlier
// release, back within the same start, covers by itself, the watch's cover gone; nothing locks the
// session.
TEST_F(EndToEnd, AReleaseThatHangsOnceRelaunchedKeepsTheOwnerCoveredAndIsSwitchedBack) {
    struct Case {
        const char* name;
        const char* hang;
        bool atLogin;
    };
    const std::vector<Case> cases = {{"it sleeps, after its install", "exec sleep 600", false},
                                     {"it stops itself, after its install", "kill -STOP $$", false},
                                     {"it sleeps, at a login's start", "exec sleep 600", true}};
    const auto calibration = testing::ReplayScene::calibrationFor(owner);
    ASSERT_TRUE(calibration);
    const double open = screenSharpness();
    ASSERT_GT(open, 0);
    const fs::path tried = folder / "tried";
    const auto watchCovers = [&] { return !desktop.x("xdotool search --name '^Corvane Cover$'").empty(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hang = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Corvane 99.0.0 (99)'; exit 0; fi\n"
                                 "touch '" + tried.string() + "'\n" + c.hang + "\n";
        // Ending a run that covers has its watchdog lock the session: each case has a logind of its own.
        StandInLogind login;
        ASSERT_FALSE(login.bus.address.empty()) << "dbus-daemon did not start";
        for (const char* left : {"frames", "config", "apps", "release", "www", "server.log", "unpacked", "tried"})
            fs::remove_all(folder / left);
        testing::ReplayScene scene(folder / "frames");
        scene.add(owner, 16);
        testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
        std::optional<OfferedUpdate> offered;
        fs::path root = folder / "apps/corvane";
        if (c.atLogin) {
            installThisBuild(root);
            const fs::path unpacked = folder / "unpacked";
            fs::create_directories(unpacked / "bin");
            std::ofstream(unpacked / "bin/corvane") << hang;
            fs::permissions(unpacked / "bin/corvane", fs::perms::owner_all);
            std::ofstream(unpacked / ".corvane-release") << "bin/corvane\n.corvane-release\n";
            ASSERT_EQ(putOnTrial(unpacked, root, "99.0.0"), std::nullopt);
        } else {
            offered = offerUpdate(folder, hang);
            root = offered->root;
        }
        programPath = (root / "bin/corvane").string();
        // The limit leaves the first looks well before the earlier release is back.
        start({{"CORVANE_UPDATE_START_LIMIT_MS", "10000"},
               {"DBUS_SYSTEM_BUS_ADDRESS", login.bus.address},
               {"XDG_SESSION_ID", "c1"}});
        if (!c.atLogin) {
            ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();
            ASSERT_NO_FATAL_FAILURE(pressInstall());
        }
        ASSERT_TRUE(testing::waitFor([&] { return fs::exists(tried); }, 90)) << "not relaunched\n" << output();
        const auto relaunched = std::chrono::steady_clock::now();

        // The moments are the scene's: the owner leaves 5 s after the relaunch, and what the
        // screen shows from 3 s later on is the measure.
        std::this_thread::sleep_until(relaunched + std::chrono::seconds(5));
        replayFromNowOn(folder / "frames", testing::ReplayScene::background());
        const auto left = std::chrono::steady_clock::now();
        const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count(); };
        std::this_thread::sleep_until(left + std::chrono::seconds(3));
        const std::string why = "Corvane 99.0.0 did not start within 10 seconds, so Corvane ";
        const auto coversByItself = [&] {
            const std::string out = output();
            const auto back = out.find(why);
            return back != std::string::npos && out.find("screens covered (reason absent)", back) != std::string::npos &&
                   !watchCovers();
        };
        // A look every half second, until two looks after the earlier release covers by itself.
        const auto deadline = left + std::chrono::seconds(60);
        for (int looksByItself = 0; looksByItself < 2;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the earlier release does not cover\n" << output();
            const bool byItself = coversByItself();
            ASSERT_LT(screenSharpness(), open / 4) << "readable " << since() << " s after leaving\n" << output();
            if (byItself) ++looksByItself;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_FALSE(fs::exists(trialReleaseOf(root)));
        EXPECT_TRUE(program.running()) << output();
        EXPECT_EQ(login.lockCalls(), 0) << "the session was locked\n" << output();
        program.stop();
    }
}

// Whether process `pid` has ended: gone, or only its exit status is left.
bool hasEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// The watch of a release on trial is cut short before the release is up: the session ends it (a
// SIGTERM to the watcher's group, a SIGHUP), or the watcher is killed outright. Nothing of the
// release stays running and the install stays the earlier release. The next start of the install,
// as a login makes it, tries the release again under watch: one that hangs is ended at the start
// limit, the earlier release runs again and the owner is told.
TEST_F(EndToEnd, AWatchCutShortLeavesTheReleaseOnTrialForTheNextStartToTryUnderWatch) {
    struct Case {
        const char* name;
        std::function<void(pid_t watcher)> cut;
    };
    const std::vector<Case> cases = {
        {"SIGTERM to the group", [](pid_t watcher) { kill(-watcher, SIGTERM); }},
        {"SIGHUP", [](pid_t watcher) { kill(watcher, SIGHUP); }},
        {"SIGKILL to the watcher", [](pid_t watcher) { kill(watcher, SIGKILL); }},
    };
    testing::ReplayScene scene(folder / "frames");
    scene.add(testing::ReplayScene::background(), 8);
    testing::ReplayScene::storeSettingsAndWelcomed(folder / "config", Preferences{});
    const fs::path root = folder / "apps/corvane", started = folder / "started.pid";
    const auto isTheEarlierRelease = [&] {
        std::ifstream installed(root / "bin/corvane", std::ios::binary);
        std::string head(4, '\0');
        installed.read(head.data(), 4);
        return head == "\x7f" "ELF";
    };
    const auto startedRelease = [&] {
        pid_t pid = 0;
        testing::waitFor([&] { return fs::exists(started); }, 30);
        std::ifstream(started) >> pid;
        fs::remove(started);
        return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder / "apps");
        installThisBuild(root);
        const fs::path unpacked = folder / "unpacked";
        fs::create_directories(unpacked / "bin");
        std::ofstream(unpacked / "bin/corvane") << "#!/bin/sh\necho $$ > '" << started.string() << ".part'\nmv '"
                                                << started.string() << ".part' '" << started.string()
                                                << "'\nexec sleep 600\n";
        fs::permissions(unpacked / "bin/corvane", fs::perms::owner_all);
        std::ofstream(unpacked / ".corvane-release") << "bin/corvane\n.corvane-release\n";
        ASSERT_EQ(putOnTrial(unpacked, root, "99.0.0"), std::nullopt);
        const fs::path trial = trialReleaseOf(root) / "bin/corvane";

        // The watch, as the relaunch starts it: the earlier release's watcher, in a group of its own.
        testing::Child watch({"setsid", (root / CORVANE_MODULE_DIR / "corvane-relaunch").string(), trial.string(),
                              "99.0.0", "--camera", "replay-loop:" + (folder / "frames").string()},
                             {}, (folder / "watch.log").string());
        const auto hung = startedRelease();
        ASSERT_TRUE(hung) << "the release on trial did not start";
        c.cut(watch.pid());
        ASSERT_TRUE(watch.wait(30)) << "the watch did not end";
        EXPECT_TRUE(testing::waitFor([&] { return hasEnded(*hung); }, 30)) << "the release on trial still runs";
        EXPECT_TRUE(isTheEarlierRelease()) << "switched in unproven";
        ASSERT_EQ(pendingTrial(root), (TrialRelease{"99.0.0", trial})) << "not kept on trial";

        // The next start, as a login makes it: the install's program.
        programPath = (root / "bin/corvane").string();
        start({{"CORVANE_UPDATE_START_LIMIT_MS", "3000"}});
        const auto tried = startedRelease();
        ASSERT_TRUE(tried) << "not tried again\n" << output();
        const std::string why = "com.tamsivorell.Corvane.Updates: Corvane 99.0.0 did not start within 3 seconds, so "
                                "Corvane ";
        ASSERT_TRUE(testing::waitFor([&] { return logged(why); }, 60)) << output();
        EXPECT_TRUE(hasEnded(*tried));
        EXPECT_TRUE(testing::waitFor(
            [&] { return !desktop.x("xdotool search --onlyvisible --name '^Software Update$'").empty(); }, 30))
            << "the reason is not shown\n"
            << output();
        EXPECT_TRUE(testing::waitFor([&] { return trayHoldsOurIcon(); }, 30)) << output();
        EXPECT_TRUE(program.running());
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe"), root / "bin/corvane");
        EXPECT_TRUE(isTheEarlierRelease());
        EXPECT_FALSE(fs::exists(trialReleaseOf(root)));
        program.stop();
    }
}

// A good update installed while the owner is away: the relaunch waits while the screens are
// covered, the covered window is never readable, and the new release starts once the owner is
// back. What then waits for it is small and has reaped its children.
TEST_F(EndToEnd, AGoodUpdateWhileTheOwnerIsAwayRelaunchesOnlyOnceTheyAreBack) {
    testing::ReplayScene scene(folder / "frames");
    scene.add(owner, 16);
    const auto calibration = testing::ReplayScene::calibrationFor(owner);
    ASSERT_TRUE(calibration);
    testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
    // Its check takes a while, so the install ends after the owner has gone; then it is this build.
    const auto offered = offerUpdate(folder, "#!/bin/sh\nif [ \"$1\" = --version ]; then sleep 6; echo 'Corvane 99.0.0 "
                                             "(99)'; exit 0; fi\nexec '" CORVANE_PROGRAM "' \"$@\"\n");
    const fs::path& root = offered.root;
    programPath = (root / "bin/corvane").string();
    const double open = screenSharpness();
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();
    ASSERT_NO_FATAL_FAILURE(pressInstall());
    replayFromNowOn(folder / "frames", testing::ReplayScene::background());
    ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 20)) << output();

    // Away: a look every half second until well after the install has ended.
    const std::string held = "the relaunch waits until the screens are uncovered and unlocked";
    std::optional<std::chrono::steady_clock::time_point> heldSince;
    int looks = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!heldSince || std::chrono::steady_clock::now() < *heldSince + std::chrono::seconds(10)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the install did not end\n" << output();
        if (!heldSince && logged(held)) heldSince = std::chrono::steady_clock::now();
        const double sharpness = screenSharpness();
        ASSERT_LT(sharpness, open / 4) << "readable at look " << looks << "\n" << output();
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(fs::exists(trialReleaseOf(root))) << "relaunched while away";
    EXPECT_TRUE(program.running());

    // Back: uncovered, then the new release starts, is switched in once up, and the earlier one goes.
    replayFromNowOn(folder / "frames", owner);
    // The earlier release leaves the trial's name first, then is removed.
    ASSERT_TRUE(testing::waitFor([&] { return !fs::exists(trialReleaseOf(root)); }, 90)) << output();
    EXPECT_TRUE(testing::waitFor([&] { return !fs::exists(previousReleaseOf(root)); }, 30)) << "the earlier release stays";
    std::ifstream installed(root / "bin/corvane");
    std::string head(9, '\0');
    installed.read(head.data(), 9);
    EXPECT_EQ(head, "#!/bin/sh") << "the new release is not the install";
    EXPECT_TRUE(logged("screens uncovered (you are back)")) << output();
    const pid_t waiting = program.pid();
    // Its program's file went with the replaced release.
    EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(waiting) + "/exe").filename().string().starts_with(
        "corvane-relaunch"));
    EXPECT_TRUE(testing::waitFor([&] { return testing::defunctChildren(waiting).empty(); }, 30))
        << "defunct children of the waiting process";
    const long resident = testing::residentKilobytes(waiting);
    std::printf("resident memory of the process waiting for the new release: %ld kB\n", resident);
    EXPECT_GT(resident, 0);
    EXPECT_LE(resident, 20 * 1024);
    EXPECT_TRUE(testing::waitFor([&] { return output().rfind("status: Watching") > output().find(held); }, 60))
        << output();
}

// The owner leaves just as an installed update relaunches: the new release starts covered, so the
// covered window is unreadable 1.5 s after the room went empty, and stays so. That release, up and
// covering, then crashes: its watchdog has the session locked within two seconds.
TEST_F(EndToEnd, AnOwnerLeavingAtTheRelaunchIsCoveredAndTheNewReleaseCrashingLocksTheSession) {
    StandInLogind login;
    ASSERT_FALSE(login.bus.address.empty()) << "dbus-daemon did not start";
    testing::ReplayScene scene(folder / "frames");
    scene.add(owner, 16);
    const auto calibration = testing::ReplayScene::calibrationFor(owner);
    ASSERT_TRUE(calibration);
    testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
    const auto offered = offerUpdate(folder, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Corvane 99.0.0 (99)'; "
                                             "exit 0; fi\nexec '" CORVANE_PROGRAM "' \"$@\"\n");
    const fs::path& root = offered.root;
    programPath = (root / "bin/corvane").string();
    // The empty room ready beside the frames: leaving takes only renames.
    const fs::path empty = folder / "empty.png";
    cv::imwrite(empty.string(), testing::ReplayScene::background());
    const double open = screenSharpness();
    ASSERT_GT(open, 0);
    start({{"DBUS_SYSTEM_BUS_ADDRESS", login.bus.address}, {"XDG_SESSION_ID", "c1"}});
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();
    ASSERT_NO_FATAL_FAILURE(pressInstall());

    // The owner leaves as the install is said: the relaunch is under way.
    ASSERT_TRUE(testing::waitFor([&] { return logged("installed Corvane 99"); }, 90)) << output();
    for (const auto& entry : fs::directory_iterator(folder / "frames")) {
        const fs::path next = folder / "next.png";
        fs::copy_file(empty, next, fs::copy_options::overwrite_existing);
        fs::rename(next, entry.path());
    }
    const auto left = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count(); };
    // What the screen shows 1.5 s later is the measure, not something to wait for.
    std::this_thread::sleep_until(left + kCoveredWithin);
    EXPECT_LT(screenSharpness(), open / 4) << "readable " << since() << " s after leaving\n" << output();
    const auto installed = output().find("installed Corvane 99");
    const auto coveredAgain = [&] {
        return output().find("screens covered (reason absent)", installed) != std::string::npos;
    };
    ASSERT_TRUE(testing::waitFor([&] { return !fs::exists(previousReleaseOf(root)) && coveredAgain(); }, 60))
        << "the new release is not up and covering\n"
        << output();
    // Still covered a while later, as the new release's camera watches the empty room.
    for (int look = 0; look < 4; ++look) {
        EXPECT_LT(screenSharpness(), open / 4) << "readable " << since() << " s after leaving\n" << output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(logged("status: Shielded: you left")) << output();
    EXPECT_EQ(login.lockCalls(), 0) << "the relaunch locked the session";
    // Up in time, the new release is not held back: the watch's cover, if it showed, has gone.
    EXPECT_TRUE(testing::waitFor([&] { return desktop.x("xdotool search --name '^Corvane Cover$'").empty(); }, 2))
        << "the watch still covers";

    // The new release is the waiting process's child that runs this build's program.
    std::ifstream children("/proc/" + std::to_string(program.pid()) + "/task/" + std::to_string(program.pid()) +
                           "/children");
    pid_t release = 0;
    for (pid_t child; !release && children >> child;) {
        std::error_code error;
        if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error), CORVANE_PROGRAM, error))
            release = child;
    }
    ASSERT_GT(release, 0) << "no new release running";
    kill(release, SIGSEGV);
    const auto crashed = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::waitUntil([&] { return login.lockCalls() > 0; }, kLockedWithinMs)) << output();
    std::printf("session locked %.2f s after the crash\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - crashed).count());
    EXPECT_TRUE(program.wait(30)) << output();
}

}  // namespace
}  // namespace corvane
