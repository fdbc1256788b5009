#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWindow;

namespace corvane {

// Our windows over covered screens as compositors see them. Compositors (picom) make windows
// typed normal or utility, or untyped, translucent or dim when they are not focused, and apply
// their rules for active or focused windows and their opacity rules to any window that states no
// opacity of its own. Windows typed as docks count as always focused, so no setting for inactive
// windows or focus reaches them, and a window's own opacity (_NET_WM_WINDOW_OPACITY) comes before
// the rules for active windows, for types and by pattern. The shield's panels are opaque docks
// from the start; our other windows shown over them (the notch, the owner prompt, a menu) are
// while covered and get their own type and opacity back afterwards.
class X11CoverTypes {
public:
    explicit X11CoverTypes(xcb_connection_t* connection);
    ~X11CoverTypes();
    X11CoverTypes(const X11CoverTypes&) = delete;
    X11CoverTypes& operator=(const X11CoverTypes&) = delete;

    // A window's own opacity when it is fully opaque.
    static constexpr std::uint32_t kOpaque = 0xffffffffu;

    // Types `window` as a dock and states it fully opaque, so compositors never dim it or make it
    // translucent.
    static void markNeverDimmed(xcb_connection_t* connection, std::uint32_t window);

    // Marks `windows` (ours, shown over the shield) so, and from here on every window of ours as it
    // is shown, until uncover().
    void cover(const std::vector<QWindow*>& windows);
    // Gives every window marked since cover() its own type and opacity back.
    void uncover();

private:
    class ShowFilter;

    void retype(std::uint32_t window);

    struct Had {
        std::vector<std::uint32_t> types;
        std::optional<std::uint32_t> opacity;
    };

    xcb_connection_t* c_;
    xcb_atom_t typeAtom_ = XCB_ATOM_NONE;
    xcb_atom_t dockAtom_ = XCB_ATOM_NONE;
    xcb_atom_t opacityAtom_ = XCB_ATOM_NONE;
    // The windows marked since cover(), with the types and opacity they had.
    std::map<std::uint32_t, Had> retyped_;
    std::unique_ptr<ShowFilter> showFilter_;
};

}  // namespace corvane
