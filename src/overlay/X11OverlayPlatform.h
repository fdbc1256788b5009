#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/OverlayPlatform.h"
#include "overlay/ShieldJudge.h"

class QTimer;
class QWindow;

namespace corvane {

class ShieldPanel;
class X11CoverTypes;
class X11DisplayWatcher;
class X11ShieldLooker;

// The overlay on an X11 desktop: shield panels as override-redirect windows, displays and
// workspace changes from RandR and the root window, captures on a worker thread, the grab of a
// rest-locked shield on Qt's own connection. Needs the xcb platform of Qt for the panels.
class X11OverlayPlatform : public QObject, public OverlayPlatform {
    Q_OBJECT
public:
    // Throws X11Error when the display cannot be reached.
    explicit X11OverlayPlatform(QObject* parent = nullptr);
    ~X11OverlayPlatform() override;

    std::unique_ptr<OverlayPanel> makePanel(const Rect& frame, std::function<void()> onEscapeKey) override;
    std::unique_ptr<OverlayPanel> makePanel(const DisplayInfo& display, std::function<void()> onEscapeKey) override;
    std::vector<DisplayInfo> displays() override;
    void observe(std::function<void()> displaysChanged, std::function<void()> workspaceChanged) override;
    bool hasCapturePermission() override;
    void capture(double sigmaScale, std::function<void(CaptureResult)> done) override;
    bool reduceMotion() override;
    void setInputGrab(OverlayPanel* holder) override;

    // Whether the grab is held right now (another client's grab can keep it from us for a while).
    bool holdsInputGrab() const { return grabbed_; }

    // One of our own windows (the owner prompt) that gets the keyboard while the shield holds the
    // grab, or none. Qt follows the grab's focus, so the keys would otherwise go to the panel.
    void setKeyboardWindow(QWindow* window);

    // While yielded the grab is let go and the panels no longer rise above other windows, so the
    // desktop's own screen locker can take the keyboard and show itself; the panels stay. Ending it
    // takes the grab back if the shield still wants it, and the panels' place on top.
    void setGrabYielded(bool yielded);
    bool isGrabYielded() const { return yielded_; }

    // While offered the grab is let go for a screen locker to take, but unlike a yield the panels
    // keep their place on top and the focus: a locker has not shown itself yet.
    void setKeyboardOffered(bool offered);
    bool isKeyboardOffered() const { return offered_; }

    // Puts the shown panels back above any other application's window that came over them, and our
    // own other windows (the notch, the owner prompt) back above the panels; `always` even when
    // nothing foreign lies over them.
    void keepPanelsOnTop(bool always = false);

    // Called once when the rest-locked shield has not had the keyboard back for a second, nobody
    // having been let have it; says why. The session must then be locked by other means.
    std::function<void(const std::string& why)> onKeyboardLost;
    static constexpr int kKeyboardLostMs = 1000;

    // While the shield shows (and no screen locker is believed), what the screen shows where only
    // the shield draws (its marks) is read back at random moments and judged against what it drew;
    // a failing look has the shield put back and raised. Called once when the looks keep failing or
    // the shield has to be put back again and again (ShieldWatch); says what was seen or fought.
    // The session must then be locked by other means.
    std::function<void(const std::string& why)> onShieldUnseen;
    // How often the marks change, at a rhythm of their own: the looks do not follow it.
    static constexpr int kMarkChangeMs = 1000;
    // One look at the screen, as the timer takes it.
    void checkShield();
    // How many looks compared what the screen showed with what the shield drew.
    int shieldComparisons() const { return comparisons_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class SyntheticInputFilter;

    void updateGrab();
    void tryGrab(bool moveFocus = false);
    // Puts the X input focus on `window` unless `onlyIfForeign` and one of our windows has it.
    void holdFocus(std::uint32_t window, bool onlyIfForeign);
    void giveFocusBack();
    void ungrab();
    void setWatching(bool watching);
    // Undoes what another client did to our windows that `windows` names.
    void guardWindows(const std::vector<std::uint32_t>& windows);
    // Puts one shown panel back as we left it: true when anything was to be undone.
    bool restore(ShieldPanel& panel);
    void panelOrderedIn(ShieldPanel& panel);
    void keyboardLost();
    // Counts one put-back of the shield; a fight has the session locked.
    void putBack(ShieldWatch::PutBack kind);
    void lockIfCalledFor();
    void changeMarks();

    std::unique_ptr<X11DisplayWatcher> watcher_;
    std::unique_ptr<X11CoverTypes> coverTypes_;  // our windows over the shield, for compositors
    std::vector<QPointer<ShieldPanel>> panels_;
    // Panels mapped hidden for the displays there were at the start, handed out as the first panels
    // are asked for: a compositor fades them in long before they first cover.
    std::vector<std::unique_ptr<ShieldPanel>> spares_;
    QPointer<ShieldPanel> grabHolder_;
    QPointer<QWindow> keyboardWindow_;
    QTimer* grabTimer_;
    QTimer* lostTimer_;
    QTimer* checkTimer_;
    QTimer* markTimer_;
    std::map<const ShieldPanel*, std::uint32_t> panelRoots_;  // the root of each panel's screen
    ShieldWatch watch_;
    std::unique_ptr<X11ShieldLooker> looker_;
    int comparisons_ = 0;
    std::uint32_t opacityAtom_ = 0;
    bool toldShape_ = false;
    bool toldOpacity_ = false;
    std::string lostWhy_;
    std::unique_ptr<SyntheticInputFilter> syntheticFilter_;
    // Where the input focus was before the rest lock took it; given back when the lock ends.
    std::optional<std::uint32_t> savedFocus_;
    std::uint8_t savedRevert_ = 0;
    bool watching_ = false;
    bool grabbed_ = false;
    bool yielded_ = false;
    bool offered_ = false;
    bool toldTampering_ = false;
    bool lostTold_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace corvane
