#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "overlay/XvfbServer.h"

namespace corvane::testing {

inline bool waitFor(const std::function<bool()>& done, double seconds);

// A process this test started and stops by its pid (also when the test process dies).
class Child {
public:
    Child() = default;
    // `output` empty: to /dev/null.
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& output = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
            const int out = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
        return *this;
    }
    ~Child() { stop(); }

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Waits up to `seconds` for the process to end by itself; its wait status, or none while it
    // still runs (it is then left running).
    std::optional<int> wait(double seconds) {
        int status = 0;
        const bool ended = pid_ > 0 && waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ended) return std::nullopt;
        pid_ = -1;
        return status;
    }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Polls `done` until it holds or `seconds` pass; a bounded wait for another process, never a
// timing assumption.
inline bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

inline std::string procFile(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The children of `pid` that have ended and are not reaped.
inline std::vector<pid_t> defunctChildren(pid_t pid) {
    std::vector<pid_t> defunct;
    std::istringstream children(procFile(pid, "task/" + std::to_string(pid) + "/children"));
    for (pid_t child; children >> child;) {
        const std::string stat = procFile(child, "stat");
        const auto state = stat.rfind(") ");
        if (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0) defunct.push_back(child);
    }
    return defunct;
}

// The resident memory of `pid` (VmRSS) in kB; -1 when it cannot be read.
inline long residentKilobytes(pid_t pid) {
    std::istringstream status(procFile(pid, "status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A private X desktop: Xvfb, a window manager and a system tray.
class Desktop {
public:
    Desktop(int width, int height) : server_(width, height) {
        if (!server_.running()) return;
        windowManager_ = Child({"openbox", "--sm-disable"}, env());
        tray_ = Child({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                       "--height", "24", "--transparent", "false"},
                      env());
    }

    bool running() const { return server_.running(); }
    // The X server goes away under its clients.
    void stopServer() { server_.stop(); }
    const std::string& display() const { return server_.display(); }
    std::map<std::string, std::string> env() const { return {{"DISPLAY", display()}}; }
    std::string x(const std::string& command) const {
        return commandOutput("DISPLAY=" + display() + " " + command + " 2>/dev/null");
    }

private:
    XvfbServer server_;
    Child windowManager_;
    Child tray_;
};

}  // namespace corvane::testing
