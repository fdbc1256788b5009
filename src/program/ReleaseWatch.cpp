#include "program/ReleaseWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/update/ReleaseInstall.h"
#include "program/ReleaseCover.h"
#include "support/Version.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long an ended start may take to go after SIGTERM before it is killed.
constexpr milliseconds kEndGrace{3'000};
// How long a new release that starts covered may take to say it is up before the watch covers the
// screens itself: most are up by then, and none of them is held back by the cover.
constexpr milliseconds kCoverAfter{2'000};

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, INT_MAX));
}

std::vector<char*> argumentsFor(const std::string& program, char** argv) {
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    return args;
}

// The release on trial goes and the earlier one, still the install, runs in this process with the
// same arguments; its next start says why. It starts covered as the new one did, and the cover
// stays up until its own shield shows.
void goBack(const std::filesystem::path& program, const std::string& version, const std::string& reason, char** argv,
            ReleaseCover* cover) {
    std::fprintf(stderr, "corvane: %s\n", reason.c_str());
    const auto root = installRootOf(program);
    if (!root) return;
    dropTrial(*root);
    noteUndoneUpdate(*root, {version, reason});
    const std::string path = (*root / kReleaseProgram).string();
    auto args = argumentsFor(path, argv);
    if (cover) cover->passOn();
    execv(path.c_str(), args.data());
    std::perror("corvane: could not start the earlier version either");
}

// Ends the watched start as a whole: SIGTERM first (a program that stopped itself is woken to
// take it), then SIGKILL once the grace is over.
void endGroup(pid_t child, int pidfd) {
    kill(-child, SIGTERM);
    kill(-child, SIGCONT);
    if (pidfd >= 0) {
        pollfd ending{pidfd, POLLIN, 0};
        const auto graceEnds = Clock::now() + kEndGrace;
        while (poll(&ending, 1, millisecondsUntil(graceEnds)) < 0 && errno == EINTR) {
        }
    }
    kill(-child, SIGKILL);
}

std::string howItEnded(int status) {
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        return "it was stopped by signal " + std::to_string(number) + ", " + strsignal(number);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "it could not be run";
    return "it ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The status this process ends with for a child's: its exit status, or 128 plus its signal.
int endingFor(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

volatile sig_atomic_t watchedChild = 0;
volatile sig_atomic_t endRequested = 0;

// The session ends the watching process (logout, kill, Ctrl+C): the new program ends with it,
// and its end is then no failure.
void passOn(int number) {
    endRequested = 1;
    if (watchedChild > 0) kill(-pid_t(watchedChild), number);
}

// Children this process took over when it replaced the program that started them (its watchdog)
// are reaped as they end; the watched one is left to its own wait.
void reapOthers(pid_t watched) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == watched)
            return;
        waitpid(info.si_pid, nullptr, 0);
    }
}

// The watched child's status; every other child that ends meanwhile is reaped too.
int waitFor(pid_t child) {
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == child) return status;
        if (ended < 0 && errno != EINTR) {
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
    }
}

