#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class QWindow;

namespace corvane {

// Our windows over covered screens as compositors see them. Compositors (picom) make windows
// typed normal or utility, or untyped, translucent or dim when they are not focused, whatever the
// windows ask, and the shield never has the focus; windows typed as docks count as always focused,
// so no setting for inactive windows or focus reaches them. The shield's panels are docks from the
// start; our other windows shown over them (the notch, the owner prompt) are docks while covered
// and get their own types back afterwards.
class X11CoverTypes {
public:
    explicit X11CoverTypes(xcb_connection_t* connection);
    ~X11CoverTypes();
    X11CoverTypes(const X11CoverTypes&) = delete;
    X11CoverTypes& operator=(const X11CoverTypes&) = delete;

    // Types `window` so compositors never dim it or make it translucent as inactive.
    static void markNeverDimmed(xcb_connection_t* connection, std::uint32_t window);

    // Types `windows` (ours, shown over the shield), and from here on every window of ours as it
    // is shown, until uncover().
    void cover(const std::vector<QWindow*>& windows);
    // Gives every window typed since cover() its own type back.
    void uncover();

private:
    class ShowFilter;

    void retype(std::uint32_t window);

    xcb_connection_t* c_;
    xcb_atom_t typeAtom_ = XCB_ATOM_NONE;
    xcb_atom_t dockAtom_ = XCB_ATOM_NONE;
    // The windows typed since cover(), with the types they had.
    std::map<std::uint32_t, std::vector<std::uint32_t>> retyped_;
    std::unique_ptr<ShowFilter> showFilter_;
};

}  // namespace corvane
