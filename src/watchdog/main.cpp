// Corvane's watchdog: started by Corvane with one end of a socket as descriptor 3, it hears whether
// the screens are rest-locked. When Corvane ends while they are, however it ends (killed, crashed,
// its X connection gone), the watchdog has the session locked by the system's own locker. An end
// the owner asked for is said first and locks nothing.
#include <cerrno>
#include <csignal>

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
    bool locked = false;
    bool released = false;
    for (;;) {
        char said = 0;
        const ssize_t read = ::read(kCorvane, &said, 1);
        if (read < 0 && errno == EINTR) continue;
        if (read != 1) break;  // Corvane has ended
        if (said == 'L') locked = true;
        if (said == 'U') locked = false;
        if (said == 'R') released = true;
    }
    if (!locked || released) return 0;
    bool done = false;
    {
        QCoreApplication application(argc, argv);
        done = corvane::lockSession(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
    }
    corvane::checkLeaksBeforeExit();
    return done ? 0 : 1;
}
