#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvane {

// The X connection that holds the cover up, passed on to the earlier release when it is put back:
// closing it takes the cover away.
inline constexpr const char* kCoverVariable = "CORVANE_UPDATE_COVER_FD";

// A window above the cover in its screen's stacking order.
struct StackedWindow {
    std::uint32_t id = 0;
    bool viewable = false;
    // The release under watch made it, or whose it is cannot be told.
    bool releases = false;
};

// Where the cover goes, given the windows above it from bottom to top: just above the highest one
// of another program that shows. None when it lies over all of them already. The release's own
// windows may lie over it: the release keeps its shield on top and counts what it has to put back.
std::optional<std::uint32_t> coverGoesAbove(std::span<const StackedWindow> aboveCover);

// Plain opaque windows over the whole of every X screen, in the shield's material, that cover the
// screens while a new release is tried. Mapped hidden (an empty shape) from the start, so that a
// compositor, which fades windows in as they are mapped, has nothing to fade when they show; typed
// and marked fully opaque as the shield is; click-through. Once shown they follow each screen's
// size and stay over other programs' windows. Closing the connection, by this process or the one
// it is passed on to, takes them away.
class ReleaseCover {
public:
    // None without a display; it says so.
    static std::unique_ptr<ReleaseCover> open();
    ~ReleaseCover();
    ReleaseCover(const ReleaseCover&) = delete;
    ReleaseCover& operator=(const ReleaseCover&) = delete;

    // The windows of this process group (the release under watch) may lie over the cover.
    void leaveAbove(pid_t group) { group_ = group; }
    void show();
    bool shown() const { return shown_; }

    // To wait on; while events wait that were read in already, it must not be waited on.
    int descriptor() const;
    bool hasQueuedEvents();
    // Takes what the display reported; false once the display has gone, and the cover with it.
    bool handleEvents();

    // Shows the cover and keeps it up across the exec to come: the connection stays open in the
    // program that runs next, named by kCoverVariable, and nothing is sent to it any more.
    void passOn();

private:
    struct Screen {
        std::uint32_t root = 0;
        std::uint32_t window = 0;
    };
    explicit ReleaseCover(xcb_connection_t* connection);
    void keepAbove();

    xcb_connection_t* c_;
    std::vector<Screen> screens_;
    bool shaped_ = false;
    bool knowsOwners_ = false;
    bool shown_ = false;
    pid_t group_ = 0;
    xcb_generic_event_t* queued_ = nullptr;
};

}  // namespace corvane
