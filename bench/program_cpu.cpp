// Processor time and memory of the running program: the replayed owner sits still in front of the
// camera on a private desktop (JPEG frames, decoded like a camera's MJPEG); the tool reads the
// program's CPU time, per thread, and resident memory from /proc at 8 frames a second (the first
// seconds of watching) and once the shield has settled at 4.
//   corvane-program-cpu [seconds]   (30 by default)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "program/Desktop.h"
#include "program/ReplayScene.h"

namespace {

using namespace corvane::testing;

// User and system seconds from a /proc stat line.
double statSeconds(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor seconds of the whole process and of each of its threads by name.
struct Usage {
    double total = 0;
    std::map<std::string, double> threads;
};

Usage usage(pid_t pid) {
    namespace fs = std::filesystem;
    const fs::path proc = "/proc/" + std::to_string(pid);
    Usage u{statSeconds(proc / "stat"), {}};
    std::error_code error;
    for (const auto& task : fs::directory_iterator(proc / "task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        u.threads[name] += statSeconds(task.path() / "stat");
    }
    return u;
}

// "VmRSS" or "VmHWM" in megabytes.
double memoryMB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

double wall() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Percent of one core over `seconds`, with the threads that used at least a tenth of a percent.
double measure(pid_t pid, double seconds, const char* title) {
    const Usage before = usage(pid);
    const double t0 = wall();
    sleep(static_cast<unsigned>(seconds));
    const Usage after = usage(pid);
    const double elapsed = wall() - t0;
    const double percent = 100.0 * (after.total - before.total) / elapsed;
    std::printf("%s: %.1f %% of one core\n", title, percent);
    for (const auto& [name, cpu] : after.threads) {
        const auto earlier = before.threads.find(name);
        const double share = 100.0 * (cpu - (earlier == before.threads.end() ? 0 : earlier->second)) / elapsed;
        if (share >= 0.1) std::printf("    %-16s %.1f %%\n", name.c_str(), share);
    }
    return percent;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 30;
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("corvane-cpu-" + std::to_string(getpid()));
    fs::remove_all(folder);

    const cv::Mat owner = ReplayScene::owner(CORVANE_TEST_DATA "/johns/John_Salley/000179_02159509.jpg");
    ReplayScene scene(folder / "frames", "jpg");
    scene.add(owner, 1);
    const auto calibration = ReplayScene::calibrationFor(owner);
    if (!calibration) {
        std::fprintf(stderr, "no face in the composed frame\n");
        return 1;
    }
    ReplayScene::storeCalibratedAndOn(folder / "config", *calibration);

    Desktop desktop(1920, 1080);
    if (!desktop.running()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    auto env = desktop.env();
    env["XDG_CONFIG_HOME"] = (folder / "config").string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder / "no-bus").string();
    const std::string log = (folder / "corvane.log").string();
    Child program({CORVANE_PROGRAM, "--camera", "replay-loop:" + (folder / "frames").string()}, env, log);
    if (!waitFor([&] { return contents(log).find("status: Watching") != std::string::npos; }, 60)) {
        std::fprintf(stderr, "the program never watched:\n%s", contents(log).c_str());
        return 1;
    }
    // The models load in the first second of watching. The shield settles after 10 s without a
    // pending timer and then asks for 4 frames a second.
    sleep(2);
    measure(program.pid(), 7, "CPU at 8 frames/s (seconds 2 to 9 of watching)");
    sleep(3);
    measure(program.pid(), seconds, ("CPU at 4 frames/s (settled, " + std::to_string(int(seconds)) + " s)").c_str());
    std::printf("Resident memory: %.0f MB now, %.0f MB at most\n", memoryMB(program.pid(), "VmRSS"),
                memoryMB(program.pid(), "VmHWM"));
    program.stop();
    fs::remove_all(folder);
    return 0;
}
