/*
 * Checks that an X display answers, tells whether another process already holds the per-user lock,
 * and carries quit signals into Qt's event loop. The signal handler and QuitSignals share one
 * process-wide pipe: the handler writes to it, and a socket notifier reads it back on the event
 * loop's side. Because of that shared pipe, one QuitSignals may exist at a time, and it works only
 * while an event loop runs.
 */
#include "program/ProcessGuards.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>

namespace corvane {

std::optional<std::string> xDisplayProblem() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland && *wayland) {
            return "Corvane needs an X11 session, and this Wayland session offers no X display (DISPLAY is not set).";
        }
        return "Corvane needs an X11 session, and there is none here (DISPLAY is not set).";
    }
    // xcb_connect returns a connection object even when it fails, so the error is asked for
    // separately and the object is released either way.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool broken = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (broken) return "Corvane cannot connect to the X display \"" + std::string(display) + "\".";
    return std::nullopt;
}

InstanceLock::InstanceLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Only EWOULDBLOCK means another holder; a file system that refuses locks leaves the flag
    // false. The lock belongs to the open file, hence the close-on-exec above: a started program
    // keeping the descriptor would keep the lock.
    heldElsewhere_ = ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string InstanceLock::defaultPath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(folder).filePath(QStringLiteral("corvane.lock")).toStdString();
}

void endEventLoop() { QCoreApplication::exit(0); }

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // The pipe does not block: when it is full the byte is dropped, rather than the handler
    // hanging in the interrupted code.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte;
        while (::read(signalPipe[0], &byte, 1) == 1) emit received(byte);
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kQuitSignals) sigaction(number, &action, nullptr);
}

// The order matters: default handling comes back first, so no handler writes to a closed or reused
// descriptor, and the notifier goes before the descriptor it watches.
QuitSignals::~QuitSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kQuitSignals) sigaction(number, &action, nullptr);
    delete notifier_;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

}  // namespace corvane
