// After an update is installed, the earlier program watches the new one, on trial beside the
// install, until it is up: stand-in releases that crash, fail or hang, and the real program coming up;
// and the plain cover over the screens while a release that started covered is not up.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Desktop.h"
#include "ReplayScene.h"
#include "overlay/X11Screen.h"
#include "overlay/XvfbServer.h"
#include "platform/update/ReleaseInstall.h"
#include "program/Relaunch.h"
#include "program/ReleaseCover.h"
#include "program/ReleaseWatch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeProgram(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// Where the waiting is done: the watcher program the replaced one becomes, or, when that is not
// installed, the replaced program itself.
enum class Waiting { watcherProgram, inProcess };

// Runs what the replaced program runs once its event loop has ended, in a process of its own (it
// may become the earlier release). Its own lock watchdog has just ended, not yet reaped.
class Watcher {
public:
    // `log`: where its output goes, else to the test's.
    Watcher(const fs::path& program, std::vector<std::string> args, Waiting waiting = Waiting::watcherProgram,
            const fs::path& log = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            if (!log.empty()) {
                const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out, 1);
                dup2(out, 2);
            }
            if (fork() == 0) _exit(0);
            std::vector<char*> argv{const_cast<char*>("corvane")};
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            if (waiting == Waiting::inProcess) _exit(watchRelease(program, "0.2.0", argv.data(), releaseStartLimit()));
            _exit(Relaunch::into(program, "0.2.0", argv.data()));
        }
    }
    ~Watcher() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::optional<int> wait(double seconds) {
        int status = 0;
        if (!testing::waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds)) return std::nullopt;
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

class RelaunchAfterUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("corvane-relaunch-" + std::to_string(getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        root = folder / "apps/corvane";
        // The install, the earlier release; the new one is put on trial beside it.
        writeProgram(root / "bin/corvane",
                     "#!/bin/sh\necho \"0.1.0 $*\" >> '" + (folder / "ran.log").string() + "'\nexit 0\n");
        std::ofstream(root / "version") << "0.1.0";
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(folder);
    }
    void install(const std::string& program) {
        const fs::path unpacked = folder / "unpacked";
        fs::remove_all(unpacked);
        writeProgram(unpacked / "bin/corvane", program);
        std::ofstream(unpacked / "version") << "0.2.0";
        ASSERT_EQ(putOnTrial(unpacked, root, "0.2.0"), std::nullopt);
    }
    fs::path trialProgram() const { return trialReleaseOf(root) / "bin/corvane"; }
    // Nothing of the trial is left beside the install, and the install is `version`.
    void expectOnly(const std::string& version) {
        EXPECT_EQ(readFile(root / "version"), version);
        EXPECT_FALSE(fs::exists(trialReleaseOf(root)));
        EXPECT_FALSE(fs::exists(previousReleaseOf(root)));
        EXPECT_FALSE(pendingTrial(root));
    }
    std::string ran() const { return readFile(folder / "ran.log"); }

    fs::path folder, root;
};

// A release that passes its check but does not come up, by a signal or otherwise: in the same
// start the earlier release is put back and runs with the same arguments, and its next start says why.
TEST_F(RelaunchAfterUpdate, ANewReleaseThatEndsBeforeItIsUpIsSwitchedBackAtOnce) {
    struct Case {
        const char* name;
        std::string program;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "it was stopped by signal 11, Segmentation fault"},
        {"is killed", "#!/bin/sh\nkill -KILL $$\n", "it was stopped by signal 9, Killed"},
        {"fails", "#!/bin/sh\nexit 3\n", "it ended with status 3"},
        {"ends as if all were well", "#!/bin/sh\nexit 0\n", "it ended with status 0"},
        {"leaves a helper holding its report", "#!/bin/sh\nsleep 600 &\necho $! > '" + (folder / "helper.pid").string() +
                                                   "'\nkill -SEGV $$\n", "signal 11"},
        {"cannot be run", "\x7f" "ELF\x02garbage", "it could not be run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "ran.log");
        ASSERT_NO_FATAL_FAILURE(install(c.program));

        Watcher watcher(trialProgram(), {"--camera", "replay:/frames"});
        const auto status = watcher.wait(60);
        ASSERT_TRUE(status) << "still waiting";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the earlier release's own ending";

        EXPECT_EQ(ran(), "0.1.0 --camera replay:/frames\n");
        expectOnly("0.1.0");
        const auto note = takeUndoneUpdate(root);
        ASSERT_TRUE(note);
        EXPECT_EQ(note->version, "0.2.0");
        EXPECT_NE(note->reason.find(c.why), std::string::npos) << note->reason;
        EXPECT_NE(note->reason.find("Corvane 0.2.0 stopped before it had started"), std::string::npos) << note->reason;
        EXPECT_EQ(takeUndoneUpdate(root), std::nullopt) << "said only once";
        if (fs::exists(folder / "helper.pid")) kill(std::stoi(readFile(folder / "helper.pid")), SIGKILL);
    }
}

