/*
 * Reads an X screen as a scaled image, leaving out this process's own windows where the Composite
 * extension allows it, and reports changes to displays, workspace, stacking and windows. prepare()
 * has to run before our panels map: it redirects the windows, notes what our windows already hide
 * and keeps a small copy of the bare root. Its result is then passed to capture(), which rebuilds
 * the picture from wallpaper, root copy and window contents, bottom to top. State shared by these
 * calls sits behind three mutexes. The watcher listens on a connection of its own and turns bursts
 * of events into single callbacks.
 */
#include "overlay/X11Screen.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include <QRegion>
#include <cmath>

#include <QSocketNotifier>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "overlay/ScreenBackdrop.h"
#include "overlay/ScreenCoverage.h"

namespace corvane {

namespace {

// xcb hands out replies allocated with malloc, so they must go back through free() and not delete.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A failed request gives a null reply, and unique_ptr does not call its deleter on null. Callers
// test the result before they use it.
template <class T>
Reply<T> wrap(T* reply) {
    return Reply<T>(reply, &std::free);
}

// Waits for the server's answer, so it costs a round trip. The cookie has to come from a _checked
// request; errors of the unchecked ones go to the event queue instead.
void check(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* what) {
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        const int code = error->error_code;
        std::free(error);
        throw X11Error(std::string(what) + " failed (X error " + std::to_string(code) + ")");
    }
}

// RENDER takes 16.16 fixed point numbers: 1.5 becomes 98304. Whole parts from -32768 to 32767 fit;
// anything finer than 1/65536 is cut off.
xcb_render_fixed_t fixed(double v) { return static_cast<xcb_render_fixed_t>(v * 65536.0); }

}  // namespace

// The 0 asks the server to create the atom when no client has used the name yet, so XCB_ATOM_NONE
// comes back only when the request itself fails.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto reply = wrap(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// capture() holds `lock` while it takes redirectLock and snapshotLock in turn, so code that holds
// one of those two must not take `lock`, or two threads could wait for each other.
struct X11ScreenSource::State {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    bool randr15 = false;
    bool composite = false;
    bool shape = false;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
    xcb_atom_t wallpaperAtoms[2] = {XCB_ATOM_NONE, XCB_ATOM_NONE};
    std::mutex redirectLock;
    // Number of live holds handed out by holdRedirection(). The server is asked only when it goes
    // from 0 to 1 and from 1 back to 0.
    int redirections = 0;
    // Maps each visual to the RENDER format its windows are read with. It is filled in the
    // constructor and only looked up afterwards.
    std::map<xcb_visualid_t, xcb_render_pictformat_t> formats;
    xcb_render_pictformat_t rootFormat = 0;
    // Storage per pixel at the root's depth, which can exceed the depth itself: depth 24 is
    // commonly stored in 32 bits. capture() refuses all but 32, as it copies rows as four-byte
    // pixels.
    std::uint8_t bitsPerPixel = 0;
    // Lets one capture() or displays() run at a time.
    std::mutex lock;
    ScreenPicture picture;  // under `lock`
    // The root's own pixels as last seen where no window lay over them, at a quarter of the
    // screen's size: under our panels the root cannot be read once they are up.
    std::mutex snapshotLock;
    // Stays XCB_NONE until keepRootSnapshot() first runs with a root that is not empty, and is
    // replaced whenever the root's size changes.
    xcb_pixmap_t snapshot = XCB_NONE;
    xcb_render_picture_t snapshotPicture = XCB_NONE;
    QSize snapshotSize;
    // Grows from call to call, and is emptied with a new pixmap, since that one's pixels are
    // undefined until drawn. Only what this region covers may be read from the snapshot.
    QRegion snapshotSeen;  // in screen pixels
};

// What prepare() saw: the screen under our own windows cannot be read by the capture it readies.
struct X11ScreenSource::Prepared {
    // Keeps the windows redirected for as long as the caller holds the token; null when
    // redirection is not to be had.
    std::shared_ptr<void> redirection;
    QRegion unreadable;
};

