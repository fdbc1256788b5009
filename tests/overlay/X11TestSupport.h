#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <memory>
#include <optional>
#include <QRect>
#include <initializer_list>
#include <vector>

#include "XvfbServer.h"
#include "overlay/X11Screen.h"

namespace corvane::testing {

// The test process's own X server, split into two monitors side by side, with an xcb Qt
// application on it. Made once per process.
inline XvfbServer& twoMonitorServer() {
    static XvfbServer* server = [] {
        auto* s = new XvfbServer(1920, 1080);
        if (s->running()) {
            s->run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen");
            s->run("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none");
        }
        return s;
    }();
    return *server;
}

// A display with two screens, 1920×1080 and 1024×768.
inline XvfbServer& twoScreenServer() {
    static XvfbServer* server = new XvfbServer(1920, 1080, "1024x768");
    return *server;
}

// The application on `server`, made by the first call of the process; null when that call named
// another server.
inline QApplication* x11App(XvfbServer& (*chosen)() = twoMonitorServer) {
    static auto* const first = chosen;
    if (chosen != first) return nullptr;
    static QApplication* app = [] () -> QApplication* {
        XvfbServer& server = first();
        if (!server.running()) return nullptr;
        // A scaled desktop, as a high-density screen's settings make it: the test's environment
        // names the dots per inch Qt reads from the X resources.
        if (const char* dpi = std::getenv("CORVANE_TEST_XFT_DPI")) {
            char path[] = "/tmp/corvane-xresources-XXXXXX";
            const int fd = mkstemp(path);
            if (fd >= 0) {
                const std::string line = std::string("Xft.dpi: ") + dpi + "\n";
                if (write(fd, line.data(), line.size()) == ssize_t(line.size())) server.run(std::string("xrdb -merge ") + path);
                close(fd);
                unlink(path);
            }
        }
        setenv("DISPLAY", server.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "corvane_overlay_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// Runs the event loop until `done` holds or `timeoutMs` passes; true when it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A window of "another application": its own connection and no _NET_WM_PID of ours, so captures
// include it. It records the input events it receives.
class ForeignWindow {
public:
    // `display` (null: $DISPLAY) may name another screen of the display (":N.1").
    ForeignWindow(int x, int y, int width, int height, std::uint32_t background, const char* display = nullptr) {
        int screenNumber = 0;
        c_ = xcb_connect(display, &screenNumber);
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
        xcb_screen_t* screen = roots.data;
        root_ = screen->root;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {background, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS |
                                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                                        XCB_EVENT_MASK_FOCUS_CHANGE};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        waitUntil([&] {
            pump();
            return mapped_;
        });
    }
    ~ForeignWindow() { xcb_disconnect(c_); }

    // Vertical stripes of `stripe` pixels in two colours over the whole window.
    void drawStripes(int width, int height, int stripe, std::uint32_t a, std::uint32_t b) {
        std::vector<std::uint32_t> pixels(std::size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pixels[std::size_t(y) * width + x] = (x / stripe) % 2 ? b : a;
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, window_, 0, nullptr);
        // In bands, to stay under the request size limit.
        const int band = 64;
        for (int y = 0; y < height; y += band) {
            const int rows = std::min(band, height - y);
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc, width, rows, 0, y, 0, 24,
                          rows * width * 4, reinterpret_cast<const std::uint8_t*>(&pixels[std::size_t(y) * width]));
        }
        xcb_free_gc(c_, gc);
        xcb_aux_sync();
    }

    // No background from here on, as most toolkits' windows have: what the window shows is only
    // what its program draws.
    void dropBackground() {
        const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
        xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXMAP, &none);
        xcb_aux_sync();
    }

    // To the top of the stacking order, as a window that wants to be seen does it.
    void raise() {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_aux_sync();
    }
    void focus() {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_aux_sync();
    }
    xcb_window_t focusedWindow() {
        auto* reply = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return focus;
    }
    void setRootCardinal(const char* name, std::uint32_t value) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom(name), XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(c_);
    }
    xcb_atom_t atom(const char* name) { return internAtom(c_, name); }

    // A picture on the root window, left as programs that set wallpapers leave it.
    void setRootWallpaper(std::uint32_t colour) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, screen->root_depth, pixmap, root_, screen->width_in_pixels, screen->height_in_pixels);
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, pixmap, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
        xcb_poly_fill_rectangle(c_, pixmap, gc, 1, &all);
        xcb_free_gc(c_, gc);
        xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        xcb_aux_sync();
    }
    void clearRootWallpaper() {
        xcb_delete_property(c_, root_, atom("_XROOTPMAP_ID"));
        const std::uint32_t black = 0;
        xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXEL, &black);
        xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
        xcb_aux_sync();
    }
    // Takes `child` in at (x, y), as a window manager's frame does; release() gives it back.
    void adopt(std::uint32_t child, int x, int y) {
        xcb_reparent_window(c_, child, window_, x, y);
        xcb_aux_sync();
    }
    void release(std::uint32_t child) {
        xcb_reparent_window(c_, child, root_, 0, 0);
        xcb_aux_sync();
    }

    void pump() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            switch (e->response_type & 0x7f) {
                case XCB_BUTTON_PRESS: ++buttonPresses; break;
                case XCB_KEY_PRESS: ++keyPresses; break;
                case XCB_FOCUS_IN:
                    // The focus on this window itself, not on the pointer's way through it.
                    if (reinterpret_cast<xcb_focus_in_event_t*>(e)->detail != XCB_NOTIFY_DETAIL_POINTER) ++focusIns;
                    break;
                case XCB_MAP_NOTIFY: mapped_ = true; break;
                default: break;
            }
            std::free(e);
        }
    }

    xcb_window_t id() const { return window_; }
    int buttonPresses = 0;
    int keyPresses = 0;
    int focusIns = 0;