// A relaunch into a release that is no longer on trial (another start tried it, or it was removed
// meanwhile) runs the install, the earlier release, instead of nothing.
TEST_F(RelaunchAfterUpdate, ARelaunchWithNothingOnTrialRunsTheEarlierRelease) {
    Watcher watcher(trialProgram(), {"--camera", "replay:/frames"});
    const auto status = watcher.wait(60);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(ran(), "0.1.0 --camera replay:/frames\n");
    expectOnly("0.1.0");
    EXPECT_EQ(takeUndoneUpdate(root), std::nullopt);
}

// Once up, the new release takes the install's place and stays whatever it does next, and the
// earlier one goes; the watching process ends as the new program does.
TEST_F(RelaunchAfterUpdate, ANewReleaseThatIsUpStaysAndItsEndingIsPassedOn) {
    ASSERT_NO_FATAL_FAILURE(install("#!/bin/sh\nprintf u > /proc/self/fd/$CORVANE_UPDATE_UP_FD\nkill -SEGV $$\n"));
    Watcher watcher(trialProgram(), {});
    const auto status = watcher.wait(60);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGSEGV);
    EXPECT_EQ(ran(), "");
    expectOnly("0.2.0");
    EXPECT_EQ(takeUndoneUpdate(root), std::nullopt);
}

// The session ends the watch while the new release is still starting, with a SIGTERM or a SIGHUP,
// while it runs or while it has stopped itself: the signal reaches it and nothing of it stays. Its
// end is no failure of the update: the install stays the earlier release, and the new one stays on
// trial for a later start to try again under watch.
TEST_F(RelaunchAfterUpdate, ASessionEndingWhileItStartsEndsItAndKeepsItOnTrial) {
    struct Case {
        const char* name;
        int signal;
        const char* then;
    };
    const fs::path pid = folder / "new.pid";
    const std::vector<Case> cases = {{"SIGTERM while it runs", SIGTERM, "exec sleep 600"},
                                     {"SIGHUP after it stopped itself", SIGHUP, "kill -STOP $$"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pid);
        ASSERT_NO_FATAL_FAILURE(install("#!/bin/sh\necho $$ > '" + pid.string() + ".part'\nmv '" + pid.string() +
                                        ".part' '" + pid.string() + "'\n" + c.then + "\n"));
        Watcher watcher(trialProgram(), {});
        ASSERT_TRUE(testing::waitFor([&] { return fs::exists(pid); }, 30));
        const pid_t started = std::stoi(readFile(pid));
        kill(watcher.pid(), c.signal);
        const auto status = watcher.wait(30);
        ASSERT_TRUE(status) << "the watch did not end";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 128 + c.signal);
        EXPECT_TRUE(testing::waitFor([&] { return kill(started, 0) != 0; }, 30)) << "the new release still runs";
        EXPECT_EQ(ran(), "");
        EXPECT_EQ(readFile(root / "version"), "0.1.0");
        EXPECT_EQ(pendingTrial(root), (TrialRelease{"0.2.0", trialProgram()}));
        EXPECT_EQ(takeUndoneUpdate(root), std::nullopt);
    }
}

