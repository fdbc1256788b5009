// How long the rest-locked shield stays out of place when another client unmaps, moves or resizes
// one of its windows: from the request (sent on the client's own connection) until the client
// reads the window back mapped, where it was and as large. Prints median, p95 and longest in
// milliseconds for each (the goal is one display frame, 20 ms), and how often the keyboard was not
// held again a moment later (looked at apart: the look itself is a grab that would be in the way).
//   corvane-overlay-restore [times]
#include <xcb/xcb.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "fakes/FakeHotKey.h"
#include "overlay/OverlayController.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11OverlayPlatform.h"
#include "overlay/X11TestSupport.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// A wait that runs out is not dropped: it enters the figures as a sample slightly above this
// value.
constexpr double kGiveUpMs = 2000;

struct Client {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    ~Client() { xcb_disconnect(c); }

    // Position is relative to the parent window, so the wanted geometry must have been read by the
    // same request. Viewable also requires every ancestor to be mapped. A missing reply, as for a
    // destroyed window, counts as not back.
    bool back(xcb_window_t window, const xcb_get_geometry_reply_t& want) {
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        const bool ok = attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                        geometry->x == want.x && geometry->y == want.y && geometry->width == want.width &&
                        geometry->height == want.height;
        std::free(attributes);
        std::free(geometry);
        return ok;
    }
    // Tries to take the keyboard: the server answers "already grabbed" only if another client has
    // it. A grab that succeeds is given up again, or this client would itself keep the keyboard
    // from the shield. Any other status, or no reply, counts as not held.
    bool keyboardHeld() {
        auto* reply = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        const bool held = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        std::free(reply);
        return held;
    }
    // The server handles one connection's requests in order, so even the first look comes after
    // the change and cannot mistake the untouched window for a restored one.
    double outOfPlace(xcb_window_t window, const xcb_get_geometry_reply_t& want, const std::function<void()>& request) {
        const auto start = Clock::now();
        request();
        xcb_flush(c);
        for (;;) {
            // Read before the look, so the last look's own round trips are left out: with looks
            // begun at 0.1, 0.4 and 0.7 ms and the window back in the third, the result is 0.7.
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (back(window, want) || ms > kGiveUpMs) return ms;
        }
    }
};

// Needs at least one sample, which main checks first. With 100 sorted samples the median is index
// 50 and p95 index 95; the clamp keeps a quantile of 1 inside the vector.
void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
    const auto late = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 20; });
    std::printf("%-7s n=%zu  median %.2f  p95 %.2f  max %.2f ms  over 20 ms: %td\n", what, ms.size(), at(0.5), at(0.95),
                ms.back(), late);
}

}  // namespace

int main(int argc, char** argv) {
    const int times = argc > 1 ? std::atoi(argv[1]) : 100;
    QApplication* app = testing::x11App();
    if (!app) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }
    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    controller.setLocked(true);
    // Rounds begin only once the grab is in place; otherwise the first keyboard looks could count
    // a grab that had not been made yet.
    testing::waitUntil([&] { return platform.holdsInputGrab(); });
    auto& panel = static_cast<ShieldPanel&>(*controller.panels().begin()->second);
    // Fetched here because widgets belong to the main thread; the other thread works with the bare
    // window number.
    const auto window = xcb_window_t(panel.winId());

    std::vector<double> unmaps, moves, resizes;
    int keyboardFree = 0;
    std::atomic<bool> done = false;
    // Polling blocks its thread, so it runs beside the main thread, which goes on handling Qt's
    // events. The vectors and the counter are unlocked: this thread alone writes them, and main
    // reads them after the join.
    std::thread attacker([&] {
        Client client;
        // Read once before anything is disturbed and compared against in every round. Without a
        // reply no round runs, and main ends with status 1 on the empty results.
        auto* want = xcb_get_geometry_reply(client.c, xcb_get_geometry(client.c, window), nullptr);
        auto pause = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            keyboardFree += !client.keyboardHeld();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        for (int i = 0; i < times && want; ++i) {
            unmaps.push_back(client.outOfPlace(window, *want, [&] { xcb_unmap_window(client.c, window); }));
            pause();
            moves.push_back(client.outOfPlace(window, *want, [&] {
                // Values must follow the order of the mask bits, x before y here and width before
                // height below.
                const std::uint32_t at[] = {3000, 3000};
                xcb_configure_window(client.c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
            }));
            pause();
            resizes.push_back(client.outOfPlace(window, *want, [&] {
                // One pixel is the smallest size X accepts; zero would be refused as an error.
                const std::uint32_t size[] = {1, 1};
                xcb_configure_window(client.c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            }));
            pause();
        }
        std::free(want);
        done = true;
    });
    // Polling the flag also works if the thread finishes before the event loop starts, when a
    // direct quit would be lost.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done) QCoreApplication::quit();
    });
    poll.start(20);
    QCoreApplication::exec();
    attacker.join();

    double load[3] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    std::printf("shield window out of place until back, keyboard held (load average %.2f):\n", load[0]);
    if (unmaps.empty()) return 1;
    report("unmap", unmaps);
    report("move", moves);
    report("resize", resizes);
    // Each round looks at the keyboard three times, once after each kind of change, so 100 rounds
    // give 300 looks.
    std::printf("keyboard not held 30 ms after: %d of %zu\n", keyboardFree, 3 * unmaps.size());
    return 0;
}
