/*
 * Keeps one panel per numbered display and moves them through showing, capturing, fading and
 * hiding. show() asks for a capture, matches the panels to the displays and reveals them without
 * waiting; applyResult() lays the pictures in later. Display changes go through syncPanels(),
 * which also requests fresh pictures while visible. Captures are tagged with showCount_ and
 * layout_, and a result whose tags no longer match is dropped. applyLock() has to follow each
 * change of visibility, lock or panel set, as it derives the input grab from all three.
 */
#include "overlay/OverlayController.h"

#include <set>
#include <utility>
#include <vector>

namespace corvane {

OverlayController::OverlayController(OverlayPlatform& platform, HotKeyFactory& hotKeys)
    : platform_(platform), hotKeys_(hotKeys), self_(std::make_shared<OverlayController*>(this)) {
    std::weak_ptr<OverlayController*> weak = self_;
    platform_.observe(
        [weak] {
            if (auto self = weak.lock()) (*self)->syncPanels();
        },
        [weak] {
            if (auto self = weak.lock(); self && (*self)->isVisible_) (*self)->refreshBackdrops();
        });
}

OverlayController::~OverlayController() {
    // Expires the weak pointers first, so a callback that fires during or after the teardown
    // returns without touching this object.
    self_.reset();
    escapeHotKey_.reset();  // unregisters
    platform_.setInputGrab(nullptr);
}

void OverlayController::show() {
    if (isVisible_) return;
    isVisible_ = true;
    ++showCount_;

    if (platform_.hasCapturePermission()) {
        const int generation = showCount_;
        const int layout = layout_;
        std::weak_ptr<OverlayController*> weak = self_;
        platform_.capture(blurScale_, [weak, generation, layout](CaptureResult result) {
            auto self = weak.lock();
            if (!self) return;
            OverlayController& c = **self;
            // A capture asked for by show 1 that arrives after a hide and a second show carries
            // generation 1 against a count of 2 and is dropped.
            if (!c.isVisible_ || c.showCount_ != generation || c.layout_ != layout) return;
            c.applyResult(result);
        });
    }

    // Keeps syncPanels() from raising layout_ and starting a capture of its own, which would
    // discard the one just requested.
    showing_ = true;
    syncPanels();
    showing_ = false;

    if (!escapeHotKey_) {
        std::weak_ptr<OverlayController*> weak = self_;
        escapeHotKey_ = hotKeys_.make(carbon::kVK_Escape, 0, [weak] {
            if (auto self = weak.lock()) (*self)->escapePressed();
        });
    }
    if (escapeHotKey_) escapeHotKey_->registerHotKey();  // a refusal still shows the shield

    // A shield that must show never waits for its capture: the panels come up with the opaque
    // material now and take the blur levels when they arrive.
    reveal();
    applyLock();
}

void OverlayController::hide() {
    if (!isVisible_) return;
    // Cleared before the rest: applyLock() then releases the input at once, not after the fade,
    // and the fade's completion checks it.
    isVisible_ = false;
    if (escapeHotKey_) escapeHotKey_->unregister();
    applyLock();

    const bool reduceMotion = platform_.reduceMotion();
    std::weak_ptr<OverlayController*> weakSelf = self_;
    for (auto& [number, panel] : panels_) {
        const bool holds = panel->holdsCapture();
        const double duration = holds ? kHideWithCapture : kHidePlain;
        if (holds && !reduceMotion) panel->animateBlur(false, duration);
        std::weak_ptr<OverlayPanel> weakPanel = panel;
        // A show() during the fade makes the completion return early, so the panel stays up with
        // its picture. The weak panel pointer covers a display removed in the meantime.
        fade(panel, 0, duration, [weakSelf, weakPanel] {
            auto self = weakSelf.lock();
            auto p = weakPanel.lock();
            if (!self || !p || (*self)->isVisible_) return;
            p->orderOut();
            (*self)->applyLevels(*p, std::nullopt);
            p->setBackdropHidden(true);
        });
    }
}

void OverlayController::setDimming(double dimming) {
    dimming_ = dimming;
    for (auto& [number, panel] : panels_) panel->setDimming(dimming);
}

void OverlayController::setLocked(bool locked) {
    if (locked_ == locked) return;
    locked_ = locked;
    applyLock();
}

void OverlayController::applyLevels(OverlayPanel& panel, const std::optional<BackdropLevels>& levels) {
    // Read before setBackdropHidden() below changes it. A first picture replaces the plain
    // material directly, and just a backdrop already on view is crossfaded.
    const bool crossfade = !panel.isBackdropHidden() && !platform_.reduceMotion();
    panel.setLevels(levels, crossfade);
    panel.setBackdropHidden(!levels.has_value());
}

void OverlayController::applyResult(const CaptureResult& result) {
    // The panels already cover their screens, so the levels come in at full blur; animating them
    // in from the sharp capture would briefly show the covered screen.
    for (auto& [number, panel] : panels_) {
        auto it = result.find(number);
        // A display missing from the result loses its picture: with panels 1 and 2 and a result
        // for 1 alone, panel 2 goes back to the material.
        applyLevels(*panel, it == result.end() ? std::nullopt : std::optional<BackdropLevels>(it->second));
    }
}

void OverlayController::reveal() {
    const bool reduceMotion = platform_.reduceMotion();
    for (auto& [number, panel] : panels_) {
        panel->orderFront();
        // A panel can still hold its picture here when it is shown again before its hiding fade
        // has finished.
        if (panel->holdsCapture()) {
            if (!reduceMotion) panel->animateBlur(true, kRevealBlurIn);
            fade(panel, 1.0, kRevealWithCapture);
        } else {
            fade(panel, 1.0, kRevealPlain);
        }
    }
}

void OverlayController::fade(const std::shared_ptr<OverlayPanel>& panel, double to, double duration,
                             std::function<void()> completion) {
    if (platform_.reduceMotion()) {
        panel->setAlpha(to);
        // With reduced motion the completion runs before fade() returns, so callers must have
        // their state in order before calling.
        if (completion) completion();
        return;
    }
    panel->animateAlpha(to, duration, std::move(completion));
}

void OverlayController::syncPanels() {
    std::set<std::uint32_t> seen;
    bool created = false;
    bool reframed = false;
    for (const DisplayInfo& display : platform_.displays()) {
        if (!display.number) continue;
        const std::uint32_t number = *display.number;
        // Displays without a number get no panel, and a number reported twice is handled once.
        if (!seen.insert(number).second) continue;
        if (auto it = panels_.find(number); it != panels_.end()) {
            it->second->setFrame(display.frame);
            if (std::exchange(frames_[number], display.frame) != display.frame && isVisible_ && !showing_) {
                // Its picture shows another part of the screen now: the material until a new one comes.
                applyLevels(*it->second, std::nullopt);
                reframed = true;
            }
            continue;
        }
        std::weak_ptr<OverlayController*> weak = self_;
        std::shared_ptr<OverlayPanel> panel = platform_.makePanel(display, [weak] {
            if (auto self = weak.lock()) (*self)->escapePressed();
        });
        panel->setDimming(dimming_);
        panel->setAlpha(0);
        panels_.emplace(number, panel);
        frames_[number] = display.frame;
        if (isVisible_) {
            panel->setAlpha(1.0);
            panel->orderFront();
            created = true;
        }
    }
    std::vector<std::shared_ptr<OverlayPanel>> gone;
    for (auto it = panels_.begin(); it != panels_.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        // Kept alive here after leaving the map, so that applyLock() chooses among the remaining
        // panels while the old one still exists.
        gone.push_back(std::move(it->second));
        frames_.erase(it->first);
        it = panels_.erase(it);
    }
    // The input grab moves to a panel that stays before the one holding it goes away.
    applyLock();
    for (const auto& panel : gone) panel->orderOut();
    // One new capture serves every panel created or moved here; inside show() its own capture does.
    // Captures asked for before are of the old layout: their pictures would land in the wrong place.
    if ((created || reframed) && !showing_) {
        // Raised before the new request, so that request carries the new number and earlier ones
        // no longer match.
        ++layout_;
        refreshBackdrops();
    }
}

void OverlayController::refreshBackdrops() {
    if (!isVisible_) return;
    const int generation = showCount_;
    const int layout = layout_;
    std::weak_ptr<OverlayController*> weak = self_;
    platform_.capture(blurScale_, [weak, generation, layout](CaptureResult result) {
        auto self = weak.lock();
        if (!self) return;
        OverlayController& c = **self;
        // An empty result is ignored here, so the panels keep whatever they show; applying it
        // would clear each picture.
        if (!c.isVisible_ || c.showCount_ != generation || c.layout_ != layout || result.empty()) return;
        c.applyResult(result);
    });
}

void OverlayController::applyLock() {
    const bool grab = locked_ && isVisible_ && !panels_.empty();
    for (auto& [number, panel] : panels_) panel->setLocked(grab);
    // One panel holds the grab, the one with the lowest display number, since the map is ordered
    // by it. Null releases the input when unlocked, hidden or without panels.
    platform_.setInputGrab(grab ? panels_.begin()->second.get() : nullptr);
}

void OverlayController::escapePressed() {
    if (onEscape) onEscape();
}

}  // namespace corvane