// The real program, relaunched as the new release: it says it is up once its model is built, and
// then it is switched in and the earlier release goes; a quit ends the watching process with it.
TEST_F(RelaunchAfterUpdate, TheProgramSaysItIsUpOnceItsModelIsBuilt) {
    testing::Desktop desktop{800, 600};
    ASSERT_TRUE(desktop.running());
    testing::ReplayScene scene(folder / "frames");
    scene.add(testing::ReplayScene::background(), 8);
    testing::ReplayScene::storeOn(folder / "config");
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const char* other = std::getenv("CORVANE_PROGRAM_UNDER_TEST");
    const std::string program = other && *other ? other : CORVANE_PROGRAM;
    ASSERT_NO_FATAL_FAILURE(install(
        "#!/bin/sh\nexport DISPLAY='" + desktop.display() + "' XDG_CONFIG_HOME='" + (folder / "config").string() +
        "' XDG_RUNTIME_DIR='" + (folder / "runtime").string() + "' DBUS_SESSION_BUS_ADDRESS='unix:path=" +
        (folder / "no-bus").string() + "'\nexec '" + program + "' \"$@\" > '" + (folder / "program.log").string() +
        "' 2>&1\n"));
    Watcher watcher(trialProgram(), {"--camera", "replay-loop:" + (folder / "frames").string()});
    ASSERT_TRUE(testing::waitFor([&] { return !fs::exists(trialReleaseOf(root)); }, 90))
        << readFile(folder / "program.log");
    kill(watcher.pid(), SIGTERM);
    const auto status = watcher.wait(60);
    ASSERT_TRUE(status) << readFile(folder / "program.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(folder / "program.log");
    EXPECT_EQ(ran(), "");
    expectOnly("0.2.0");
    EXPECT_EQ(takeUndoneUpdate(root), std::nullopt);
}

// A release whose check passed but that never says it is up, while it sleeps or stopped itself:
// at the start limit its process group is ended, whatever it started with it, and the earlier
// release is put back and runs with the same arguments, saying why.
TEST_F(RelaunchAfterUpdate, ANewReleaseThatIsNotUpWithinTheLimitIsEndedAndSwitchedBack) {
    setenv("CORVANE_UPDATE_START_LIMIT_MS", "2000", 1);
    struct Case {
        const char* name;
        std::string program;
        Waiting waiting;
    };
    const std::string started = "sleep 600 &\necho $! > '" + (folder / "started.pid").string() + "'\n";
    const std::vector<Case> cases = {
        {"sleeps", "#!/bin/sh\n" + started + "exec sleep 600\n", Waiting::watcherProgram},
        {"stops itself", "#!/bin/sh\n" + started + "kill -STOP $$\n", Waiting::watcherProgram},
        {"sleeps, waited for in process", "#!/bin/sh\n" + started + "exec sleep 600\n", Waiting::inProcess},
        {"stops itself, waited for in process", "#!/bin/sh\n" + started + "kill -STOP $$\n", Waiting::inProcess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "ran.log");
        fs::remove(folder / "started.pid");
        ASSERT_NO_FATAL_FAILURE(install(c.program));

        Watcher watcher(trialProgram(), {"--camera", "replay:/frames"}, c.waiting);
        const auto status = watcher.wait(60);
        ASSERT_TRUE(status) << "still waiting";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the earlier release's own ending";
        EXPECT_EQ(ran(), "0.1.0 --camera replay:/frames\n");
        expectOnly("0.1.0");
        const auto note = takeUndoneUpdate(root);
        ASSERT_TRUE(note);
        EXPECT_EQ(note->version, "0.2.0");
        EXPECT_NE(note->reason.find("Corvane 0.2.0 did not start within 2 seconds"), std::string::npos) << note->reason;
        ASSERT_TRUE(fs::exists(folder / "started.pid"));
        const pid_t helper = std::stoi(readFile(folder / "started.pid"));
        EXPECT_TRUE(testing::waitFor([&] { return kill(helper, 0) != 0; }, 30)) << "what it started goes with it";
    }
    unsetenv("CORVANE_UPDATE_START_LIMIT_MS");
}

// Once the new release is up, what waits for it is the small watcher program, and it has reaped the
// children it took over.
TEST_F(RelaunchAfterUpdate, WhatWaitsForANewReleaseIsSmallAndReapsItsChildren) {
    ASSERT_NO_FATAL_FAILURE(install("#!/bin/sh\nprintf u > /proc/self/fd/$CORVANE_UPDATE_UP_FD\nexec sleep 600\n"));
    Watcher watcher(trialProgram(), {});
    ASSERT_TRUE(testing::waitFor([&] { return !fs::exists(trialReleaseOf(root)); }, 30));
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(watcher.pid()) + "/exe");
    EXPECT_EQ(exe.filename(), kReleaseWatcher);
    EXPECT_TRUE(testing::waitFor([&] { return testing::defunctChildren(watcher.pid()).empty(); }, 30));
    const long resident = testing::residentKilobytes(watcher.pid());
    std::printf("resident memory of the waiting process: %ld kB\n", resident);
    EXPECT_GT(resident, 0);
    EXPECT_LE(resident, 20 * 1024);

    kill(watcher.pid(), SIGTERM);
    const auto status = watcher.wait(30);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM);
    EXPECT_EQ(readFile(root / "version"), "0.2.0");
}