private:
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_window_t window_;
    bool mapped_ = false;
};

// A window no window manager frames (override-redirect, as popups and notifications are), of
// another application, typed `type` ("_NET_WM_WINDOW_TYPE_UTILITY"...) and asking a compositor for
// `opacity` (0 to 1; none: stating no opacity of its own), filled with `colour`.
class UnframedWindow {
public:
    UnframedWindow(const QRect& frame, std::uint32_t colour, const char* type, std::optional<double> opacity)
        : c_(xcb_connect(nullptr, nullptr)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {colour, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(frame.x()),
                          std::int16_t(frame.y()), std::uint16_t(frame.width()), std::uint16_t(frame.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        const xcb_atom_t typed = atom(type);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                            &typed);
        if (opacity) {
            const auto asked = std::uint32_t(*opacity * 0xffffffffu);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL,
                                32, 1, &asked);
        }
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        bool mapped = false;
        waitUntil([&] {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                mapped = mapped || (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
                std::free(e);
            }
            return mapped;
        });
    }
    ~UnframedWindow() { xcb_disconnect(c_); }
    UnframedWindow(const UnframedWindow&) = delete;
    UnframedWindow& operator=(const UnframedWindow&) = delete;

    // Takes the input focus, as a rest-locked shield does.
    void focus() {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    xcb_atom_t atom(const char* name) { return internAtom(c_, name); }

    xcb_connection_t* c_;
    xcb_window_t window_;
};

// Another client of the same display going after the shield's windows, as any program of the
// user may: it unmaps, moves, resizes, reparents and destroys windows that are not its own.
class Tamperer {
public:
    // `display` null: $DISPLAY.
    explicit Tamperer(const char* display = nullptr) : c_(xcb_connect(display, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~Tamperer() { xcb_disconnect(c_); }

    void destroy(std::uint32_t window) {
        xcb_destroy_window(c_, window);
        sync();
    }
    // To the top of its siblings, whoever's it is.
    void raise(std::uint32_t window) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        sync();
    }
    // Unmaps the window and takes the keyboard in one go, before its owner can answer: true when
    // the keyboard was had.
    bool unmapAndGrab(std::uint32_t window) {
        xcb_unmap_window(c_, window);
        return grabKeyboard();
    }
    // True when the keyboard was had.
    bool grabKeyboard() {
        auto* reply = xcb_grab_keyboard_reply(
            c_, xcb_grab_keyboard(c_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        return ok;
    }
    void ungrab() {
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        sync();
    }
    // Whether nobody holds the keyboard (let go again at once).
    bool keyboardFree() {
        auto* reply = xcb_grab_keyboard_reply(
            c_, xcb_grab_keyboard(c_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        const bool free = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        if (free) ungrab();
        return free;
    }
    // Mapped on the root, at `frame` (none: anywhere), unbordered.
    bool isInPlace(std::uint32_t window, const std::optional<QRect>& frame = std::nullopt) {
        auto* attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr);
        const bool ok = attributes && geometry && tree && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                        tree->parent == root_ &&
                        (!frame || QRect(geometry->x, geometry->y, geometry->width, geometry->height) == *frame) &&
                        geometry->border_width == 0;
        std::free(attributes);
        std::free(geometry);
        std::free(tree);
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);  // the errors of a gone window
        return ok;
    }
    // Gives the window an outline and input region of `rects` (none: nothing of it shows).
    void shape(std::uint32_t window, std::initializer_list<xcb_rectangle_t> rects) {
        for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
            xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                                 std::uint32_t(rects.size()), rects.begin());
        }
        sync();
    }
    bool isShaped(std::uint32_t window) {
        auto* extents = xcb_shape_query_extents_reply(c_, xcb_shape_query_extents(c_, window), nullptr);
        const bool shaped = !extents || extents->bounding_shaped || extents->clip_shaped;
        std::free(extents);
        return shaped;
    }
    // The window's opacity for a compositor, 0 to 1, as `xprop -set _NET_WM_WINDOW_OPACITY` sets it.
    void setOpacity(std::uint32_t window, double opacity) {
        const auto value = std::uint32_t(opacity * 0xffffffffu);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 32, 1,
                            &value);
        sync();
    }
    void deleteOpacity(std::uint32_t window) {
        xcb_delete_property(c_, window, atom("_NET_WM_WINDOW_OPACITY"));
        sync();
    }
    // None when the window states no opacity of its own.
    std::optional<double> opacity(std::uint32_t window) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<double> value;
        if (reply && xcb_get_property_value_length(reply) == 4)
            value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) / double(0xffffffffu);
        std::free(reply);
        return value;
    }
    // Takes the window's contents off the screen, into a pixmap of this client's, for as long as
    // this client lives or until unredirect(): true when the server agreed.
    bool redirect(std::uint32_t window) {
        xcb_generic_error_t* error =
            xcb_request_check(c_, xcb_composite_redirect_window_checked(c_, window, XCB_COMPOSITE_REDIRECT_MANUAL));
        std::free(error);
        return !error;
    }
    void unredirect(std::uint32_t window) {
        xcb_composite_unredirect_window(c_, window, XCB_COMPOSITE_REDIRECT_MANUAL);
        sync();
    }

    // The screen's pixels in `area`, row by row (none when it cannot be read).
    std::vector<std::uint32_t> pixels(const QRect& area) {
        auto* image = xcb_get_image_reply(c_,
                                          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(area.x()),
                                                        std::int16_t(area.y()), std::uint16_t(area.width()),
                                                        std::uint16_t(area.height()), ~0u),
                                          nullptr);
        if (!image) return {};
        const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        std::vector<std::uint32_t> result(data, data + xcb_get_image_data_length(image) / 4);
        std::free(image);
        return result;
    }
    // How many pixels of `area` on the screen have exactly one of `colours`.
    int pixelsOf(const QRect& area, std::initializer_list<std::uint32_t> colours) {
        auto* image = xcb_get_image_reply(c_,
                                          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(area.x()),
                                                        std::int16_t(area.y()), std::uint16_t(area.width()),
                                                        std::uint16_t(area.height()), ~0u),
                                          nullptr);
        if (!image) return -1;
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        const int count = xcb_get_image_data_length(image) / 4;
        int found = 0;
        for (int i = 0; i < count; ++i) {
            for (std::uint32_t colour : colours) found += (pixels[i] & 0xffffffu) == colour;
        }
        std::free(image);
        return found;
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_atom_t atom(const char* name) { return internAtom(c_, name); }

    xcb_connection_t* c_;
    xcb_window_t root_;
};

