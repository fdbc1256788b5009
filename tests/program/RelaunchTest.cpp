// After an update is installed, the earlier program watches the new one, on trial beside the
// install, until it is up: stand-in releases that crash, fail or hang, and the real program coming up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Desktop.h"
#include "ReplayScene.h"
#include "platform/update/ReleaseInstall.h"
#include "program/Relaunch.h"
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
    Watcher(const fs::path& program, std::vector<std::string> args, Waiting waiting = Waiting::watcherProgram) {
        pid_ = fork();
        if (pid_ == 0) {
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

}  // namespace
}  // namespace corvane
