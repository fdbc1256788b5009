#include "program/LockWatchdog.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "support/Logging.h"

extern char** environ;

namespace corvane {

LockWatchdog::LockWatchdog(const std::filesystem::path& program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        qCWarning(lcApp, "Cannot start the lock watchdog: %s", std::strerror(errno));
        return;
    }
    // The child's end becomes its descriptor 3; kept above it here so the copy clears close-on-exec.
    const int childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
    // A session of its own: a Ctrl+C or a hang-up for Corvane's group does not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int failed = childEnd < 0 ? EBADF : ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (childEnd >= 0) ::close(childEnd);
    if (failed != 0) {
        qCWarning(lcApp, "Cannot start the lock watchdog %s: %s", path.c_str(), std::strerror(failed));
        ::close(ends[0]);
        pid_ = -1;
        return;
    }
    socket_ = ends[0];
}

LockWatchdog::~LockWatchdog() {
    if (socket_ >= 0) ::close(socket_);
    // Reaped when it has already ended; otherwise it ends on its own once it has read the close.
    if (pid_ > 0) ::waitpid(pid_, nullptr, WNOHANG);
}

void LockWatchdog::setCovered(bool covered) { say(covered ? 'L' : 'U'); }

void LockWatchdog::release() { say('R'); }

void LockWatchdog::lockNow() { say('N'); }

void LockWatchdog::say(char what) {
    if (socket_ < 0) return;
    // A watchdog that is gone must not take Corvane with it (no SIGPIPE).
    if (::send(socket_, &what, 1, MSG_NOSIGNAL) != 1) qCWarning(lcApp, "The lock watchdog is gone");
}

}  // namespace corvane
