// How long a window that puts itself over the shield stays on screen: override-redirect windows
// of another client pop up (each a new window), then one raises itself again and again, while the same client reads
// one of its pixels back from the screen until the shield has covered it. Prints each figure in
// milliseconds; the goal is one display frame (20 ms) per raise.
//   corvane-overlay-raise [raises]
#include <xcb/xcb.h>

#include <QApplication>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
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

constexpr std::uint32_t kBright = 0xff00ff;
constexpr double kGiveUpMs = 2000;

struct Intruder {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_window_t window = xcb_generate_id(c);

    Intruder() { create(); }
    ~Intruder() { xcb_disconnect(c); }

    // A new window maps on top of everything; one mapped again keeps its place under the shield.
    void create() {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const std::uint32_t values[] = {kBright, 1};
        window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 300, 300, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    }

    bool visible() {
        auto* image = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 400, 400, 1, 1, ~0u), nullptr);
        if (!image) return false;
        std::uint32_t pixel = 0;
        std::copy_n(xcb_get_image_data(image), std::min(4, xcb_get_image_data_length(image)),
                    reinterpret_cast<std::uint8_t*>(&pixel));
        std::free(image);
        return (pixel & 0xffffff) == kBright;
    }
    // Milliseconds from the request until the window's pixel is gone from the screen.
    double exposure(void (*request)(Intruder&)) {
        const auto start = Clock::now();
        request(*this);
        for (;;) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!visible() || ms > kGiveUpMs) return ms;
        }
    }
};

void report(const char* what, std::vector<double> ms, double periodMs) {
    std::sort(ms.begin(), ms.end());
    const double sum = std::accumulate(ms.begin(), ms.end(), 0.0);
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
    std::printf("%-6s n=%zu  median %.2f  p95 %.2f  max %.2f  mean %.2f ms", what, ms.size(), at(0.5), at(0.95),
                ms.back(), sum / ms.size());
    if (periodMs > 0) std::printf("  visible %.1f %% of the time", 100 * sum / (ms.size() * periodMs));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int raises = argc > 1 ? std::atoi(argv[1]) : 100;
    QApplication* app = testing::x11App();
    if (!app) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }
    X11OverlayPlatform platform;
    FakeHotKeyFactory hotKeys;
    OverlayController controller(platform, hotKeys);
    controller.show();
    testing::waitUntil([&] {
        for (const auto& [number, panel] : controller.panels()) {
            auto* widget = static_cast<ShieldPanel*>(panel.get());
            if (!widget->windowHandle() || !widget->windowHandle()->isExposed()) return false;
        }
        return true;
    });

    std::vector<double> maps, raised;
    std::atomic<bool> done = false;
    std::thread intruder([&] {
        Intruder w;
        constexpr int kPeriodMs = 100;  // the rhythm of a window that keeps raising itself
        for (int i = 0; i < 20; ++i) {
            maps.push_back(w.exposure([](Intruder& x) {
                xcb_map_window(x.c, x.window);
                xcb_flush(x.c);
            }));
            xcb_destroy_window(w.c, w.window);
            w.create();
            xcb_flush(w.c);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        xcb_map_window(w.c, w.window);
        xcb_flush(w.c);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
        for (int i = 0; i < raises; ++i) {
            const auto start = Clock::now();
            raised.push_back(w.exposure([](Intruder& x) {
                const std::uint32_t above = XCB_STACK_MODE_ABOVE;
                xcb_configure_window(x.c, x.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
                xcb_flush(x.c);
            }));
            std::this_thread::sleep_until(start + std::chrono::milliseconds(kPeriodMs));
        }
        done = true;
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done) QCoreApplication::quit();
    });
    poll.start(20);
    QCoreApplication::exec();
    intruder.join();

    double load[3] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    std::printf("window over the shield until covered (load average %.2f):\n", load[0]);
    report("map", maps, 0);
    report("raise", raised, 100);
    return 0;
}
