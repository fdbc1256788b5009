#pragma once

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::test {

// How often an object of a python3-dbusmock stand-in was asked for `method`; -1 when it cannot say.
inline int mockCalls(const QDBusConnection& connection, const QString& service, const QString& path,
                     const QString& method) {
    auto message = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                  QStringLiteral("GetMethodCalls"));
    message << method;
    const QDBusMessage reply = connection.call(message);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
    return static_cast<int>(qdbus_cast<QVariantList>(reply.arguments().first()).size());
}

// Processes the event loop until `done` holds or the timeout passes; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        usleep(2000);  // yield to the peer between looks; never a timing assumption
    }
    return true;
}

// A helper process this test started and stops, by its own pid.
class Child {
public:
    Child() = default;
    // Starts `argv`; with `reportArg` set, a pipe's write end replaces "{fd}" in the arguments and
    // the first line written there is returned by report().
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {}, bool withReportFd = false) {
        int fds[2] = {-1, -1};
        if (withReportFd && pipe(fds) != 0) return;
        for (auto& arg : argv) {
            if (auto pos = arg.find("{fd}"); pos != std::string::npos) arg.replace(pos, 4, std::to_string(fds[1]));
        }
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const std::string key = entry.substr(0, entry.find('='));
            // The PAM test shim stays in this process; helpers run unwrapped.
            if (key == "LD_PRELOAD" || key == "PAM_WRAPPER") continue;
            if (!env.count(key)) envStrings.push_back(entry);
        }
        for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : envStrings) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (withReportFd) posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (withReportFd) {
            close(fds[1]);
            reportFd_ = fds[0];
        }
    }
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        reportFd_ = std::exchange(other.reportFd_, -1);
        return *this;
    }
    ~Child() { stop(); }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The first line the child reported, waiting at most `timeoutMs`.
    std::string report(int timeoutMs = 30000) {
        std::string line;
        QDeadlineTimer deadline(timeoutMs);
        while (reportFd_ >= 0 && !deadline.hasExpired()) {
            pollfd p{reportFd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(deadline.remainingTime())) <= 0) break;
            char c;
            if (read(reportFd_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    // Waits for the child to end by itself; its exit status, or -1.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void stop() {
        if (reportFd_ >= 0) close(std::exchange(reportFd_, -1));
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int reportFd_ = -1;
};

// A private X server for one test. -noreset: when a test's last client disconnects, a server that
// resets would refuse or drop the next one's connection while it does.
struct PrivateX {
    PrivateX()
        : server({"Xvfb", "-displayfd", "{fd}", "-noreset", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {},
                 true) {
        const std::string number = server.report();
        if (!number.empty()) display = ":" + number;
    }
    // Runs a command against this server (xdotool, xset) and returns its exit status.
    int run(std::vector<std::string> argv) const {
        Child child(std::move(argv), {{"DISPLAY", display}});
        return child.wait();
    }

    Child server;
    std::string display;
};

// A private message bus standing in for the system and session buses.
struct PrivateBus {
    PrivateBus() : daemon({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, {}, true) {
        address = daemon.report();
    }
    // A bus with the rules of `configFile` (e.g. one that starts no services by itself).
    explicit PrivateBus(const std::string& configFile)
        : daemon({"dbus-daemon", "--config-file=" + configFile, "--nofork", "--print-address={fd}"}, {}, true) {
        address = daemon.report();
    }
    ~PrivateBus() {
        for (const auto& name : names) QDBusConnection::disconnectFromBus(name);
    }
    QDBusConnection connect() {
        static int counter = 0;
        names.push_back(QStringLiteral("private-bus-%1").arg(++counter));
        return QDBusConnection::connectToBus(QString::fromStdString(address), names.back());
    }
    // Starts python3-dbusmock on this bus and waits until it owns `busName`.
    Child mock(std::vector<std::string> args, const QString& busName, const QDBusConnection& connection) const {
        args.insert(args.begin(), {"/usr/bin/python3", "-m", "dbusmock"});
        Child child(args, {{"DBUS_SYSTEM_BUS_ADDRESS", address}, {"DBUS_SESSION_BUS_ADDRESS", address}});
        waitUntil([&] { return connection.interface()->isServiceRegistered(busName).value(); });
        return child;
    }

    Child daemon;
    std::string address;
    QStringList names;
};

}  // namespace corvane::test
