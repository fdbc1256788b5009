#include "program/Relaunch.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/update/ReleaseInstall.h"
#include "support/Logging.h"
#include "support/Version.h"

namespace corvane {

namespace {

// The descriptor on which the new program says it is up; set only for the program being watched.
constexpr const char* kUpReportVariable = "CORVANE_UPDATE_UP_FD";

std::filesystem::path runningProgram() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::vector<char*> argumentsFor(const std::string& program, char** argv) {
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    return args;
}

// The earlier release takes the install's place and runs in this process with the same arguments;
// its next start says why.
void goBack(const std::filesystem::path& program, const std::string& version, const std::string& reason, char** argv) {
    std::fprintf(stderr, "corvane: %s\n", reason.c_str());
    const auto root = installRootOf(program);
    if (!root) return;
    if (auto failed = switchBack(*root)) {
        std::fprintf(stderr, "corvane: %s\n", failed->message.c_str());
        return;
    }
    noteUndoneUpdate(*root, {version, reason});
    const std::string path = (*root / kReleaseProgram).string();
    auto args = argumentsFor(path, argv);
    execv(path.c_str(), args.data());
    std::perror("corvane: could not start the earlier version either");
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
    if (watchedChild > 0) kill(pid_t(watchedChild), number);
}

}  // namespace

Relaunch Relaunch::atStart() {
    Relaunch relaunch;
    if (const char* value = std::getenv(kUpReportVariable)) {
        char* end = nullptr;
        const long fd = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && fd > STDERR_FILENO && fcntl(int(fd), F_GETFD) >= 0) {
            // Nothing this program starts may hold it: its end would no longer be seen.
            fcntl(int(fd), F_SETFD, FD_CLOEXEC);
            relaunch.upReport_ = int(fd);
        }
    }
    unsetenv(kUpReportVariable);
    return relaunch;
}

void Relaunch::started() {
    if (upReport_ >= 0) {
        const char up = 'u';
        while (write(upReport_, &up, 1) < 0 && errno == EINTR) {
        }
        close(upReport_);
        upReport_ = -1;
    }
    // Up, however it was started: a replaced release still beside the install is no longer needed.
    const auto root = installRootOf(runningProgram());
    std::error_code error;
    if (root && std::filesystem::exists(previousReleaseOf(*root), error)) {
        removePreviousRelease(*root);
        qCInfo(lcApp, "The update has started; the earlier version in %s is removed.",
               previousReleaseOf(*root).c_str());
    }
}

int Relaunch::into(const std::filesystem::path& program, const std::string& version, char** argv) {
    // This process stays for as long as the new one runs: it gives back what it no longer uses.
    malloc_trim(0);
    const std::string path = program.string();
    int up[2];
    if (pipe2(up, O_CLOEXEC) != 0) {
        goBack(program, version, "Corvane " + version + " could not be started: " + std::strerror(errno) + ".", argv);
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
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
        goBack(program, version, "Corvane " + version + " could not be started: " + std::strerror(errno) + ".", argv);
        return 1;
    }
    watchedChild = child;
    struct sigaction forward {};
    forward.sa_handler = passOn;
    sigemptyset(&forward.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &forward, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Up once it says so; its end before that (the report's end of file, or the process's end
    // while something it started still holds the report) is a failure.
    const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    bool isUp = false;
    while (true) {
        pollfd watched[2] = {{up[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int ready = poll(watched, pidfd >= 0 ? 2 : 1, -1);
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
    }
    if (pidfd >= 0) close(pidfd);
    close(up[0]);
    if (isUp) {
        if (const auto root = installRootOf(program)) removePreviousRelease(*root);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    watchedChild = 0;
    if (isUp || endRequested) return endingFor(status);
    goBack(program, version,
           "Corvane " + version + " stopped before it had started (" + howItEnded(status) + "), so Corvane " +
               kShortVersion + " was put back.",
           argv);
    return endingFor(status);
}

}  // namespace corvane
