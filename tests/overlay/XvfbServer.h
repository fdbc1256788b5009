#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::testing {

// A private X server for one test process, stopped with it (also when the process dies).
class XvfbServer {
public:
    // `secondScreen` ("WxH"): the display gets a second screen of that size (":N.1").
    XvfbServer(int width, int height, const std::string& secondScreen = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const std::string fd = std::to_string(fds[1]);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            // -noreset keeps monitors set with xrandr when their client disconnects.
            const std::string second = secondScreen + "x24";
            if (secondScreen.empty()) {
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
                       screen.c_str(), static_cast<char*>(nullptr));
            } else {
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
                       screen.c_str(), "-screen", "1", second.c_str(), static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        close(fds[1]);
        char buffer[32] = {};
        std::size_t used = 0;
        // Xvfb writes the display number once it accepts connections; bounded by its own exit.
        while (used < sizeof buffer - 1) {
            const ssize_t n = read(fds[0], buffer + used, sizeof buffer - 1 - used);
            if (n <= 0 || buffer[used + n - 1] == '\n') {
                if (n > 0) used += n;
                break;
            }
            used += n;
        }
        close(fds[0]);
        if (used > 0) display_ = ":" + std::string(buffer, used - (buffer[used - 1] == '\n' ? 1 : 0));
    }
    ~XvfbServer() { stop(); }
    // Ends the server, as a crash or a logout would end it for its clients.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return !display_.empty(); }
    pid_t pid() const { return pid_; }
    const std::string& display() const { return display_; }

    // Runs a command against this server; true when it exits 0.
    bool run(const std::string& command) const {
        const std::string line = "DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace corvane::testing