// RENDER is required and its absence throws. RandR 1.5, Composite and Shape are optional: each
// leaves a flag that the other methods check before they use the extension.
X11ScreenSource::X11ScreenSource(const char* display) : d(std::make_unique<State>()) {
    int screenNumber = 0;
    d->c = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(d->c)) {
        // A connection that failed must still be passed to xcb_disconnect to free it, and no
        // destructor runs after a throw from here.
        xcb_disconnect(d->c);
        d->c = nullptr;
        throw X11Error("Cannot connect to the X display");
    }
    // The display name may choose a screen other than the first, and xcb offers only an iterator:
    // screen 2 takes two steps.
    auto it = xcb_setup_roots_iterator(xcb_get_setup(d->c));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    d->screen = it.data;

    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(d->c)); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == d->screen->root_depth) d->bitsPerPixel = f.data->bits_per_pixel;
    }

    if (auto v = wrap(xcb_randr_query_version_reply(d->c, xcb_randr_query_version(d->c, 1, 5), nullptr))) {
        // The monitor requests displays() uses came with RandR 1.5. Without them it reports the
        // root as one display.
        d->randr15 = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5);
    }
    auto renderVersion = wrap(xcb_render_query_version_reply(d->c, xcb_render_query_version(d->c, 0, 11), nullptr));
    if (!renderVersion) throw X11Error("The X server has no RENDER extension");
    auto formats = wrap(xcb_render_query_pict_formats_reply(d->c, xcb_render_query_pict_formats(d->c), nullptr));
    if (!formats) throw X11Error("Cannot read the picture formats");
    for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem; xcb_render_pictscreen_next(&s)) {
        for (auto dp = xcb_render_pictscreen_depths_iterator(s.data); dp.rem; xcb_render_pictdepth_next(&dp)) {
            for (auto v = xcb_render_pictdepth_visuals_iterator(dp.data); v.rem; xcb_render_pictvisual_next(&v)) {
                d->formats[v.data->visual] = v.data->format;
            }
        }
    }
    d->rootFormat = d->formats[d->screen->root_visual];

    const auto* ext = xcb_get_extension_data(d->c, &xcb_composite_id);
    if (ext && ext->present) {
        auto cv = wrap(xcb_composite_query_version_reply(d->c, xcb_composite_query_version(d->c, 0, 4), nullptr));
        // Naming a window's pixmap, which capture() depends on, came with Composite 0.2.
        d->composite = cv && (cv->major_version > 0 || cv->minor_version >= 2);
    }
    const auto* shape = xcb_get_extension_data(d->c, &xcb_shape_id);
    d->shape = shape && shape->present;
    d->pidAtom = internAtom(d->c, "_NET_WM_PID");
    // Where programs that set a wallpaper on the root window leave its pixmap.
    d->wallpaperAtoms[0] = internAtom(d->c, "_XROOTPMAP_ID");
    d->wallpaperAtoms[1] = internAtom(d->c, "ESETROOT_PMAP_ID");
}

// Ours when it has our process id, or holds a window that has it: a window manager puts each
// managed window inside frames of its own (one or two levels deep).
bool X11ScreenSource::isOurs(std::uint32_t window, int depth) {
    xcb_connection_t* c = d->c;
    auto pid = wrap(xcb_get_property_reply(c, xcb_get_property(c, 0, window, d->pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // The length is in bytes, so 4 means exactly one 32-bit value. A missing property, or one of
    // another type, gives 0 and falls through to the children.
    if (pid && xcb_get_property_value_length(pid.get()) == 4) {
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get())) == std::uint32_t(getpid());
    }
    if (depth == 0) return false;
    auto tree = wrap(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0, n = xcb_query_tree_children_length(tree.get()); i < n; ++i) {
        if (isOurs(children[i], depth - 1)) return true;
    }
    return false;
}

// Where a window is drawn on the root: its outline when it is shaped, else its rectangle.
QRegion X11ScreenSource::boundingShape(std::uint32_t window, const QRect& outer) {
    xcb_connection_t* c = d->c;
    if (!d->shape) return QRegion(outer);
    auto reply = wrap(xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING), nullptr));
    if (!reply) return QRegion(outer);
    // A window shaped to nothing yields no rectangles and so an empty region. That differs from
    // the fallbacks above, which count the whole rectangle when the shape cannot be asked for.
    QRegion region;
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(reply.get());
    for (int i = 0, n = xcb_shape_get_rectangles_rectangles_length(reply.get()); i < n; ++i) {
        region += QRect(outer.x() + rects[i].x, outer.y() + rects[i].y, rects[i].width, rects[i].height);
    }
    return region;
}

// Tries the two properties in order and returns the first that names a living pixmap of the root's
// depth, else XCB_NONE. The depth matters because capture() reads the pixmap with the root's
// picture format.
std::uint32_t X11ScreenSource::wallpaperPixmap() {
    xcb_connection_t* c = d->c;
    for (xcb_atom_t atom : d->wallpaperAtoms) {
        if (atom == XCB_ATOM_NONE) continue;
        auto reply = wrap(xcb_get_property_reply(c, xcb_get_property(c, 0, d->screen->root, atom, XCB_ATOM_PIXMAP, 0, 1), nullptr));
        // A property of another type comes back with no value, so this test skips it as well as a
        // missing one.
        if (!reply || xcb_get_property_value_length(reply.get()) != 4) continue;
        const xcb_pixmap_t pixmap = *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(reply.get()));
        // A pixmap its program has freed meanwhile is no wallpaper.
        auto geometry = wrap(xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), nullptr));
        if (geometry && geometry->depth == d->screen->root_depth) return pixmap;
    }
    return XCB_NONE;
}

