#pragma once

#include <filesystem>

#include <sys/types.h>

namespace corvane {

// The parent's side of the watchdog process (corvane-watchdog): keeps it told whether the screens
// are covered (rest-locked included). Should Corvane end while they are, without the owner's say,
// the watchdog has the session locked by the system's locker; it learns of the end from the socket
// closing, which the kernel does even when Corvane is killed outright.
class LockWatchdog {
public:
    // Starts the watchdog program in a session of its own; without it nothing is watched.
    explicit LockWatchdog(const std::filesystem::path& program);
    ~LockWatchdog();
    LockWatchdog(const LockWatchdog&) = delete;
    LockWatchdog& operator=(const LockWatchdog&) = delete;

    bool isRunning() const { return socket_ >= 0; }
    pid_t pid() const { return pid_; }
    void setCovered(bool covered);
    // The owner ended Corvane (a quit they confirmed), or an update relaunches it: nothing is to be
    // locked.
    void release();
    // Has the session locked now, while Corvane goes on.
    void lockNow();

private:
    void say(char what);

    int socket_ = -1;
    pid_t pid_ = -1;
};

}  // namespace corvane
