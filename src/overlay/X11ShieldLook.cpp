/*
 * Checks that the shield panels' marks really show on the screen, by reading pixels from the root
 * windows and comparing them with what was painted. look() works in passes: it places the panels,
 * drops covered marks, gathers the rest into one-pixel-high rows, sends all the row requests,
 * judges the replies, and only then counts failures, because a fade is decided from a whole
 * panel's readings. Two maps carry over from one look to the next, both keyed by panel window:
 * ownUntil_ for marks covered by our own windows, and fades_ for panels coming into view. The
 * caller's nowMs must share a clock with the panels' paint and map times.
 */
#include "overlay/X11ShieldLook.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "overlay/ShieldJudge.h"
#include "overlay/ShieldPanel.h"
#include "ui/DeviceSpace.h"

namespace corvane {

namespace {

// Reads the colours of an image the server sent in its screen's pixel format.
class PixelReader {
public:
    // Keeps pointers into the connection's setup and into the reply, so both must outlive the
    // reader. If the depth or the visual is not found, bytes_ or visual_ keeps its initial value
    // and at() answers none.
    PixelReader(xcb_connection_t* c, const xcb_get_image_reply_t& image) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        msbFirst_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
            // The storage size can exceed the depth: a pixel of depth 24 usually takes 32 bits, so
            // 4 bytes.
            if (f.data->depth == image.depth) bytes_ = f.data->bits_per_pixel / 8;
        }
        // The break below leaves only the innermost loop; the tests of visual_ end the outer two.
        for (auto s = xcb_setup_roots_iterator(setup); s.rem && !visual_; xcb_screen_next(&s)) {
            for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem && !visual_; xcb_depth_next(&d)) {
                for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                    if (v.data->visual_id == image.visual) {
                        visual_ = v.data;
                        break;
                    }
                }
            }
        }
        data_ = xcb_get_image_data(&image);
        length_ = xcb_get_image_data_length(&image);
    }
    // The colour of pixel `x` of the first row, or none when it cannot be read.
    std::optional<Rgb> at(int x) const {
        // The whole pixel must lie within the data: x = 3 at 4 bytes needs a length of at least
        // 16. Pixels of 3 bytes are refused.
        if (!visual_ || (bytes_ != 2 && bytes_ != 4) || x < 0 || (x + 1) * bytes_ > length_) return std::nullopt;
        std::uint32_t pixel = 0;
        for (int i = 0; i < bytes_; ++i) {
            const std::uint32_t byte = data_[x * bytes_ + i];
            // The bytes 33 22 11 00 (hex) make 0x00112233 when the least significant comes first;
            // the other order reads the same value from 00 11 22 33.
            pixel |= msbFirst_ ? byte << (8 * (bytes_ - 1 - i)) : byte << (8 * i);
        }
        return Rgb{channel(pixel, visual_->red_mask), channel(pixel, visual_->green_mask),
                   channel(pixel, visual_->blue_mask)};
    }

private:
    static int channel(std::uint32_t pixel, std::uint32_t mask) {
        // An empty mask has 32 trailing zeros, and shifting a 32-bit value by that much is
        // undefined.
        if (!mask) return 0;
        const int shift = std::countr_zero(mask);
        // Scales the channel to 0..255 whatever its width: with mask 0xf800 the shift is 11 and
        // the maximum 31, so a raw 16 becomes 131.6, rounded to 132.
        return int(std::lround(double((pixel & mask) >> shift) * 255.0 / double(mask >> shift)));
    }

    const xcb_visualtype_t* visual_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    int length_ = 0;
    int bytes_ = 0;
    bool msbFirst_ = false;
};

// Packs a colour as 0xRRGGBB. None gives 0, the same as black, so the caller first checks that
// both colours were read.
unsigned hex(const std::optional<Rgb>& c) {
    return c ? unsigned(c->red << 16 | c->green << 8 | c->blue) : 0u;
}

// Each panel's place among its siblings, bottom to top: two rounds to the server, asked only when
// panels overlap.
void readLevels(xcb_connection_t* c, const std::vector<LookedPanel>& panels, std::vector<PanelPlace>& places) {
    // All requests go out before the first reply is awaited, so the wait does not grow by a round
    // trip per panel.
    std::vector<xcb_query_tree_cookie_t> own;
    for (const LookedPanel& p : panels) own.push_back(xcb_query_tree(c, xcb_window_t(p.panel->winId())));
    std::vector<xcb_window_t> parents;
    for (auto cookie : own) {
        auto* tree = xcb_query_tree_reply(c, cookie, nullptr);
        parents.push_back(tree ? tree->parent : XCB_NONE);
        std::free(tree);
    }
    // Panels with the same parent share one query.
    std::map<xcb_window_t, xcb_query_tree_cookie_t> siblings;
    for (xcb_window_t parent : parents) {
        if (parent != XCB_NONE && !siblings.count(parent)) siblings[parent] = xcb_query_tree(c, parent);
    }
    std::map<xcb_window_t, std::vector<xcb_window_t>> orders;
    for (const auto& [parent, cookie] : siblings) {
        auto* tree = xcb_query_tree_reply(c, cookie, nullptr);
        // Without a reply the panels under this parent keep the level they had.
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        orders[parent].assign(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
    }
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const auto order = orders.find(parents[i]);
        if (order == orders.end()) continue;
        const auto at = std::find(order->second.begin(), order->second.end(), xcb_window_t(panels[i].panel->winId()));
        // The server lists children bottom to top, so the index serves as the level and a larger
        // one lies higher.
        if (at != order->second.end()) places[i].level = int(at - order->second.begin());
    }
}