X11ScreenSource::~X11ScreenSource() {
    if (d->c) xcb_disconnect(d->c);  // frees the snapshot with everything else of the connection
}

// Lists the visible children of the root, bottom to top as the server returns them; capture()
// draws in that order. Throws when the tree cannot be read.
std::vector<X11ScreenSource::TopLevel> X11ScreenSource::topLevels() {
    xcb_connection_t* c = d->c;
    auto tree = wrap(xcb_query_tree_reply(c, xcb_query_tree(c, d->screen->root), nullptr));
    if (!tree) throw X11Error("Reading the window tree failed");
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes(count);
    std::vector<xcb_get_geometry_cookie_t> geometries(count);
    // All requests go out before the first reply is awaited, so a hundred windows cost about one
    // round trip instead of two hundred.
    for (int i = 0; i < count; ++i) {
        attributes[i] = xcb_get_window_attributes(c, children[i]);
        geometries[i] = xcb_get_geometry(c, children[i]);
    }
    std::vector<TopLevel> result;
    for (int i = 0; i < count; ++i) {
        auto attr = wrap(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
        auto geom = wrap(xcb_get_geometry_reply(c, geometries[i], nullptr));
        // A window destroyed since the tree was read has null replies here. Input-only windows
        // have no pixels to draw and hide nothing.
        if (!attr || !geom || attr->map_state != XCB_MAP_STATE_VIEWABLE ||
            attr->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            continue;
        }
        // X reports a window's size without its border but its position with it: a width of 100
        // with a border of 2 covers 104 pixels from geom->x.
        const QRect outer(geom->x, geom->y, geom->width + 2 * geom->border_width,
                          geom->height + 2 * geom->border_width);
        result.push_back({children[i], attr->visual, outer, false});
    }
    // Our windows carry our process id; asked of all at once, then a look inside the rest (frames).
    std::vector<xcb_get_property_cookie_t> pids;
    for (const TopLevel& window : result) {
        pids.push_back(xcb_get_property(c, 0, window.window, d->pidAtom, XCB_ATOM_CARDINAL, 0, 1));
    }
    for (std::size_t i = 0; i < result.size(); ++i) {
        auto pid = wrap(xcb_get_property_reply(c, pids[i], nullptr));
        if (pid && xcb_get_property_value_length(pid.get()) == 4) {
            result[i].ours =
                *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get())) == std::uint32_t(getpid());
        } else {
            // Only windows without a process id get here, as each one costs further round trips.
            result[i].ours = isOurs(result[i].window);
        }
    }
    return result;
}

QSize X11ScreenSource::rootSize() {
    // The screen's size now: RandR may have changed it since we connected.
    if (auto geometry = wrap(xcb_get_geometry_reply(d->c, xcb_get_geometry(d->c, d->screen->root), nullptr))) {
        return QSize(geometry->width, geometry->height);
    }
    return QSize(d->screen->width_in_pixels, d->screen->height_in_pixels);
}

// The redirection comes first and the root's snapshot last, when it is known which parts lie bare.
// When the windows cannot be listed, the token still carries the redirection, but no unreadable
// region, and the snapshot stays as it was.
std::shared_ptr<void> X11ScreenSource::prepare() {
    auto prepared = std::make_shared<Prepared>();
    prepared->redirection = holdRedirection();
    std::vector<TopLevel> windows;
    try {
        windows = topLevels();
    } catch (const X11Error&) {
        return prepared;  // the capture itself says why
    }
    const QSize root = rootSize();
    QRegion bare(QRect(QPoint(0, 0), root));
    // Other programs' windows count with their full rectangle even when shaped. That may keep less
    // of the root than is visible, but never a window's pixels.
    for (const TopLevel& window : windows) {
        // Ours as far as they are drawn: a shield panel ordered out has an empty outline.
        const QRegion drawn = window.ours ? boundingShape(window.window, window.outer) : QRegion(window.outer);
        bare -= drawn;
        if (window.ours) prepared->unreadable += drawn;
    }
    keepRootSnapshot(bare, root);
    return prepared;
}

