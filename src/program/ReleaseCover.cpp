/*
 * Lays a dark window over each X screen and keeps it above other programs' windows, without
 * lifting it over those of the release being started that lie on top. Where the display can shape
 * windows, they are mapped early with an empty shape, so show() only has to give them their full
 * one. From then on, events from the root windows lead handleEvents() to keepAbove(), which reads
 * the stacking order afresh. The windows live as long as the connection: the destructor ends both,
 * while passOn() leaves the open descriptor to the program executed next.
 */
#include "program/ReleaseCover.h"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace corvane {

namespace {

// The shield's own dark material.
constexpr std::uint16_t kMaterial[3] = {0x1c * 257, 0x1c * 257, 0x1e * 257};

// Creates the atom when the display does not know it yet; a failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::char_traits<char>::length(name)), name),
                                        nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// The reply belongs to the connection's own cache and must not be freed, unlike the other replies
// here.
bool present(xcb_connection_t* c, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* reply = xcb_get_extension_data(c, extension);
    return reply && reply->present;
}

// The process of the client that made `window`, as the display knows it; 0 when it does not.
pid_t ownerOf(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
    auto* reply = xcb_res_query_client_ids_reply(c, cookie, nullptr);
    if (!reply) return 0;
    pid_t pid = 0;
    // Only the process was asked for: an answer of one value is it.
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem; xcb_res_client_id_value_next(&ids)) {
        if (xcb_res_client_id_value_value_length(ids.data) == 1) pid = pid_t(*xcb_res_client_id_value_value(ids.data));
    }
    std::free(reply);
    return pid;
}

}  // namespace

// The list runs from bottom to top, so the search from its end finds the highest visible window
// that is not the release's. With A (another program's, visible), B (the release's) and C (another
// program's, hidden), C and B are passed over and A is returned: the cover goes between A and B.
// None means the cover can stay where it is.
std::optional<std::uint32_t> coverGoesAbove(std::span<const StackedWindow> aboveCover) {
    const auto highest = std::find_if(aboveCover.rbegin(), aboveCover.rend(),
                                      [](const StackedWindow& w) { return w.viewable && !w.releases; });
    if (highest == aboveCover.rend()) return std::nullopt;
    return highest->id;
}

std::unique_ptr<ReleaseCover> ReleaseCover::open() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        std::fputs("corvane: no X display: nothing covers the screens while the new release starts\n", stderr);
        return nullptr;
    }
    return std::unique_ptr<ReleaseCover>(new ReleaseCover(c));
}

ReleaseCover::ReleaseCover(xcb_connection_t* connection) : c_(connection) {
    // The release started from here does not hold the cover.
    fcntl(xcb_get_file_descriptor(c_), F_SETFD, FD_CLOEXEC);
    shaped_ = present(c_, &xcb_shape_id);
    knowsOwners_ = present(c_, &xcb_res_id);
    if (!knowsOwners_)
        std::fputs("corvane: the display cannot tell whose windows are whose: the cover is not raised over "
                   "windows shown after it\n",
                   stderr);
    const xcb_atom_t type = atom(c_, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t dock = atom(c_, "_NET_WM_WINDOW_TYPE_DOCK");
    const xcb_atom_t opacity = atom(c_, "_NET_WM_WINDOW_OPACITY");
    static constexpr char kName[] = "Corvane Cover";
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(c_)); roots.rem; xcb_screen_next(&roots)) {
        const xcb_screen_t* screen = roots.data;
        auto* colour = xcb_alloc_color_reply(
            c_, xcb_alloc_color(c_, screen->default_colormap, kMaterial[0], kMaterial[1], kMaterial[2]), nullptr);
        // A display that cannot allocate the colour still gets an opaque cover, in black.
        const std::uint32_t pixel = colour ? colour->pixel : screen->black_pixel;
        std::free(colour);
        const Screen cover{screen->root, xcb_generate_id(c_)};
        // The values must follow the order of the mask's bits, lowest first: the background pixel,
        // then override-redirect, which keeps the window manager from placing or framing the
        // cover.
        const std::uint32_t values[] = {pixel, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, cover.window, cover.root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, cover.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            sizeof kName - 1, kName);
        // No compositor rule for unfocused or normal windows reaches a dock that says it is opaque.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, cover.window, type, XCB_ATOM_ATOM, 32, 1, &dock);
        const std::uint32_t opaque = 0xffffffffu;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, cover.window, opacity, XCB_ATOM_CARDINAL, 32, 1, &opaque);
        if (shaped_) {
            // No rectangles means an empty region. The empty input shape lets clicks through to
            // what lies below, and stays so after show(); the empty bounding shape makes the
            // mapped window invisible until then.
            xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, cover.window, 0,
                                 0, 0, nullptr);
            xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, cover.window,
                                 0, 0, 0, nullptr);
            xcb_map_window(c_, cover.window);
        }
        // The screen's size, and the windows shown, raised or moved on it.
        const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, cover.root, XCB_CW_EVENT_MASK, &events);
        screens_.push_back(cover);
    }
    xcb_flush(c_);
}

// Closing the connection makes the display destroy the cover's windows. After passOn() the pointer
// is null, so they stay.
ReleaseCover::~ReleaseCover() {
    std::free(queued_);
    if (c_) xcb_disconnect(c_);
}

