// Corvane's watchdog: started by Corvane with one end of a socket as descriptor 3, it hears whether
// the screens are covered (rest-locked or not). When Corvane ends while they are, however it ends
// (killed, crashed, its X connection gone), the watchdog has the session locked by the system's own
// locker. An end the owner asked for, or an update's relaunch, is said first and locks nothing.
// Corvane may also ask for the lock at once, when it can no longer keep the screens locked itself.
#include <cerrno>
#include <csignal>
#include <optional>

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include "platform/dbus/SessionLocker.h"
#include "support/LeakCheck.h"

int main(int argc, char** argv) {
    // Signals meant for Corvane's process group or its terminal are not for the watchdog: it ends
    // when Corvane does.
    for (int number : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE}) std::signal(number, SIG_IGN);
    constexpr int kCorvane = 3;
    bool covered = false;
    bool released = false;
    // Made only when a lock is asked for: the buses need it.
    std::optional<QCoreApplication> application;
    auto lock = [&] {
        if (!application) application.emplace(argc, argv);
        return corvane::lockSession(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
    };
    for (;;) {
        char said = 0;
        const ssize_t read = ::read(kCorvane, &said, 1);
        if (read < 0 && errno == EINTR) continue;
        if (read != 1) break;  // Corvane has ended
        if (said == 'L') covered = true;
        if (said == 'U') covered = false;
        if (said == 'R') released = true;
        if (said == 'N') lock();
    }
    const bool done = !covered || released || lock();
    application.reset();
    corvane::checkLeaksBeforeExit();
    return done ? 0 : 1;
}