// Redraws the parts of the snapshot that are bare now and leaves the rest as last seen, so the
// picture of the root fills in over several calls.
void X11ScreenSource::keepRootSnapshot(const QRegion& bare, QSize root) {
    xcb_connection_t* c = d->c;
    std::lock_guard guard(d->snapshotLock);
    // Rounded up, so the last columns and rows are not lost: at a quarter, a width of 1366 gives
    // 342 pixels.
    const QSize size((root.width() + ScreenPicture::kScale - 1) / ScreenPicture::kScale,
                     (root.height() + ScreenPicture::kScale - 1) / ScreenPicture::kScale);
    if (size.isEmpty()) return;
    // Pixels kept at another size no longer match the screen, so picture, pixmap and seen region
    // all start anew.
    if (size != d->snapshotSize) {
        if (d->snapshot != XCB_NONE) {
            xcb_render_free_picture(c, d->snapshotPicture);
            xcb_free_pixmap(c, d->snapshot);
        }
        d->snapshot = xcb_generate_id(c);
        xcb_create_pixmap(c, d->screen->root_depth, d->snapshot, d->screen->root, size.width(), size.height());
        d->snapshotPicture = xcb_generate_id(c);
        xcb_render_create_picture(c, d->snapshotPicture, d->snapshot, d->rootFormat, 0, nullptr);
        d->snapshotSize = size;
        d->snapshotSeen = QRegion();
    }
    // Only pixels that take in nothing but the bare root: no window's picture is kept.
    const Rect whole{0, 0, double(size.width() * ScreenPicture::kScale), double(size.height() * ScreenPicture::kScale)};
    std::vector<xcb_rectangle_t> clip;
    for (const QRect& r : captureRects(bare, whole, size, Rounding::Inwards)) {
        clip.push_back({std::int16_t(r.x()), std::int16_t(r.y()), std::uint16_t(r.width()), std::uint16_t(r.height())});
        d->snapshotSeen += QRect(r.topLeft() * ScreenPicture::kScale, r.size() * ScreenPicture::kScale);
    }
    if (!clip.empty()) {
        // The composite below addresses the whole snapshot; this clip alone keeps it from
        // overwriting older root pixels where windows lie now.
        xcb_render_set_picture_clip_rectangles(c, d->snapshotPicture, 0, 0, std::uint32_t(clip.size()), clip.data());
        const xcb_render_picture_t source = xcb_generate_id(c);
        const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
        xcb_render_create_picture(c, source, d->screen->root, d->rootFormat, XCB_RENDER_CP_SUBWINDOW_MODE, values);
        const auto k = double(ScreenPicture::kScale);
        // A RENDER transform leads from target to source, so a factor above 1 shrinks: at a scale
        // of 4, target position 10 is read at source position 40.
        xcb_render_set_picture_transform(c, source, {fixed(k), 0, 0, 0, fixed(k), 0, 0, 0, fixed(1)});
        static const char kFilter[] = "bilinear";
        xcb_render_set_picture_filter(c, source, sizeof kFilter - 1, kFilter, 0, nullptr);
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, d->snapshotPicture, 0, 0, 0, 0, 0, 0,
                             std::uint16_t(size.width()), std::uint16_t(size.height()));
        xcb_render_free_picture(c, source);
        const std::uint32_t none[] = {XCB_NONE};
        // The picture outlives this call and serves as a source in capture(), so the clip does not
        // stay on it.
        xcb_render_change_picture(c, d->snapshotPicture, XCB_RENDER_CP_CLIP_MASK, none);
    }
    // A round trip: the server has read the root before anything of ours that comes next maps.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Without Composite, capture() can only copy the screen as it is displayed, our windows included.
bool X11ScreenSource::leavesOutOwnWindows() const { return d->composite; }

