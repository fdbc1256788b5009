// Processor time and memory of the running program: the replayed owner sits still in front of the
// camera on a private desktop; the tool reads the program's CPU time and resident memory from /proc
// at 8 frames a second (the first seconds of watching) and once the shield has settled at 4.
//   corvane-program-cpu [seconds]   (30 by default)
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "program/Desktop.h"
#include "program/ReplayScene.h"

namespace {

using namespace corvane::testing;

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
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

// Percent of one core over `seconds`.
double measure(pid_t pid, double seconds) {
    const double cpu0 = cpuSeconds(pid), t0 = wall();
    sleep(static_cast<unsigned>(seconds));
    return 100.0 * (cpuSeconds(pid) - cpu0) / (wall() - t0);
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
    ReplayScene scene(folder / "frames");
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
    // The shield settles after 10 s without a pending timer and then asks for 4 frames a second.
    const double fast = measure(program.pid(), 9);
    sleep(3);
    const double slow = measure(program.pid(), seconds);
    std::printf("CPU at 8 frames/s (first 9 s of watching): %.1f %% of one core\n", fast);
    std::printf("CPU at 4 frames/s (settled, %.0f s):        %.1f %% of one core\n", seconds, slow);
    std::printf("Resident memory: %.0f MB now, %.0f MB at most\n", memoryMB(program.pid(), "VmRSS"),
                memoryMB(program.pid(), "VmHWM"));
    program.stop();
    fs::remove_all(folder);
    return 0;
}
