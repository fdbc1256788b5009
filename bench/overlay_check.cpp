// Processor time of the shield's looks at the screen while it covers both monitors of a private X
// server: the marks read back at random moments (ShieldWatch::kLooksPerSecond on average) and
// changed every second. Measured as the program's own processor time and the X server's over wall
// time, in percent of one core, while covered with the looks running and while covered with them
// paused (as under a believed screen locker), in turns; the difference is their cost. The goal is
// under 0.5 % of a core.
// With `mirrored`, a third monitor of 1366x768 lies over the left one, as a mirrored projector
// does: the looks then also ask for the panels' stacking.
//   corvane-overlay-check [SECONDS [ROUNDS [mirrored]]]     (each phase, 10 s by default; 5 rounds)
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/FakeHotKey.h"
#include "overlay/OverlayController.h"
#include "overlay/X11OverlayPlatform.h"
#include "overlay/X11TestSupport.h"

namespace {

using namespace corvane;

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Processor time of another process, every thread of it: from the scheduler's own count in
// nanoseconds where the kernel keeps it, else from user and system time in clock ticks.
double otherProcessSeconds(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* tasks = opendir((base + "/task").c_str())) {
        double total = 0;
        bool any = false;
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream in(base + "/task/" + task->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (in >> ns) {
                total += double(ns) / 1e9;
                any = true;
            }
        }
        closedir(tasks);
        if (any) return total;
    }
    std::ifstream in(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Phase {
    double program = 0;  // percent of a core
    double server = 0;
    int looks = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    QApplication* app = testing::x11App();
    if (!app) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }
    const pid_t server = testing::twoMonitorServer().pid();
    const bool mirrored = argc > 3 && std::string(argv[3]) == "mirrored";
    if (mirrored) testing::twoMonitorServer().run("xrandr --setmonitor MIRROR 1366/361x768/203+0+0 none");
    testing::ForeignWindow behind(0, 0, 1920, 1080, 0xd02020);
    behind.drawStripes(1920, 1080, 6, 0xd02020, 0xffffff);

    X11OverlayPlatform platform;
    int unseen = 0;
    platform.onShieldUnseen = [&](const std::string&) { ++unseen; };
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    // Settled: the fade and the blurred pictures are in, the looks have begun.
    testing::waitUntil([&] {
        for (const auto& [number, panel] : controller.panels()) {
            if (!panel->holdsCapture()) return false;
        }
        return platform.shieldComparisons() >= 3;
    });

    auto measure = [&] {
        const double wall0 = wallSeconds(), own0 = processSeconds(), server0 = otherProcessSeconds(server);
        const int looks0 = platform.shieldComparisons();
        QEventLoop loop;
        QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
        const double wall = wallSeconds() - wall0;
        return Phase{100 * (processSeconds() - own0) / wall, 100 * (otherProcessSeconds(server) - server0) / wall,
                     platform.shieldComparisons() - looks0};
    };
    // Paused and running in turn, a few rounds: other load on the machine comes and goes, and the
    // middle round of each is reported.
    std::vector<Phase> paused, looking;
    for (int round = 0; round < rounds; ++round) {
        platform.setGrabYielded(true);
        paused.push_back(measure());
        platform.setGrabYielded(false);
        looking.push_back(measure());
    }
    auto median = [](std::vector<Phase> phases, double Phase::*field) {
        std::sort(phases.begin(), phases.end(), [&](const Phase& a, const Phase& b) { return a.*field < b.*field; });
        return phases[phases.size() / 2].*field;
    };
    std::vector<Phase> cost;
    for (int round = 0; round < rounds; ++round) {
        cost.push_back({looking[round].program - paused[round].program, looking[round].server - paused[round].server,
                        looking[round].looks});
    }
    int looks = 0;
    for (const Phase& phase : looking) looks += phase.looks;

    std::printf("covered, two monitors of 960x1080%s, %d rounds of %.0f s paused and %.0f s looking (percent of one core):\n",
                mirrored ? " and one of 1366x768 over them" : "", rounds, seconds, seconds);
    for (int round = 0; round < rounds; ++round) {
        std::printf("  round %d: looks running: program %.3f %%  X server %.3f %%  (%d looks); paused: program %.3f %%  "
                    "X server %.3f %%\n",
                    round + 1, looking[round].program, looking[round].server, looking[round].looks, paused[round].program,
                    paused[round].server);
    }
    std::printf("  looks a second: %.1f\n", looks / (rounds * seconds));
    std::printf("  cost of the looks (median): program %.3f %%  X server %.3f %%  together %.3f %%\n",
                median(cost, &Phase::program), median(cost, &Phase::server),
                median(cost, &Phase::program) + median(cost, &Phase::server));

    // One look after another, for what each costs without waking anything.
    {
        const double own0 = processSeconds(), server0 = otherProcessSeconds(server);
        const int looks0 = platform.shieldComparisons();
        for (int i = 0; i < 2000; ++i) platform.checkShield();
        const int n = platform.shieldComparisons() - looks0;
        std::printf("  one look back to back: program %.1f us  X server %.1f us  (%d looks)\n",
                    1e6 * (processSeconds() - own0) / n, 1e6 * (otherProcessSeconds(server) - server0) / n, n);
    }
    if (unseen) std::printf("  the shield was reported unseen %d times\n", unseen);
    return 0;
}