// Automatic redirection: the server keeps drawing the screen as before, and each window's contents
// can be read whatever lies over it.
std::shared_ptr<void> X11ScreenSource::holdRedirection() {
    if (!d->composite) return nullptr;
    std::lock_guard guard(d->redirectLock);
    if (d->redirections == 0) {
        xcb_generic_error_t* error = xcb_request_check(
            d->c, xcb_composite_redirect_subwindows_checked(d->c, d->screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        // The count is still 0 here, so the next call asks the server again.
        if (error) {
            std::free(error);
            return nullptr;
        }
    }
    ++d->redirections;
    State* state = d.get();
    // The pointer does not own the state; its deleter only lowers the count. It uses the mutex and
    // the connection, so each hold has to be released before the source is destroyed.
    return std::shared_ptr<void>(state, [](State* s) {
        std::lock_guard guard(s->redirectLock);
        if (--s->redirections > 0) return;
        // Checked, so the windows are back on screen only when this returns.
        std::free(xcb_request_check(
            s->c, xcb_composite_unredirect_subwindows_checked(s->c, s->screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    });
}

// Shares `lock` with capture(), so a call made during a capture waits for it to end.
std::vector<DisplayInfo> X11ScreenSource::displays() {
    std::lock_guard guard(d->lock);
    std::vector<DisplayInfo> result;
    if (d->randr15) {
        // The final 1 asks for active monitors only.
        auto reply = wrap(xcb_randr_get_monitors_reply(d->c, xcb_randr_get_monitors(d->c, d->screen->root, 1), nullptr));
        if (reply) {
            for (auto m = xcb_randr_get_monitors_monitors_iterator(reply.get()); m.rem; xcb_randr_monitor_info_next(&m)) {
                DisplayInfo info;
                if (m.data->name != XCB_ATOM_NONE) info.number = m.data->name;
                info.frame = {double(m.data->x), double(m.data->y), double(m.data->width), double(m.data->height)};
                result.push_back(info);
            }
        }
    }
    const QSize size = rootSize();
    const Rect root{0, 0, double(size.width()), double(size.height())};
    // Without monitors the whole root is the one display, and the root's window id serves as its
    // number.
    if (result.empty()) return {{d->screen->root, root}};
    // Any client may set monitors that leave parts of the screen out; those parts are covered too.
    return coverWholeScreen(root, std::move(result));
}

// Composes the picture in a pixmap on the server and fetches it once at the end, so scaling and
// blending happen there and only the small image is transferred. `token` is what prepare()
// returned, or null.
QImage X11ScreenSource::capture(const Rect& frame, const void* token) {
    std::lock_guard guard(d->lock);
    xcb_connection_t* c = d->c;
    if (d->bitsPerPixel != 32) throw X11Error("Unsupported screen depth");
    const int width = ScreenBackdrop::captureLength(int(frame.width));
    const int height = ScreenBackdrop::captureLength(int(frame.height));
    const QSize size(width, height);
    // Screen pixels per capture pixel, kept apart for each axis because the two lengths are
    // rounded separately. A frame 1920 wide captured at 480 gives 4.
    const double scaleX = frame.width / width;
    const double scaleY = frame.height / height;

    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    check(c, xcb_create_pixmap_checked(c, d->screen->root_depth, pixmap, d->screen->root, width, height), "Creating the capture");
    const xcb_render_picture_t target = xcb_generate_id(c);
    xcb_render_create_picture(c, target, pixmap, d->rootFormat, 0, nullptr);
    const xcb_rectangle_t all{0, 0, std::uint16_t(width), std::uint16_t(height)};
    // Whatever nothing below can be read for shows as the panels' own material.
    const xcb_render_color_t material{std::uint16_t(qRed(kShieldMaterial) * 257),
                                      std::uint16_t(qGreen(kShieldMaterial) * 257),
                                      std::uint16_t(qBlue(kShieldMaterial) * 257), 0xffff};
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target, material, 1, &all);

    // Scales a source whose origin lies at (originX, originY) on the screen, and whose pixels each
    // stand for `sourceScale` screen pixels, into the capture.
    auto draw = [&](xcb_render_picture_t source, double originX, double originY, double sourceScale, std::uint8_t op) {
        const xcb_render_transform_t transform{fixed(scaleX / sourceScale),
                                               0,
                                               fixed((frame.x - originX) / sourceScale),
                                               0,
                                               fixed(scaleY / sourceScale),
                                               fixed((frame.y - originY) / sourceScale),
                                               0,
                                               0,
                                               fixed(1)};
        xcb_render_set_picture_transform(c, source, transform);
        static const char kFilter[] = "bilinear";
        xcb_render_set_picture_filter(c, source, sizeof kFilter - 1, kFilter, 0, nullptr);
        xcb_render_composite(c, op, source, XCB_NONE, target, 0, 0, 0, 0, 0, 0, width, height);
    };
    // Wraps a window, the root or a pixmap in a picture that lives for one draw, at one source
    // pixel per screen pixel.
    auto drawDrawable = [&](xcb_drawable_t drawable, xcb_render_pictformat_t format, std::uint32_t subwindowMode,
                            double originX, double originY, std::uint8_t op) {
        const xcb_render_picture_t source = xcb_generate_id(c);
        const std::uint32_t values[] = {subwindowMode};
        xcb_render_create_picture(c, source, drawable, format, XCB_RENDER_CP_SUBWINDOW_MODE, values);
        draw(source, originX, originY, 1, op);
        xcb_render_free_picture(c, source);
    };
    // Draws only into the capture pixels that stand for nothing but `region`.
    auto clipTo = [&](const QRegion& region) {
        std::vector<xcb_rectangle_t> clip;
        for (const QRect& r : captureRects(region, frame, size, Rounding::Inwards)) {
            clip.push_back(
                {std::int16_t(r.x()), std::int16_t(r.y()), std::uint16_t(r.width()), std::uint16_t(r.height())});
        }
        if (!clip.empty())
            xcb_render_set_picture_clip_rectangles(c, target, 0, 0, std::uint32_t(clip.size()), clip.data());
        return !clip.empty();
    };
    // The clip stays on the target until removed, and would crop the windows drawn later.
    auto unclip = [&] {
        const std::uint32_t none[] = {XCB_NONE};
        xcb_render_change_picture(c, target, XCB_RENDER_CP_CLIP_MASK, none);
    };

    // Held to the end of the capture, since a window's pixmap can be named only while the window
    // is redirected. If prepare()'s token is alive this merely raises the count.
    const std::shared_ptr<void> redirection = holdRedirection();
    // The displayed screen is copied in one go, with whatever of ours is on it; the unreadable
    // region is dealt with at the end.
    if (!redirection) {
        drawDrawable(d->screen->root, d->rootFormat, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0, 0,
                     XCB_RENDER_PICT_OP_SRC);
    } else {
        std::vector<TopLevel> shown;  // bottom to top
        const QRect area(int(frame.x), int(frame.y), int(frame.width), int(frame.height));
        QRegion uncovered(area);  // where only the root lies under our own windows
        QRegion ours;
        for (const TopLevel& window : topLevels()) {
            if (!window.outer.intersects(area)) continue;
            if (window.ours) {
                // Left out; the root shows around its outline (the top panel's window is mostly
                // see-through).
                ours += boundingShape(window.window, window.outer);
                continue;
            }
            // Taken off as a full rectangle, so root pixels in the cut-out corners of a shaped
            // window come from the wallpaper or the material and not from the root itself.
            uncovered -= window.outer;
            shown.push_back(window);
        }

        // The root's own background: the wallpaper's pixmap where a program left one; over it the
        // root as it was last seen bare (a plain colour or a picture drawn on it has no pixmap).
        // Where it never was, the root itself as far as nothing lies over it: our panels may map
        // over it while this runs, so it is read only there.
        if (const xcb_pixmap_t wallpaper = wallpaperPixmap()) {
            drawDrawable(wallpaper, d->rootFormat, XCB_SUBWINDOW_MODE_CLIP_BY_CHILDREN, 0, 0, XCB_RENDER_PICT_OP_SRC);
        }
        {
            // Covers both steps, so that prepare() on another thread cannot replace the snapshot
            // or extend the seen region between them.
            std::lock_guard snapshotGuard(d->snapshotLock);
            // Our own windows are taken off too, as reading the root there would bring back their
            // pixels. Parts already in the snapshot are left to the next step.
            if (clipTo(uncovered - ours - d->snapshotSeen)) {
                drawDrawable(d->screen->root, d->rootFormat, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0, 0,
                             XCB_RENDER_PICT_OP_SRC);
                unclip();
            }
            if (d->snapshot != XCB_NONE && clipTo(uncovered & d->snapshotSeen)) {
                draw(d->snapshotPicture, 0, 0, ScreenPicture::kScale, XCB_RENDER_PICT_OP_SRC);
                unclip();
            }
        }

        // Later windows cover earlier ones, and OVER blends those with an alpha channel with what
        // lies beneath.
        for (const TopLevel& window : shown) {
            auto format = d->formats.find(window.visual);
            if (format == d->formats.end()) continue;
            const xcb_pixmap_t contents = xcb_generate_id(c);
            // A window that went away meanwhile is simply not drawn.
            if (xcb_generic_error_t* error =
                    xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window.window, contents))) {
                std::free(error);
                continue;
            }
            // The named pixmap includes the window's border, so its origin is the outer corner.
            drawDrawable(contents, format->second, XCB_SUBWINDOW_MODE_CLIP_BY_CHILDREN, window.outer.x(),
                         window.outer.y(), XCB_RENDER_PICT_OP_OVER);
            // Gives up only our name for the pixmap; the window goes on using its contents.
            xcb_free_pixmap(c, contents);
        }
    }

    // The reply is awaited here, before the pixmap is freed. Requests run in order, so all the
    // drawing above is in the image.
    auto image = wrap(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, width, height, ~0u), nullptr));
    xcb_render_free_picture(c, target);
    xcb_free_pixmap(c, pixmap);
    // Errors of unchecked requests arrive as events; nobody else reads this connection.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    if (!image) throw X11Error("Reading the screen failed");

    QImage result(width, height, QImage::Format_RGB32);
    const auto* data = xcb_get_image_data(image.get());
    const int length = xcb_get_image_data_length(image.get());
    // The server may pad its rows, so the row length is taken from the data. Shorter rows than the
    // copy below needs are refused.
    const int stride = length / height;
    if (stride < width * 4) throw X11Error("Unexpected screen image layout");
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(result.scanLine(y));
        std::memcpy(row, data + y * stride, width * 4);
        for (int x = 0; x < width; ++x) row[x] |= 0xff000000u;  // depth 24 leaves the top byte undefined
    }

    // What lay under our own windows when the capture was readied was not drawn while they covered
    // it: it comes from the screen as it was last seen. Everything else is kept for next time.
    const QRegion unreadable = token ? static_cast<const Prepared*>(token)->unreadable : QRegion();
    // The size is asked again for each capture, so the remembered picture follows a change of
    // mode.
    d->picture.resize(rootSize());
    d->picture.fill(frame, result, unreadable);
    d->picture.keep(frame, result, unreadable);
    return result;
}