// A compositing manager (xcompmgr, picom) on the test's display, ended with the object. Ready once
// it owns the display's compositing selection and has the screen redirected: picom takes the
// selection before it sets up its drawing, and what a window draws before the redirection is lost.
class Compositor {
public:
    explicit Compositor(std::vector<std::string> command) {
        // Made before the fork: the child of a process with threads only execs.
        std::vector<char*> argv;
        for (std::string& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
        const xcb_atom_t selection = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        bool ended = false;
        ready_ = pid_ > 0 && waitUntil([&] {
                     if (waitpid(pid_, nullptr, WNOHANG) == pid_) return ended = true;
                     auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
                     const bool owned = owner && owner->owner != XCB_NONE;
                     std::free(owner);
                     return owned;
                 }) && !ended;
        // A window's pixmap can be named only once the window is redirected.
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t probe = xcb_generate_id(c);
        const std::uint32_t unframed = 1;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, -2, -2, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &unframed);
        xcb_map_window(c, probe);
        std::free(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        ready_ = ready_ && waitUntil([&] {
                     if (waitpid(pid_, nullptr, WNOHANG) == pid_) return ended = true;
                     const xcb_pixmap_t pixmap = xcb_generate_id(c);
                     xcb_generic_error_t* error =
                         xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, probe, pixmap));
                     if (error) {
                         std::free(error);
                         return false;
                     }
                     xcb_free_pixmap(c, pixmap);
                     return true;
                 }) && !ended;
        if (ended) pid_ = -1;
        xcb_disconnect(c);
    }
    ~Compositor() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace corvane::testing