// Environment variables set, or unset where no value is given, for as long as it lives.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The cover's place: over every window of another program that shows, never over one of the
// release's own unless another program's lies over that.
TEST(ReleaseCoverPlace, GoesJustAboveTheHighestWindowOfAnotherProgramThatShows) {
    struct Case {
        const char* name;
        std::vector<StackedWindow> above;  // bottom to top
        std::optional<std::uint32_t> goesAbove;
    };
    const std::vector<Case> cases = {
        {"nothing over it", {}, std::nullopt},
        {"another program's window", {{1, true, false}}, 1},
        {"the highest of several", {{1, true, false}, {2, true, false}, {3, true, true}}, 2},
        {"only the release's windows", {{1, true, true}, {2, true, true}}, std::nullopt},
        {"another's over the release's", {{1, true, true}, {2, true, false}}, 2},
        {"another's that does not show", {{1, true, true}, {2, false, false}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(coverGoesAbove(c.above), c.goesAbove);
    }
}

// The display as another of its clients sees it.
class DisplayView {
public:
    explicit DisplayView(const std::string& name) : c_(xcb_connect(name.c_str(), nullptr)) {}
    ~DisplayView() { xcb_disconnect(c_); }
    DisplayView(const DisplayView&) = delete;
    DisplayView& operator=(const DisplayView&) = delete;

    std::vector<const xcb_screen_t*> screens() const {
        std::vector<const xcb_screen_t*> all;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c_)); it.rem; xcb_screen_next(&it)) all.push_back(it.data);
        return all;
    }
    // The screen's windows, bottom to top.
    std::vector<xcb_window_t> stack(xcb_window_t root) const {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr);
        if (!tree) return {};
        const xcb_window_t* children = xcb_query_tree_children(tree);
        std::vector<xcb_window_t> order(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
        return order;
    }
    bool isAbove(xcb_window_t root, xcb_window_t upper, xcb_window_t lower) const {
        const auto order = stack(root);
        const auto u = std::find(order.begin(), order.end(), upper), l = std::find(order.begin(), order.end(), lower);
        return u != order.end() && l != order.end() && u > l;
    }
    std::optional<xcb_window_t> cover(xcb_window_t root) const {
        for (const xcb_window_t window : stack(root)) {
            auto* name = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
            const std::string text = name ? std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                                        std::size_t(xcb_get_property_value_length(name)))
                                          : std::string();
            std::free(name);
            if (text == "Corvane Cover") return window;
        }
        return std::nullopt;
    }
    // The cover shows over the whole of `screen`: mapped, the size of the screen, and not shaped.
    bool covered(const xcb_screen_t* screen) const {
        const auto window = cover(screen->root);
        if (!window) return false;
        auto* state = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, *window), nullptr);
        auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, *window), nullptr);
        const auto drawn = shape(*window, XCB_SHAPE_SK_BOUNDING);
        const bool covers = state && state->map_state == XCB_MAP_STATE_VIEWABLE && geometry && geometry->x == 0 &&
                            geometry->y == 0 && geometry->width == screen->width_in_pixels &&
                            geometry->height == screen->height_in_pixels && drawn.size() == 1 && drawn[0].x == 0 &&
                            drawn[0].y == 0 && drawn[0].width == geometry->width && drawn[0].height == geometry->height;
        std::free(state);
        std::free(geometry);
        return covers;
    }
    // What the shield's windows carry too: left alone by the window manager, input passing through,
    // and typed and marked so that no compositor rule dims or fades it.
    void expectMarkedAsTheShieldIs(const xcb_screen_t* screen) const {
        const auto window = cover(screen->root);
        ASSERT_TRUE(window);
        auto* state = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, *window), nullptr);
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->override_redirect);
        std::free(state);
        EXPECT_TRUE(shape(*window, XCB_SHAPE_SK_INPUT).empty()) << "it takes clicks";
        EXPECT_EQ(property(*window, "_NET_WM_WINDOW_TYPE"), internAtom(c_, "_NET_WM_WINDOW_TYPE_DOCK"));
        EXPECT_EQ(property(*window, "_NET_WM_WINDOW_OPACITY"), 0xffffffffu);
    }

    // A window of this client's over everything on `root`, placed by nobody but itself.
    xcb_window_t show(xcb_window_t root) {
        const xcb_window_t window = xcb_generate_id(c_);
        const std::uint32_t values[] = {0xffffff, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window);
        sync();
        return window;
    }
    void restackAbove(xcb_window_t window, xcb_window_t sibling) {
        const std::uint32_t values[] = {sibling, XCB_STACK_MODE_ABOVE};
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        sync();
    }