X11DisplayWatcher::X11DisplayWatcher(const char* display, QObject* parent)
    : QObject(parent), source_(std::make_unique<X11ScreenSource>(display)) {
    int screenNumber = 0;
    // A second connection, apart from the source's: capture() discards all events that arrive on
    // its own, and would swallow those awaited here.
    connection_ = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw X11Error("Cannot connect to the X display");
    }
    defaultScreen_ = screenNumber;
    // Kept in the server's order, so an index into roots_ is also the screen's number; displays()
    // counts on that.
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem; xcb_screen_next(&it)) {
        roots_.push_back(it.data->root);
    }
    root_ = roots_.at(std::size_t(screenNumber));
    currentDesktopAtom_ = internAtom(connection_, "_NET_CURRENT_DESKTOP");
    opacityAtom_ = internAtom(connection_, kOpacityProperty);
    if (const auto* shape = xcb_get_extension_data(connection_, &xcb_shape_id); shape && shape->present) {
        // Extension events are numbered from a base the server assigns. drainOnce() and
        // watchWindow() take 0 to mean there is no such extension.
        shapeEventBase_ = shape->first_event;
    }

    const auto* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr && randr->present) {
        randrEventBase_ = randr->first_event;
        auto version = wrap(xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
        randr15_ = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    // Every screen of the display: the shield covers them all.
    for (std::uint32_t root : roots_) {
        // Monitor changes made without a mode change (RandR monitors) show only as a root reconfigure.
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                      XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_change_window_attributes(connection_, root, XCB_CW_EVENT_MASK, mask);
        if (randrEventBase_) {
            xcb_randr_select_input(connection_, root,
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
        }
    }
    // xcb only buffers requests; unsent, the subscriptions would bring no events and the notifier
    // would have nothing to wake for.
    xcb_flush(connection_);
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &X11DisplayWatcher::drain);
}

X11DisplayWatcher::~X11DisplayWatcher() {
    // Must go first, as disconnecting closes the descriptor it watches.
    delete notifier_;
    if (connection_) xcb_disconnect(connection_);
}

// The default screen's displays come from the source, the others are read over the watcher's own
// connection. Frames are relative to their own screen's root, so a frame means little without
// `screen`.
std::vector<DisplayInfo> X11DisplayWatcher::displays() {
    std::vector<DisplayInfo> result = source_->displays();
    for (DisplayInfo& display : result) display.screen = defaultScreen_;
    for (int screen = 0; screen < int(roots_.size()); ++screen) {
        if (screen == defaultScreen_) continue;
        const std::uint32_t root = roots_[std::size_t(screen)];
        std::vector<DisplayInfo> monitors;
        if (randr15_) {
            auto reply = wrap(xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root, 1), nullptr));
            for (auto m = reply ? xcb_randr_get_monitors_monitors_iterator(reply.get()) : xcb_randr_monitor_info_iterator_t{};
                 reply && m.rem; xcb_randr_monitor_info_next(&m)) {
                monitors.push_back({m.data->name, {double(m.data->x), double(m.data->y), double(m.data->width),
                                                   double(m.data->height)}});
            }
        }
        auto geometry = wrap(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root), nullptr));
        if (!geometry) continue;
        const Rect whole{0, 0, double(geometry->width), double(geometry->height)};
        std::vector<DisplayInfo> displays = monitors.empty() ? std::vector<DisplayInfo>{{0, whole}}
                                                             : coverWholeScreen(whole, std::move(monitors));
        // Each further screen counts from its own block of 65536: screen 1 from 65536 above the
        // base, screen 2 from 131072. The numbers follow the order of the list, not the monitors'
        // names.
        std::uint32_t number = kOtherScreenNumber + (std::uint32_t(screen) << 16);
        for (DisplayInfo& display : displays) {
            if (!display.number) continue;
            result.push_back({number++, display.frame, screen});
        }
    }
    return result;
}