void ReleaseCover::show() {
    if (shown_) return;
    shown_ = true;
    for (const Screen& s : screens_) {
        // Without the shape extension it is mapped only now, and a compositor may fade it in.
        if (shaped_) {
            // Setting no mask removes the empty bounding shape, and the window returns to its full
            // rectangle.
            xcb_shape_mask(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, s.window, 0, 0, XCB_PIXMAP_NONE);
        } else {
            xcb_map_window(c_, s.window);
        }
    }
    keepAbove();
}

int ReleaseCover::descriptor() const { return xcb_get_file_descriptor(c_); }

// Waiting for a reply, as keepAbove() does, can read events off the socket into xcb's own queue,
// where polling the descriptor no longer shows them. Ask here before sleeping on it. The event
// taken out is kept in queued_, and handleEvents() deals with it first, so the order holds.
bool ReleaseCover::hasQueuedEvents() {
    if (!queued_) queued_ = xcb_poll_for_queued_event(c_);
    return queued_ != nullptr;
}

bool ReleaseCover::handleEvents() {
    bool changed = false;
    for (;;) {
        xcb_generic_event_t* event = queued_ ? std::exchange(queued_, nullptr) : xcb_poll_for_event(c_);
        if (!event) break;
        // Stacking, mapping and moves of the screens' windows, and errors of a restack above a
        // window that went meanwhile: all call for a look at the stacking order.
        changed = true;
        // The top bit only marks an event sent by another client. Child windows report here too,
        // so the comparison with the root below picks out a change of the screen's own size.
        if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
            const auto* configured = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            for (const Screen& s : screens_) {
                if (configured->window != s.root) continue;
                const std::uint32_t size[] = {configured->width, configured->height};
                xcb_configure_window(c_, s.window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            }
        }
        std::free(event);
    }
    if (xcb_connection_has_error(c_)) {
        std::fputs("corvane: the X display went away, and the cover with it\n", stderr);
        return false;
    }
    // The cover's own restacking comes back as an event and causes one more look; that one finds
    // nothing left to rise above, so the exchange settles. The other branch still has to send a
    // resize made above, which keepAbove() would otherwise flush.
    if (changed && shown_) {
        keepAbove();
    } else {
        xcb_flush(c_);
    }
    return true;
}

void ReleaseCover::keepAbove() {
    for (const Screen& s : screens_) {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, s.root), nullptr);
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const xcb_window_t* end = children + xcb_query_tree_children_length(tree);
        const xcb_window_t* cover = std::find(children, end, s.window);
        // The display lists children from bottom to top, so what follows the cover lies above it.
        // If the cover is not in the list, nothing counts as above and nothing is moved.
        const std::vector<xcb_window_t> above(cover == end ? end : cover + 1, end);
        std::free(tree);
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        std::vector<xcb_res_query_client_ids_cookie_t> owners;
        // All questions are sent before the first answer is awaited, which costs about one round
        // trip instead of two for each window.
        for (const xcb_window_t window : above) {
            attributes.push_back(xcb_get_window_attributes(c_, window));
            const xcb_res_client_id_spec_t asked{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            if (knowsOwners_) owners.push_back(xcb_res_query_client_ids(c_, 1, &asked));
        }
        std::vector<StackedWindow> windows;
        for (std::size_t i = 0; i < above.size(); ++i) {
            auto* state = xcb_get_window_attributes_reply(c_, attributes[i], nullptr);
            // A window destroyed since the tree was read gives no reply and counts as not visible.
            const bool viewable = state && state->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(state);
            // A window whose maker cannot be told may be the release's: the cover never fights it.
            const pid_t owner = knowsOwners_ ? ownerOf(c_, owners[i]) : 0;
            // Processes in the release's group count as the release too, so windows of helpers it
            // starts there are left on top. Without the ownership extension each owner is 0, each
            // window counts as the release's, and the cover is never raised.
            const bool releases = owner <= 0 || owner == group_ || getpgid(owner) == group_;
            windows.push_back({above[i], viewable, releases});
        }
        if (const auto sibling = coverGoesAbove(windows)) {
            // Naming a sibling puts the cover directly above that window, not at the top of the
            // stack, so release windows higher up remain over it.
            const std::uint32_t values[] = {*sibling, XCB_STACK_MODE_ABOVE};
            xcb_configure_window(c_, s.window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        }
    }
    xcb_flush(c_);
}

// Call right before the exec; afterwards this object can only be destroyed. Events are switched
// off because the next program merely holds the descriptor and would leave them unread.
void ReleaseCover::passOn() {
    show();
    for (const Screen& s : screens_) {
        const std::uint32_t none = 0;
        xcb_change_window_attributes(c_, s.root, XCB_CW_EVENT_MASK, &none);
    }
    // Shown and unwatched before the exec.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    const int fd = xcb_get_file_descriptor(c_);
    // Undoes the close-on-exec set in the constructor. The next program finds the number in the
    // environment variable, and the cover stays until it closes that descriptor.
    fcntl(fd, F_SETFD, 0);
    setenv(kCoverVariable, std::to_string(fd).c_str(), 1);
    // Closing the connection here would take the cover away: it is left to the exec.
    c_ = nullptr;
}

}  // namespace corvane
