// Processor time of the shield's looks at the screen while it covers both monitors of a private X
// server: the marks drawn anew and read back every few hundred milliseconds. Measured as the
// program's own processor time and the X server's over wall time, in percent of one core, while
// covered with the looks running and while covered with them paused (as under a believed screen
// locker); the difference is their cost. The goal is under 0.5 % of a core.
//   corvane-overlay-check [SECONDS]     (each phase; 20 by default)
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

// User and system time of another process, from /proc.
double otherProcessSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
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
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    QApplication* app = testing::x11App();
    if (!app) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }
    const pid_t server = testing::twoMonitorServer().pid();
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
    platform.setGrabYielded(true);
    const Phase paused = measure();
    platform.setGrabYielded(false);
    const Phase looking = measure();

    std::printf("covered, two monitors of 960x1080, %.0f s each (percent of one core):\n", seconds);
    std::printf("  looks running: program %.3f %%  X server %.3f %%  (%d looks)\n", looking.program, looking.server,
                looking.looks);
    std::printf("  looks paused:  program %.3f %%  X server %.3f %%  (%d looks)\n", paused.program, paused.server,
                paused.looks);
    std::printf("  cost of the looks: program %.3f %%  X server %.3f %%  together %.3f %%\n",
                looking.program - paused.program, looking.server - paused.server,
                looking.program - paused.program + looking.server - paused.server);
    if (unseen) std::printf("  the shield was reported unseen %d times\n", unseen);
    return 0;
}