void X11DisplayWatcher::drain() {
    // Replies read while reporting (the stacking order) bring further events into xcb's queue,
    // where the socket's notifier no longer sees them: read until none is left.
    while (drainOnce()) {
    }
}

// Empties the queue first and only then calls back, so a burst gives one report of each kind.
// Returns whether anything was read, even if nothing came of it, which is what keeps drain()
// going.
bool X11DisplayWatcher::drainOnce() {
    bool displaysChanged = false;
    bool workspaceChanged = false;
    bool stackingChanged = false;
    bool any = false;
    std::vector<std::uint32_t> changed;
    // A watched top-level window reports the same change twice, once for itself and once through
    // its root, so each window is listed once, in order of first mention.
    auto note = [&changed](std::uint32_t window) {
        if (std::find(changed.begin(), changed.end(), window) == changed.end()) changed.push_back(window);
    };
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        any = true;
        // The top bit marks events another client sent by SendEvent; they are treated like the
        // server's own. Errors of unchecked requests also arrive here, with type 0, and match
        // nothing below.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_UNMAP_NOTIFY) {
            note(reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window);
        } else if (type == XCB_DESTROY_NOTIFY) {
            note(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
        } else if (type == XCB_REPARENT_NOTIFY) {
            note(reinterpret_cast<xcb_reparent_notify_event_t*>(event)->window);
        }
        if (type == XCB_PROPERTY_NOTIFY) {
            auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            // Only the default screen's root counts for the workspace, whereas the opacity
            // property is followed on any window that reports it.
            if (property->window == root_ && property->atom == currentDesktopAtom_) workspaceChanged = true;
            if (property->atom == opacityAtom_) note(property->window);
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            const std::uint32_t window = reinterpret_cast<xcb_configure_notify_event_t*>(event)->window;
            if (std::find(roots_.begin(), roots_.end(), window) != roots_.end()) {
                displaysChanged = true;
            } else {
                stackingChanged = true;
                note(window);
            }
        } else if (type == XCB_MAP_NOTIFY || type == XCB_CIRCULATE_NOTIFY) {
            stackingChanged = true;
        } else if (shapeEventBase_ && type == shapeEventBase_ + XCB_SHAPE_NOTIFY) {
            note(reinterpret_cast<xcb_shape_notify_event_t*>(event)->affected_window);
        } else if (randrEventBase_ && (type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                       type == randrEventBase_ + XCB_RANDR_NOTIFY)) {
            displaysChanged = true;
        }
        std::free(event);
    }
    // Our windows are put back before anything else is looked at.
    if (!changed.empty() && onWindowsChanged) onWindowsChanged(changed);
    // One report per burst: a mode change sends several notifications.
    if (displaysChanged && onDisplaysChanged) onDisplaysChanged();
    if (workspaceChanged && onWorkspaceChanged) onWorkspaceChanged();
    if (stackingChanged && onStackingChanged) onStackingChanged();
    return any;
}

