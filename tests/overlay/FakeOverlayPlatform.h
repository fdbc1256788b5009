/*
 * Stands in for the windowing system so that overlay code can be tested without a screen or real
 * time. The platform holds a virtual clock, hands out panels that register themselves with it, and
 * queues capture requests until a test completes them. Fades end when a test advances the clock
 * far enough, and the display and workspace callbacks run when a test calls them. Panels refer to
 * the platform's clock and list, so the platform has to outlive them.
 */
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/OverlayPlatform.h"

namespace corvane::testing {

// A panel on virtual time: its alpha animations end when the platform's clock passes their end.
class FakePanel : public OverlayPanel {
public:
    FakePanel(std::vector<FakePanel*>& live, const double& now, Rect frame, std::function<void()> onEscapeKey)
        : frame(frame), onEscapeKey(std::move(onEscapeKey)), live_(live), now_(now) {
        live_.push_back(this);
    }
    ~FakePanel() override { std::erase(live_, this); }

    void setFrame(const Rect& f) override { frame = f; }
    double alpha() const override { return alpha_; }
    void setAlpha(double a) override {
        interrupt();
        alpha_ = a;
    }
    // alpha() keeps its old value while the fade runs and jumps to the target at the end; there
    // are no values in between. A fade of 0.25 started at time 1.0 ends on the first advance that
    // brings the clock to 1.25 or later.
    void animateAlpha(double target, double duration, std::function<void()> completion) override {
        interrupt();
        fades.push_back({target, duration});
        animation_ = Animation{target, now_ + duration, std::move(completion)};
    }
    void orderFront() override { orderedIn = true; }
    void orderOut() override { orderedIn = false; }
    bool isOrderedIn() const override { return orderedIn; }
    void setDimming(double a) override { dimming = a; }
    bool holdsCapture() const override { return levels.has_value(); }
    // Clearing with nullopt also adds to crossfades and puts progress back to 1, so
    // crossfades.back() describes the latest call of either kind.
    void setLevels(const std::optional<BackdropLevels>& l, bool crossfade) override {
        levels = l;
        crossfades.push_back(crossfade);
        progress = 1;
    }
    void animateBlur(bool in, double duration) override {
        blurAnimations.push_back({in, duration});
        progress = in ? 1 : 0;
    }
    bool isBackdropHidden() const override { return backdropHidden; }
    void setBackdropHidden(bool h) override { backdropHidden = h; }
    void setLocked(bool l) override { locked = l; }

    // Runs the pending animation when its end is reached.
    void tick(double now) {
        if (animation_ && now >= animation_->end) finish();
    }
    // Level 0's first pixel tells captures apart in tests.
    int captureTag() const { return levels ? levels->images.at(0).pixelColor(0, 0).red() : -1; }

    struct Fade {
        double target;
        double duration;
    };
    struct Blur {
        bool in;
        double duration;
    };
    Rect frame;
    std::function<void()> onEscapeKey;
    bool orderedIn = false;
    // Negative until setDimming is first called, so a test can tell a panel given 0 from one given
    // nothing.
    double dimming = -1;
    std::optional<BackdropLevels> levels;
    bool backdropHidden = true;
    double progress = 1;
    bool locked = false;
    std::vector<Fade> fades;
    std::vector<Blur> blurAnimations;
    std::vector<bool> crossfades;

private:
    struct Animation {
        double target;
        double end;
        std::function<void()> completion;
    };
    // The animation is moved out and cleared before its completion runs, so the completion can
    // start another fade without having it wiped, and it already sees the final alpha.
    void finish() {
        auto a = std::move(*animation_);
        animation_.reset();
        alpha_ = a.target;
        if (a.completion) a.completion();
    }
    // A new animation of the alpha cuts the running one short; its completion still runs.
    void interrupt() {
        // alpha_ is left alone here, so a completion run early sees the value from before the
        // fade.
        if (animation_) {
            auto a = std::move(*animation_);
            animation_.reset();
            if (a.completion) a.completion();
        }
    }
    std::vector<FakePanel*>& live_;
    const double& now_;
    double alpha_ = 1;
    std::optional<Animation> animation_;
};

class FakeOverlayPlatform : public OverlayPlatform {
public:
    std::unique_ptr<OverlayPanel> makePanel(const Rect& frame, std::function<void()> onEscapeKey) override {
        auto panel = std::make_unique<FakePanel>(live, now, frame, std::move(onEscapeKey));
        // These pointers stay in the list after their panels are destroyed. They serve for
        // isLive(), which compares addresses without reading through them.
        created.push_back(panel.get());
        return panel;
    }
    std::vector<DisplayInfo> displays() override { return screens; }
    void observe(std::function<void()> displaysChanged, std::function<void()> workspaceChanged) override {
        ++observeCalls;
        onDisplays = std::move(displaysChanged);
        onWorkspace = std::move(workspaceChanged);
    }
    bool hasCapturePermission() override { return permission; }
    void capture(double sigmaScale, std::function<void(CaptureResult)> done) override {
        captures.push_back({sigmaScale, std::move(done)});
    }
    bool reduceMotion() override { return reduceMotionOn; }
    void setInputGrab(OverlayPanel* holder) override { grabHolder = holder; }

    // Completes the oldest pending capture with `result`.
    void finishCapture(CaptureResult result) {
        // There must be a pending capture. It leaves the queue before its callback runs, so the
        // callback may request another.
        auto c = std::move(captures.front());
        captures.pop_front();
        c.done(std::move(result));
    }
    // A result with one image set per display, level 0 tagged by `tag`.
    static CaptureResult resultFor(const std::vector<std::uint32_t>& numbers, int tag) {
        CaptureResult r;
        for (auto n : numbers) {
            QImage image(4, 4, QImage::Format_RGB32);
            // The tag becomes the red channel and must lie within 0 to 255; captureTag() returns
            // -1 for a panel without levels, which no tag can equal.
            image.fill(QColor(tag, 0, 0));
            r[n] = BackdropLevels{{image, image, image, image}};
        }
        return r;
    }

    // Moves virtual time on, ending the fades that are due.
    void advance(double seconds) {
        now += seconds;
        // Looping over a copy lets a completion add panels to live during the loop. The clock has
        // already moved, so a fade begun in a completion is timed from the new value.
        for (FakePanel* panel : std::vector<FakePanel*>(live)) panel->tick(now);
    }
    bool isLive(FakePanel* p) const { return std::find(live.begin(), live.end(), p) != live.end(); }

    struct PendingCapture {
        double sigmaScale;
        std::function<void(CaptureResult)> done;
    };
    double now = 0;
    std::vector<DisplayInfo> screens;
    std::function<void()> onDisplays;
    std::function<void()> onWorkspace;
    std::deque<PendingCapture> captures;
    std::vector<FakePanel*> created;
    std::vector<FakePanel*> live;
    bool permission = true;
    bool reduceMotionOn = false;
    int observeCalls = 0;
    OverlayPanel* grabHolder = nullptr;
};

}  // namespace corvane::testing