private:
    void sync() const { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    std::vector<xcb_rectangle_t> shape(xcb_window_t window, xcb_shape_kind_t kind) const {
        auto* reply = xcb_shape_get_rectangles_reply(c_, xcb_shape_get_rectangles(c_, window, kind), nullptr);
        if (!reply) return {};
        const xcb_rectangle_t* rectangles = xcb_shape_get_rectangles_rectangles(reply);
        std::vector<xcb_rectangle_t> all(rectangles, rectangles + xcb_shape_get_rectangles_rectangles_length(reply));
        std::free(reply);
        return all;
    }
    std::optional<std::uint32_t> property(xcb_window_t window, const char* name) const {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, internAtom(c_, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
        std::optional<std::uint32_t> value;
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4)
            value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }

    xcb_connection_t* c_;
};

// A window shown by a process of the release's group, as the release's shield panels are shown.
class ReleaseWindow {
public:
    ReleaseWindow(const std::string& display, pid_t group) {
        int shown[2];
        if (pipe(shown) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            xcb_window_t window = 0;
            std::optional<DisplayView> view;
            if (setpgid(0, group) == 0) {
                view.emplace(display);
                window = view->show(view->screens()[0]->root);
            }
            if (write(shown[1], &window, sizeof window) == sizeof window) pause();
            _exit(0);
        }
        close(shown[1]);
        if (pid_ > 0 && read(shown[0], &window_, sizeof window_) != sizeof window_) window_ = 0;
        close(shown[0]);
    }
    ~ReleaseWindow() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    xcb_window_t window() const { return window_; }

private:
    pid_t pid_ = -1;
    xcb_window_t window_ = 0;
};

// Opens the named pipe a stand-in release waits on, which lets it go on; false when nothing waits.
bool letGo(const fs::path& fifo) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool said = write(fd, "go\n", 3) == 3;
    close(fd);
    return said;
}