// How long a mark stays left out after one of our own windows went from over it: a compositor's
// fade of a closing menu or prompt takes about a third of a second.
constexpr int kOwnWindowGraceMs = 500;

}  // namespace

// xcb_connect returns an object even on failure, and it must be disconnected all the same. own_ is
// then null, which tells the destructor that there is nothing to close, and c_ stays on the
// fallback.
X11ShieldLooker::X11ShieldLooker(xcb_connection_t* fallback, const char* display) : c_(fallback) {
    own_ = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(own_)) {
        xcb_disconnect(own_);
        own_ = nullptr;
    } else {
        c_ = own_;
    }
}

X11ShieldLooker::~X11ShieldLooker() {
    // The fallback connection belongs to the caller and is left open.
    if (own_) xcb_disconnect(own_);
}

ShieldLook X11ShieldLooker::look(const std::vector<LookedPanel>& panels, const std::set<std::uint32_t>& shields,
                                 std::int64_t nowMs) {
    xcb_connection_t* c = c_;
    // Lapsed entries go first, since the mere presence of an entry leaves a mark out below. One
    // set to 1500 still holds at 1499 and is gone at 1500.
    std::erase_if(ownUntil_, [nowMs](const auto& entry) { return entry.second <= nowMs; });
    // Our own windows over the shield (the notch, a menu, the owner prompt) hide marks by right.
    std::vector<QRect> ours;
    for (QWindow* window : QGuiApplication::allWindows()) {
        // handle() is tested before winId(), which would otherwise create a native window for one
        // that has none.
        if (!window->handle() || !window->isVisible() || shields.count(std::uint32_t(window->winId()))) continue;
        // The rectangle is already rounded outwards; one more device pixel on each side covers
        // marks right at the edge.
        ours.push_back(ui::toDevice(QRectF(window->frameGeometry())).toAlignedRect().adjusted(-1, -1, 1, 1));
    }
    auto hidden = [&](QPoint point) {
        return std::any_of(ours.begin(), ours.end(), [&](const QRect& r) { return r.contains(point); });
    };

    // Where each panel was put, not where another program may have moved it.
    std::vector<PanelPlace> places;
    std::vector<std::array<ShieldPanel::Mark, ShieldPanel::kMarkCount>> marks;
    for (const LookedPanel& p : panels) {
        const QRect frame = p.panel->nativeFrame();
        places.push_back({p.root, frame.x(), frame.y(), frame.width(), frame.height()});
        marks.push_back(p.panel->marks());
    }
    // Turns a point within panel i into one on its root, the coordinates used for covering,
    // overlap and reading alike.
    auto onScreen = [&](std::size_t i, QPoint inPanel) { return QPoint(places[i].x, places[i].y) + inPanel; };
    bool overlapping = false;
    for (std::size_t i = 0; i < panels.size() && !overlapping; ++i) {
        for (const auto& mark : marks[i]) {
            for (QPoint p : {onScreen(i, mark.left), onScreen(i, mark.right)}) {
                overlapping = overlapping || overlapsAnotherPanel(places, i, p.x(), p.y());
            }
        }
    }
    // Levels matter only to underAnotherPanel(), which is asked below under this same condition.
    if (overlapping) readLevels(c, panels, places);

    struct Read {
        QPoint left, right;
        DrawnMark drawn;
        std::size_t row;
        std::size_t panel;
        int mark;
        // What the screen showed there, and how that was judged (none: not yet).
        std::optional<Rgb> leftSeen, rightSeen;
        std::optional<MarkSight> sight;
    };
    // Marks that lie on one row of a screen are read in one piece: each request costs the server
    // more than the pixels between them.
    struct Row {
        std::uint32_t root;
        int y, left, right;
        xcb_get_image_reply_t* image = nullptr;
    };
    std::vector<Read> reads;
    std::vector<Row> rows;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        if (!panels[i].ready) continue;
        const auto window = std::uint32_t(panels[i].panel->winId());
        for (int index = 0; index < ShieldPanel::kMarkCount; ++index) {
            const ShieldPanel::Mark& mark = marks[i][std::size_t(index)];
            const QPoint left = onScreen(i, mark.left), right = onScreen(i, mark.right);
            // Renewed at each look that finds the mark covered, so the grace runs from the last
            // such look: covered at 2000 and free at 2100, the mark stays out until 2500. This
            // comes before the test of mark.drawn so that unpainted marks are noted too.
            if (hidden(left) || hidden(right)) ownUntil_[{window, index}] = nowMs + kOwnWindowGraceMs;
            if (!mark.drawn || ownUntil_.count({window, index})) continue;
            // One covered point is enough to skip the mark, as its two colours are judged as a
            // pair.
            if (overlapping && (underAnotherPanel(places, i, left.x(), left.y()) ||
                                underAnotherPanel(places, i, right.x(), right.y()))) {
                continue;
            }
            // The row is chosen by the left point alone, so both points of a mark must lie at the
            // same height.
            auto row = std::find_if(rows.begin(), rows.end(),
                                    [&](const Row& r) { return r.root == panels[i].root && r.y == left.y(); });
            if (row == rows.end()) row = rows.insert(rows.end(), Row{panels[i].root, left.y(), left.x(), right.x()});
            row->left = std::min(row->left, left.x());
            row->right = std::max(row->right, right.x());
            // Stores the row's index, not its address, because rows may move in memory as it
            // grows.
            reads.push_back({left, right, *mark.drawn, std::size_t(row - rows.begin()), i, index});
        }
    }
    std::vector<xcb_get_image_cookie_t> cookies;
    for (const Row& row : rows) {
        // Both ends are included, hence the 1: marks at 10..20 and 500..510 on one row give a
        // single request 501 pixels wide. Reading the root returns what is visible there, windows
        // included.
        cookies.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, row.root, std::int16_t(row.left),
                                        std::int16_t(row.y), std::uint16_t(row.right - row.left + 1), 1, ~0u));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        // A failed request gives a null image. Taking the error here keeps it out of the event
        // queue, and the other rows are still read.
        rows[i].image = xcb_get_image_reply(c, cookies[i], &error);
        std::free(error);
    }
    std::vector<std::vector<FadeIn::Reading>> readings(panels.size());
    for (Read& read : reads) {
        const Row& row = rows[read.row];
        if (row.image) {
            const PixelReader pixels(c, *row.image);
            // The image begins at row.left, so screen x 500 in a row starting at 10 is its pixel
            // 490. Without an image both colours stay none, and judgeMark() is asked all the same.
            read.leftSeen = pixels.at(read.left.x() - row.left);
            read.rightSeen = pixels.at(read.right.x() - row.left);
        }
        read.sight = judgeMark(read.drawn, read.leftSeen, read.rightSeen, nowMs);
        // A mark without a verdict counts neither as judged nor as failed, and takes no part in
        // the fade decision.
        if (!read.sight) continue;
        readings[read.panel].push_back(
            {read.mark, read.drawn.leftGrey, nowMs - read.drawn.atMs < kMarkSettleMs, read.leftSeen, read.rightSeen});
    }
    // A compositor fading in a panel we have just mapped.
    std::vector<bool> fading(panels.size(), false);
    // Forgets panels no longer in the list, so that a later window given the same number starts
    // afresh.
    std::erase_if(fades_, [&](const auto& entry) {
        return std::none_of(panels.begin(), panels.end(),
                            [&](const LookedPanel& p) { return std::uint32_t(p.panel->winId()) == entry.first; });
    });
    for (std::size_t i = 0; i < panels.size(); ++i) {
        if (!panels[i].ready) continue;
        FadeIn& fade = fades_[std::uint32_t(panels[i].panel->winId())];
        // The map time must be set before excuses() weighs this look's readings.
        fade.mapped(panels[i].panel->mappedAtMs());
        fading[i] = fade.excuses(readings[i], nowMs);
    }
    ShieldLook look;
    for (const Read& read : reads) {
        if (!read.sight) continue;
        ++look.judged;
        const MarkSight sight = *read.sight;
        // The order of the tests matters: failed goes up only for a mark that is neither right nor
        // excused, and only the first of them goes on to write the text. With three failures, the
        // second and third are just counted.
        if (sight == MarkSight::shield || fading[read.panel] || ++look.failed > 1) continue;
        const std::optional<Rgb>& left = read.leftSeen;
        const std::optional<Rgb>& right = read.rightSeen;
        const bool leftGrey = read.drawn.leftGrey;
        const QPoint grey = leftGrey ? read.left : read.right;
        char text[200];
        if (left && right) {
            std::snprintf(text, sizeof text, "at %d,%d its grey and black marks showed as #%06x and #%06x%s", grey.x(),
                          grey.y(), hex(leftGrey ? left : right), hex(leftGrey ? right : left),
                          sight == MarkSight::blended ? ", what lies beneath mixed in" : "");
        } else {
            std::snprintf(text, sizeof text, "at %d,%d the screen could not be read", grey.x(), grey.y());
        }
        look.differed = text;
    }
    // The colours were copied into reads, so the images are no longer needed. Rows that failed
    // hold null, which free() accepts.
    for (Row& row : rows) std::free(row.image);
    if (look.failed > 0) {
        look.differed += "; " + std::to_string(look.failed) + " of " + std::to_string(look.judged) + " marks differed";
    }
    return look;
}

}  // namespace corvane
