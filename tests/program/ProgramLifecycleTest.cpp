// How the whole program starts and ends: without a display, twice at once, by a signal, and when
// its X server goes away.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Desktop.h"
#include "ReplayScene.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Desktop;

// A file that does not exist yet reads as an empty string, so a test can poll a log before the
// program has created it.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program these tests start: the build's own, or another build of it (the sanitizer's).
std::string programUnderTest() {
    // An empty variable counts as unset.
    const char* other = std::getenv("CORVANE_PROGRAM_UNDER_TEST");
    return other && *other ? other : CORVANE_PROGRAM;
}

// What a sanitizer or a crash leaves in the output.
bool hasFault(const std::string& output) {
    // These are searched for anywhere in the output, because a sanitizer may report an error
    // without changing the exit status.
    for (const char* mark : {"AddressSanitizer", "runtime error:", "LeakSanitizer", "Segmentation fault", "terminate called"}) {
        if (output.find(mark) != std::string::npos) return true;
    }
    return false;
}

// Gives each test its own folder for settings, runtime files, frames and logs. Programs started
// within one test share them, which is what lets a second start notice the first and a later one
// find the stored settings.
class ProgramLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run side by side out of each other's
        // folders.
        folder = fs::temp_directory_path() / ("corvane-life-" + std::to_string(getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "runtime");
        // A runtime directory must be accessible to its owner alone (mode 0700), whatever the
        // umask left.
        fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        // After a failure the folder stays, with its logs, for a look at what happened.
        if (!HasFailure()) fs::remove_all(folder);
    }

    // The program with a private runtime and settings folder, as one user's session would have.
    Child start(const Desktop& desktop, const std::string& logName) {
        auto env = desktop.env();
        env["XDG_CONFIG_HOME"] = (folder / "config").string();
        env["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
        // Nothing creates this socket, so the program cannot reach the session bus of whoever runs
        // the tests.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder / "no-bus").string();
        return Child({programUnderTest(), "--camera", "replay-loop:" + (folder / "frames").string()}, env,
                     (folder / logName).string());
    }

    // A calibrated owner in front of the camera, and the shield left on at the last run.
    void composeWatching() {
        const cv::Mat owner = testing::ReplayScene::owner(CORVANE_TEST_DATA "/johns/John_Salley/000179_02159509.jpg");
        ASSERT_FALSE(owner.empty());
        testing::ReplayScene scene(folder / "frames");
        scene.add(owner, 16);
        // The calibration comes from the same picture the frames show, so the replayed face fits
        // the stored owner.
        const auto calibration = testing::ReplayScene::calibrationFor(owner);
        ASSERT_TRUE(calibration);
        testing::ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);
    }

    std::string log(const std::string& name) const { return readFile(folder / name); }
    // Looks for the text anywhere in the log, not for a whole line.
    bool logged(const std::string& name, const std::string& line) const {
        return log(name).find(line) != std::string::npos;
    }

    fs::path folder;
};

// Starts the program through env, which can remove variables as well as set them. The second case
// runs "env -u DISPLAY WAYLAND_DISPLAY=wayland-0" and then the program. As env replaces itself
// with the program, the status waited for is the program's own.
TEST_F(ProgramLifecycle, WithoutAnXDisplayOneSentenceAndStatusOne) {
    struct Case {
        std::vector<std::string> env;
        std::string said;
    };
    for (const auto& c : std::vector<Case>{
             {{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"},
              "corvane: Corvane needs an X11 session, and there is none here (DISPLAY is not set).\n"},
             {{"-u", "DISPLAY", "WAYLAND_DISPLAY=wayland-0"},
              "corvane: Corvane needs an X11 session, and this Wayland session offers no X display (DISPLAY is not "
              "set).\n"},
             {{"DISPLAY=:59999"}, "corvane: Corvane cannot connect to the X display \":59999\".\n"},
         }) {
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back(programUnderTest());
        Child program(argv, {{"XDG_RUNTIME_DIR", (folder / "runtime").string()}}, (folder / "out.log").string());
        const auto status = program.wait(30);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        // Compares the whole output, so one extra line, such as a library's warning, fails the
        // test.
        EXPECT_EQ(log("out.log"), c.said);
    }
}

// The first program must be watching before the second starts; otherwise either of them could be
// the one turned away. Both get the same runtime and settings folders from start().
TEST_F(ProgramLifecycle, ASecondStartSaysCorvaneIsRunningAndLeavesTheFirst) {
    Desktop desktop{800, 600};
    ASSERT_TRUE(desktop.running());
    composeWatching();
    Child first = start(desktop, "first.log");
    ASSERT_TRUE(testing::waitFor([&] { return logged("first.log", "status: Watching"); }, 60)) << log("first.log");

    Child second = start(desktop, "second.log");
    const auto status = second.wait(30);
    ASSERT_TRUE(status) << "the second one keeps running";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(log("second.log"), "corvane: Corvane is already running.\n");
    EXPECT_TRUE(first.running());

    // Once the first has ended, the next start runs.
    first.stop();
    // Uses the same folders again, so anything the first left behind that still marked it as
    // running would show here.
    Child third = start(desktop, "third.log");
    ASSERT_TRUE(testing::waitFor([&] { return logged("third.log", "status: Watching"); }, 60)) << log("third.log");
}

// Each signal gets a new desktop, and its settings are stored anew, so the switch read at the end
// does not rest on the previous round.
TEST_F(ProgramLifecycle, QuitSignalsEndItAsQuitDoes) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Desktop desktop{800, 600};
        ASSERT_TRUE(desktop.running());
        composeWatching();
        // sigabbrev_np() leaves out the SIG prefix: for SIGTERM the log is "TERM.log" and the
        // expected line begins "TERM received".
        const std::string name = std::string(sigabbrev_np(signal)) + ".log";
        Child program = start(desktop, name);
        ASSERT_TRUE(testing::waitFor([&] { return logged(name, "status: Watching"); }, 60)) << log(name);
        kill(program.pid(), signal);
        const auto status = program.wait(30);
        ASSERT_TRUE(status) << "still running after the signal";
        const std::string output = log(name);
        // A signal left to its default action would end the process by that signal, and WIFEXITED
        // would be false. A normal exit with status 0 shows that it was handled.
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << output;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
        EXPECT_NE(output.find(std::string(sigabbrev_np(signal)) + " received: quitting"), std::string::npos) << output;
        EXPECT_FALSE(hasFault(output)) << output;
        // The stored switch survives: the next start watches again.
        EXPECT_NE(readFile(folder / "config" / "Corvane" / "Corvane.conf").find("isEnabled=true"), std::string::npos);
    }
}

// The server is stopped only once the program is watching, so the loss hits a running program
// rather than its start, which has its own message.
TEST_F(ProgramLifecycle, TheXServerGoingAwayEndsItInOrder) {
    Desktop desktop{800, 600};
    ASSERT_TRUE(desktop.running());
    composeWatching();
    Child program = start(desktop, "gone.log");
    ASSERT_TRUE(testing::waitFor([&] { return logged("gone.log", "status: Watching"); }, 60)) << log("gone.log");

    desktop.stopServer();
    const auto status = program.wait(30);
    ASSERT_TRUE(status) << "still running without its X server";
    const std::string output = log("gone.log");
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << output;
    // Status 1 alone would not show an orderly end, since Xlib's default handler for a lost
    // connection also exits with 1. This line shows that the program noticed the loss itself.
    EXPECT_NE(output.find("the X display went away: quitting"), std::string::npos) << output;
    EXPECT_FALSE(hasFault(output)) << output;
}

}  // namespace
}  // namespace corvane