std::string inSeconds(milliseconds limit) {
    const long long seconds = (limit.count() + 999) / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

milliseconds releaseStartLimit() {
    if (const char* value = std::getenv("CORVANE_UPDATE_START_LIMIT_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(value, &end, 10);
        if (end != value && *end == '\0' && ms > 0) return milliseconds(ms);
    }
#if defined(__SANITIZE_ADDRESS__)
    return milliseconds(90'000);
#else
    return milliseconds(30'000);
#endif
}

int watchRelease(const std::filesystem::path& program, const std::string& version, char** argv, milliseconds limit) {
    const std::string path = program.string();
    const std::string notStarted = "Corvane " + version + " could not be started: ";
    const auto root = installRootOf(program);
    // No other start runs this release while it is watched here, and none replaces it.
    TrialHold hold = root ? TrialHold::take(*root) : TrialHold{};
    if (!hold) {
        // Gone, or tried by another start already: the install, the earlier release, runs instead.
        std::fprintf(stderr, "corvane: Corvane %s is not waiting to be tried\n", version.c_str());
        if (root) {
            const std::string earlier = (*root / kReleaseProgram).string();
            auto args = argumentsFor(earlier, argv);
            execv(earlier.c_str(), args.data());
            std::perror("corvane: could not start the earlier version");
        }
        return 1;
    }
    int up[2];
    if (pipe2(up, O_CLOEXEC) != 0) {
        goBack(program, version, notStarted + std::strerror(errno) + ".", argv, nullptr);
        return 1;
    }
    // The handover protected the screens: an owner who leaves before the new release is up is
    // covered, whatever it does. Mapped before it starts, so its windows come above the cover.
    const char* covered = std::getenv(kStartCoveredVariable);
    std::unique_ptr<ReleaseCover> cover;
    if (covered && std::string_view(covered) == "1") cover = ReleaseCover::open();
    const pid_t watcher = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // Should this process end before the new one is up, killed outright included, the new one
        // goes with it: it is never left running unwatched. Once up, it lifts this itself.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != watcher) _exit(127);
        // A group of its own: a start that hangs is ended whole, with whatever it has started.
        setpgid(0, 0);
        // Kept across the exec, under a number of its own.
        const int report = dup(up[1]);
        if (report >= 0) setenv(kUpReportVariable, std::to_string(report).c_str(), 1);
        auto args = argumentsFor(path, argv);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    close(up[1]);
    if (child < 0) {
        close(up[0]);
        goBack(program, version, notStarted + std::strerror(errno) + ".", argv, cover.get());
        return 1;
    }
    // Whichever of the two runs first sets it.
    setpgid(child, child);
    if (cover) cover->leaveAbove(child);
    watchedChild = child;
    struct sigaction forward {};
    forward.sa_handler = passOn;
    sigemptyset(&forward.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &forward, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Up once it says so; its end before that (the report's end of file, or the process's end
    // while something it started still holds the report) is a failure, and so is silence until the
    // limit. The session ending meanwhile ends the watch.
    const auto started = Clock::now();
    const auto deadline = started + limit;
    const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    bool isUp = false;
    bool isLate = false;
    while (!endRequested) {
        reapOthers(child);
        const int left = millisecondsUntil(deadline);
        if (left == 0) {
            isLate = true;
            break;
        }
        int wait = left;
        if (cover && !cover->shown()) {
            if (const int hidden = millisecondsUntil(started + kCoverAfter); hidden > 0) {
                wait = std::min(wait, hidden);
            } else {
                cover->show();
            }
        }
        if (cover && cover->hasQueuedEvents()) wait = 0;
        // A descriptor of -1 is not waited on.
        pollfd watched[3] = {{up[0], POLLIN, 0}, {pidfd, POLLIN, 0}, {cover ? cover->descriptor() : -1, POLLIN, 0}};
        const int ready = poll(watched, 3, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (watched[0].revents) {
            char byte = 0;
            const ssize_t n = read(up[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            isUp = n == 1;
            break;
        }
        if (watched[1].revents) break;
        if (cover && !cover->handleEvents()) cover.reset();
    }
    close(up[0]);
    // Up, its shield shows where it covers: the cover goes at once.
    if (isUp) cover.reset();
    // Not up, and late or the session ending: nothing of it stays. Its trial is kept for a start
    // to come when the session ended it; it has not failed.
    const bool cutShort = !isUp && endRequested;
    if (isLate || cutShort) endGroup(child, pidfd);
    if (pidfd >= 0) close(pidfd);
    if (isUp) {
        // Up under watch: now it is the install, and the earlier release goes.
        if (auto failed = acceptTrial(*root)) std::fprintf(stderr, "corvane: %s\n", failed->message.c_str());
        hold = TrialHold{};
    }
    const int status = waitFor(child);
    watchedChild = 0;
    if (isLate) {
        goBack(program, version,
               "Corvane " + version + " did not start within " + inSeconds(limit) + ", so Corvane " + kShortVersion +
                   " was put back.",
               argv, cover.get());
        return endingFor(status);
    }
    if (isUp || endRequested) return endingFor(status);
    goBack(program, version,
           "Corvane " + version + " stopped before it had started (" + howItEnded(status) + "), so Corvane " +
               kShortVersion + " was put back.",
           argv, cover.get());
    return endingFor(status);
}

}  // namespace corvane
