#pragma once

#include <xcb/xcb.h>

#include <QImage>
#include <QObject>
#include <QRegion>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "overlay/OverlayPlatform.h"
#include "overlay/ScreenBackdrop.h"

struct xcb_connection_t;
class QSocketNotifier;

namespace corvane {

// Thrown when the X server refuses or fails a request; the text names what failed.
// The atom of `name`, or none when the server cannot be asked.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name);

class X11Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the displays and their pictures from the X server over a connection of its own.
// Our windows are left out of a capture by drawing the root's background and every other top-level
// window from its own off-screen contents (Composite), so the shield panels need not move for it.
// Windows keep off-screen contents only while a capture needs them: a covered window stays
// unreadable to other programs the rest of the time. Thread-safe: one capture at a time.
class X11ScreenSource : public ScreenBackdrop::Source {
public:
    // Connects to `display` (null: $DISPLAY). Throws X11Error when that fails.
    explicit X11ScreenSource(const char* display = nullptr);
    ~X11ScreenSource() override;
    X11ScreenSource(const X11ScreenSource&) = delete;
    X11ScreenSource& operator=(const X11ScreenSource&) = delete;

    // Each RandR monitor, its number the atom of its name, and the parts of the screen that no
    // monitor shows (see coverWholeScreen); the whole root without RandR.
    std::vector<DisplayInfo> displays() override;
    // The part of the screen under `frame` at a quarter of its size, without this process's
    // windows (when the server offers Composite). Throws X11Error. With the token of prepare(),
    // what lay under our own windows then is drawn as it was last seen.
    QImage capture(const Rect& frame, const void* prepared) override;

    bool leavesOutOwnWindows() const;

    // Readies a capture: keeps every top-level window's contents off screen for as long as the
    // token is held (when the server has Composite), notes where our own windows lie, and keeps the
    // root's bare pixels for where our windows will lie over them. Take it before anything of ours
    // covers what is to be captured: a window redirected while covered has only its background
    // until its program draws it again. Pass it to capture() and no other source's.
    std::shared_ptr<void> prepare();

  private:
    // The redirection alone, counted; none without Composite.
    std::shared_ptr<void> holdRedirection();
    struct Prepared;
    struct TopLevel {
        std::uint32_t window;
        std::uint32_t visual;
        QRect outer;
        bool ours;
    };
    // The viewable input-output windows on the root, bottom to top.
    std::vector<TopLevel> topLevels();
    QSize rootSize();
    void keepRootSnapshot(const QRegion& bare, QSize root);
    bool isOurs(std::uint32_t window, int depth = 3);
    std::uint32_t wallpaperPixmap();
    QRegion boundingShape(std::uint32_t window, const QRect& outer);

    struct State;
    std::unique_ptr<State> d;
};

// The property compositors read a window's opacity from (xcompmgr, picom, and the desktops' own).
inline constexpr const char* kOpacityProperty = "_NET_WM_WINDOW_OPACITY";

// Numbers of the displays on screens of the X display other than the one we were started on
// (atoms name monitors on every screen alike, so theirs cannot be used).
constexpr std::uint32_t kOtherScreenNumber = 0xe0000000u;

// Reports display layout changes (RandR), workspace changes (_NET_CURRENT_DESKTOP on the root
// window), top-level windows being mapped or restacked, and windows being unmapped, destroyed,
// moved, resized or reparented (top-level ones and those given to watchWindow()), and the shape or
// opacity of a watched window being changed, on the main thread.
class X11DisplayWatcher : public QObject {
    Q_OBJECT
public:
    explicit X11DisplayWatcher(const char* display = nullptr, QObject* parent = nullptr);
    ~X11DisplayWatcher() override;

    // The displays of every screen of the X display: those of the screen we were started on as
    // X11ScreenSource lists them, then the others', numbered from kOtherScreenNumber.
    std::vector<DisplayInfo> displays();
    int defaultScreen() const { return defaultScreen_; }
    // The root window of a screen of the display (the default screen's for one it does not have).
    std::uint32_t root(int screen) const {
        return screen >= 0 && std::size_t(screen) < roots_.size() ? roots_[std::size_t(screen)] : root_;
    }
    // The viewable input-output windows on the root, bottom to top.
    std::vector<std::uint32_t> viewableTopLevels() { return viewableTopLevels(root_); }
    // The same for each screen's root.
    std::vector<std::vector<std::uint32_t>> viewableTopLevelsOfEveryScreen();

    std::function<void()> onDisplaysChanged;
    std::function<void()> onWorkspaceChanged;
    std::function<void()> onStackingChanged;
    // The windows an unmap, destroy, configure, reparent, shape or opacity change named, once per burst.
    std::function<void(const std::vector<std::uint32_t>&)> onWindowsChanged;

    // Reports the structure, shape and opacity changes of `window` wherever it lies (a window
    // manager's frame, or another client's window it was moved into).
    void watchWindow(std::uint32_t window);

private:
    void drain();
    bool drainOnce();
    std::vector<std::uint32_t> viewableTopLevels(std::uint32_t root);

    xcb_connection_t* connection_ = nullptr;
    std::unique_ptr<X11ScreenSource> source_;
    QSocketNotifier* notifier_ = nullptr;
    std::uint8_t randrEventBase_ = 0;
    std::uint8_t shapeEventBase_ = 0;
    std::uint32_t opacityAtom_ = 0;
    bool randr15_ = false;
    std::uint32_t currentDesktopAtom_ = 0;
    std::uint32_t root_ = 0;
    int defaultScreen_ = 0;
    std::vector<std::uint32_t> roots_;  // every screen's, in the display's order
};

}  // namespace corvane