// Adds what the roots' subscriptions do not deliver: changes of the window's properties and shape,
// and of windows that sit inside a frame. Event masks are kept per client, so this replaces only
// what this connection had selected on the window.
void X11DisplayWatcher::watchWindow(std::uint32_t window) {
    const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, mask);
    if (shapeEventBase_) xcb_shape_select_input(connection_, window, 1);
    xcb_flush(connection_);
}

// Lists come in the order of roots_, so the index is the screen's number. A screen whose tree
// cannot be read keeps its place with an empty list.
std::vector<std::vector<std::uint32_t>> X11DisplayWatcher::viewableTopLevelsOfEveryScreen() {
    std::vector<std::vector<std::uint32_t>> result;
    for (std::uint32_t root : roots_) result.push_back(viewableTopLevels(root));
    return result;
}

// Bottom to top, the topmost window last. Unlike the source's topLevels(), a failed query gives an
// empty list instead of an exception, and our own windows are not told apart.
std::vector<std::uint32_t> X11DisplayWatcher::viewableTopLevels(std::uint32_t root) {
    std::vector<std::uint32_t> result;
    auto tree = wrap(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr));
    if (!tree) return result;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies(count);
    // Sent in one batch so that the loop below waits for about one round trip, however many
    // windows there are.
    for (int i = 0; i < count; ++i) cookies[i] = xcb_get_window_attributes(connection_, children[i]);
    for (int i = 0; i < count; ++i) {
        auto attr = wrap(xcb_get_window_attributes_reply(connection_, cookies[i], nullptr));
        if (attr && attr->map_state == XCB_MAP_STATE_VIEWABLE && attr->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            result.push_back(children[i]);
        }
    }
    return result;
}

}  // namespace corvane