// A release that started covered and is slow to come up: the watch covers every screen of the
// display plainly, stays over the windows of other programs, never over the release's own, and
// takes the cover away as soon as the release is up.
TEST_F(RelaunchAfterUpdate, ARelaunchThatStartedCoveredIsCoveredPlainlyUntilTheReleaseIsUp) {
    testing::XvfbServer server(1280, 720, "1024x768");
    ASSERT_TRUE(server.running());
    const fs::path up = folder / "up", pid = folder / "new.pid";
    fs::create_directories(folder);
    ASSERT_EQ(mkfifo(up.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(install("#!/bin/sh\necho $$ > '" + pid.string() + ".part'\nmv '" + pid.string() + ".part' '" +
                                    pid.string() + "'\nread go < '" + up.string() +
                                    "'\nprintf u > /proc/self/fd/$CORVANE_UPDATE_UP_FD\nexec sleep 600\n"));
    const ScopedEnvironment environment({{"DISPLAY", server.display()}, {kStartCoveredVariable, "1"}});
    Watcher watcher(trialProgram(), {});
    DisplayView display(server.display());
    const auto screens = display.screens();
    ASSERT_EQ(screens.size(), 2u);
    for (const xcb_screen_t* screen : screens) {
        ASSERT_TRUE(testing::waitFor([&] { return display.covered(screen); }, 30)) << "screen " << screen->root;
        display.expectMarkedAsTheShieldIs(screen);
    }

    const xcb_window_t top = screens[0]->root;
    const xcb_window_t cover = *display.cover(top);
    const xcb_window_t other = display.show(top);
    EXPECT_TRUE(testing::waitFor([&] { return display.isAbove(top, cover, other); }, 10)) << "under another program's window";
    ASSERT_TRUE(testing::waitFor([&] { return fs::exists(pid); }, 30));
    const ReleaseWindow own(server.display(), std::stoi(readFile(pid)));
    ASSERT_NE(own.window(), 0u);
    // Another program's window between the cover and the release's: the cover goes over the one,
    // and stays under the other.
    display.restackAbove(other, cover);
    EXPECT_TRUE(testing::waitFor([&] { return display.isAbove(top, cover, other); }, 10)) << "under another program's window";
    EXPECT_TRUE(display.isAbove(top, own.window(), cover)) << "raised over the release's own window";

    ASSERT_TRUE(letGo(up)) << "the release is not waiting";
    EXPECT_TRUE(testing::waitFor([&] { return !display.cover(screens[0]->root) && !display.cover(screens[1]->root); }, 10))
        << "the cover stays over a release that is up";
    EXPECT_TRUE(testing::waitFor([&] { return !fs::exists(trialReleaseOf(root)); }, 30)) << "not switched in";
    kill(watcher.pid(), SIGTERM);
    EXPECT_TRUE(watcher.wait(30));
}

// A release that started covered and is put back, whether it ended or was not up in time: the
// cover is up when the earlier release takes over the watching process, which starts covered and
// holds the cover until it lets it go.
TEST_F(RelaunchAfterUpdate, ARelaunchPutBackKeepsTheCoverUpUntilTheEarlierReleaseLetsItGo) {
    testing::XvfbServer server(800, 600);
    ASSERT_TRUE(server.running());
    const ScopedEnvironment environment(
        {{"DISPLAY", server.display()}, {kStartCoveredVariable, "1"}, {"CORVANE_UPDATE_START_LIMIT_MS", "3000"}});
    struct Case {
        const char* name;
        const char* program;
        const char* why;
    };
    const std::vector<Case> cases = {{"it ends", "#!/bin/sh\nexit 3\n", "stopped before it had started"},
                                     {"it is not up in time", "#!/bin/sh\nexec sleep 600\n", "did not start within 3 seconds"}};
    const fs::path done = folder / "done";
    writeProgram(root / "bin/corvane", "#!/bin/sh\n{ echo \"0.1.0 covered=$CORVANE_START_COVERED\"\n[ -S /proc/self/fd/$" +
                                           std::string(kCoverVariable) + " ] && echo 'holds the cover'\n} > '" +
                                           (folder / "ran.part").string() + "'\nmv '" + (folder / "ran.part").string() +
                                           "' '" + (folder / "ran.log").string() + "'\nread go < '" + done.string() + "'\n");
    ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
    DisplayView display(server.display());
    const xcb_screen_t* screen = display.screens()[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "ran.log");
        ASSERT_NO_FATAL_FAILURE(install(c.program));
        Watcher watcher(trialProgram(), {});
        ASSERT_TRUE(testing::waitFor([&] { return fs::exists(folder / "ran.log"); }, 30)) << "not put back";
        EXPECT_EQ(ran(), "0.1.0 covered=1\nholds the cover\n");
        EXPECT_TRUE(display.covered(screen)) << "no cover while the earlier release starts";
        const auto note = takeUndoneUpdate(root);
        ASSERT_TRUE(note);
        EXPECT_NE(note->reason.find(c.why), std::string::npos) << note->reason;

        ASSERT_TRUE(letGo(done)) << "the earlier release is not waiting";
        EXPECT_TRUE(watcher.wait(30)) << "the earlier release did not end";
        EXPECT_FALSE(display.cover(screen->root)) << "the cover outlives the process that held it";
        expectOnly("0.1.0");
    }
}

// Without a display there is nothing to cover, and the watch goes on as ever: a release that ends
// before it is up is put back.
TEST_F(RelaunchAfterUpdate, WithoutADisplayARelaunchThatStartedCoveredIsStillWatched) {
    const ScopedEnvironment environment({{"DISPLAY", std::nullopt}, {kStartCoveredVariable, "1"}});
    ASSERT_NO_FATAL_FAILURE(install("#!/bin/sh\nexit 3\n"));
    Watcher watcher(trialProgram(), {}, Waiting::watcherProgram, folder / "watch.log");
    const auto status = watcher.wait(60);
    ASSERT_TRUE(status) << "still waiting";
    EXPECT_EQ(ran(), "0.1.0 \n");
    expectOnly("0.1.0");
    EXPECT_NE(readFile(folder / "watch.log").find("no X display"), std::string::npos) << readFile(folder / "watch.log");
}

}  // namespace
}  // namespace corvane
