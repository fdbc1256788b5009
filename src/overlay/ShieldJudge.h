#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

// How the looks at the screen are judged while the shield shows: a mark's pixels against what was
// drawn, the shield's put-backs and failing looks over the last seconds, and when the next look
// comes. No X and no widgets here: the X11 overlay reads the screen and does what is judged.
namespace corvane {

// A colour as read back from the screen, 8 bits a channel.
struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Each mark is a pair of squares side by side, one grey kMarkGrey and one black.
inline constexpr int kMarkGrey = 120;

// What the screen showed at a mark: the shield as drawn (or darkened evenly, as a compositor dims
// a window), the shield with something of what lies beneath mixed in (a translucent shield), or
// no mark at all (another window, the covered screen).
enum class MarkSight { shield, blended, absent };

// The pixels read in the middle of a mark's grey and black squares (none: unreadable). Black must
// stay black: whatever a translucent shield lets through adds to it. Grey may be darkened, but
// evenly, never lightened or tinted.
MarkSight judgeMark(const std::optional<Rgb>& grey, const std::optional<Rgb>& black);

// How a mark was last painted: whether its left square was the grey one, when (milliseconds of a
// monotonic clock), and how it was painted before at the same place, if it was.
struct DrawnMark {
    bool leftGrey = true;
    std::optional<bool> leftGreyBefore;
    std::int64_t atMs = 0;
};

// A compositor shows what a window painted a little later (a frame, more while it is busy): for
// this long after a painting, the one before is still taken as shown, and a mark first painted at
// its place is not judged yet.
inline constexpr int kMarkSettleMs = 300;

// A mark's two squares read back, judged against how it was painted: none while it cannot be
// judged yet.
std::optional<MarkSight> judgeMark(const DrawnMark& drawn, const std::optional<Rgb>& left,
                                   const std::optional<Rgb>& right, std::int64_t nowMs);

// A compositor may fade in a window we have just mapped (picom's fading, xcompmgr -f): meanwhile
// the screen shows the shield translucent over what lies beneath, nearer to how it was drawn at
// each look, whatever lies beneath, as long as that stays put. For kFadeInMs after our own map of
// a panel (a fade of three seconds, and time to spare), the failing marks of a look at it are
// excused only when its marks show that: none farther from how it was drawn than at its last
// reading, and one at least nearer at this look or within kFadeStallMs before (a busy compositor
// may draw no frame for a while); or the look is the first, with nothing to compare. A shield
// that stays translucent, one taken off the screen or a mark gone unreadable fail as they would
// without the map. Only our own maps of a panel count: a window that another program unmapped
// and we mapped again is put back from an attack, not faded in.
inline constexpr int kFadeInMs = 4000;
inline constexpr int kFadeStallMs = 250;

class FadeIn {
public:
    struct Reading {
        int mark = 0;          // which of the panel's marks
        bool leftGrey = true;  // how it was last painted
        bool settling = false;  // painted anew so lately that the screen may still show it as before
        std::optional<Rgb> left, right;  // as read; none when the screen could not be read
    };
    // When we last mapped the panel ourselves (none: never); a new map forgets the readings.
    void mapped(std::optional<std::int64_t> atMs);
    // Whether the readings of one look at the panel show its fade-in going on, so that those that
    // failed do not count. Every reading is kept for the next look.
    bool excuses(const std::vector<Reading>& readings, std::int64_t nowMs);

private:
    struct Last {
        bool leftGrey;
        std::optional<int> distance;  // from the painting; none when it may have shown another
        int sum;  // from what any painting of the mark comes to
    };
    std::optional<std::int64_t> mappedAt_;
    std::map<int, Last> last_;
    std::optional<std::int64_t> lastNearerAt_;  // the last look that found a mark nearer, none farther since
};

// A shown shield panel as a look sees it: the root it lies on, where, and its place in the
// stacking among its siblings (higher lies above; -1 when not known).
struct PanelPlace {
    std::uint32_t root = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int level = -1;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// Whether the point (px, py) of panel `index` lies inside another of the panels on the same root:
// the stacking then decides which of them the screen shows there.
bool overlapsAnotherPanel(const std::vector<PanelPlace>& panels, std::size_t index, int px, int py);
// Whether another panel lies over panel `index` at (px, py): what shows there is that one's, and
// that one's own marks are judged instead.
bool underAnotherPanel(const std::vector<PanelPlace>& panels, std::size_t index, int px, int py);

// The put-backs of the shield and its looks over the last seconds, and what they call for.
//
// A program that fights the shield (shapes it, makes it transparent, raises its own window over
// it, unmaps or moves it, again as soon as it is put back) wins a few milliseconds each time; at
// hundreds of put-backs a second that is a good part of the time. A popup, menu, tooltip or
// notification is pushed under once. So kFightPutBacks put-backs within kFightWindowMs are a fight:
// at least ten a second, where the fights seen run at a hundred and more, and a desktop's own
// bursts (a few notifications at once, a menu and its submenus, clicks that raise covered windows)
// stay at a handful.
//
// Looks come at random: kMinLookGapMs apart at least, then after a wait that forgets how long it
// has lasted (exponential), kLooksPerSecond on average. Nothing on the screen and no rhythm of
// another program foretells them. A program that takes the shield off the screen a fraction f of
// the time fails each look with probability f, whatever its rhythm; over a stretch of time the
// failing looks number about Poisson(rate × time it was away), a little more evenly spread.
// kFailedLooks failing looks within kLookWindowMs lock: at f = 1/4 over five seconds (1.25 s away,
// Poisson(10)) three or more come with probability 0.997 (0.998 and more as spread); a shield taken away for good fails three
// looks in 0.375 s on average, within 2 s with probability 1 - 2e-5. A failing look now and then
// (a window caught over a mark in the few milliseconds before it is pushed under, 4 % of the times
// one comes; the gap keeps two looks from catching the same one) does not lock, nor do two within
// five seconds. Eight looks a second keep the read-back under half a percent of a core
// (bench/overlay_check.cpp).
class ShieldWatch {
public:
    enum class PutBack { shape, opacity, stacking, mapping, place };
    static constexpr int kFightWindowMs = 2000;
    static constexpr int kFightPutBacks = 20;
    static constexpr int kLookWindowMs = 5000;
    static constexpr int kFailedLooks = 3;
    static constexpr double kLooksPerSecond = 8;
    static constexpr int kMinLookGapMs = 40;

    explicit ShieldWatch(std::uint64_t seed);

    void putBack(PutBack kind, std::int64_t nowMs);
    // A look that compared the screen with the shield; `detail` says what differed when it failed.
    void look(bool failed, std::int64_t nowMs, const std::string& detail = {});
    // Why the session must be locked now (a fight, or the looks failing), once for each time it
    // comes to that; none otherwise.
    std::optional<std::string> lockReason(std::int64_t nowMs);
    // Forgets everything: the shield is not shown, or a screen locker lies over it by right.
    void clear();

    // Milliseconds from now to the next look.
    int nextLookMs();
    // A mark pattern of `marks` bits, other than `previous`, and keeping at least one mark of it
    // as it was: a compositor's fade of the shield shows in a mark painted the same (FadeIn).
    std::uint32_t nextPattern(std::uint32_t previous, int marks);

private:
    void forget(std::int64_t nowMs);

    struct Event {
        std::int64_t atMs;
        int what;  // a PutBack, or for looks 1 when failed
    };
    std::deque<Event> putBacks_;
    std::deque<Event> looks_;
    std::string lastDetail_;
    bool told_ = false;
    std::mt19937_64 random_;
};

const char* name(ShieldWatch::PutBack kind);

}  // namespace corvane
