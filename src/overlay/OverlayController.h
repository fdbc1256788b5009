#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/ports/HotKey.h"
#include "overlay/OverlayPlatform.h"

namespace corvane {

// Makes the shield visible: one panel per display, faded in and out, with the blurred capture of
// each screen laid in when it arrives, and Esc grabbed system-wide while the shield shows.
// Main thread only.
class OverlayController {
public:
    static constexpr double kRevealWithCapture = 0.06;
    static constexpr double kRevealBlurIn = 0.35;
    static constexpr double kRevealPlain = 0.18;
    static constexpr double kHideWithCapture = 0.25;
    static constexpr double kHidePlain = 0.12;

    OverlayController(OverlayPlatform& platform, HotKeyFactory& hotKeys);
    ~OverlayController();
    OverlayController(const OverlayController&) = delete;
    OverlayController& operator=(const OverlayController&) = delete;

    void show();
    void hide();

    double blurScale() const { return blurScale_; }
    void setBlurScale(double scale) { blurScale_ = scale; }
    double dimming() const { return dimming_; }
    void setDimming(double dimming);

    // While the model is rest-locked the shown panels hold pointer and keyboard, so nothing reaches
    // the covered windows; Esc then comes from the panels instead of the hot key.
    void setLocked(bool locked);
    bool isLocked() const { return locked_; }

    bool isVisible() const { return isVisible_; }
    int showCount() const { return showCount_; }
    const std::map<std::uint32_t, std::shared_ptr<OverlayPanel>>& panels() const { return panels_; }

    std::function<void()> onEscape;

private:
    void syncPanels();
    void reveal();
    void refreshBackdrops();
    void fade(const std::shared_ptr<OverlayPanel>& panel, double to, double duration,
              std::function<void()> completion = {});
    void applyLevels(OverlayPanel& panel, const std::optional<BackdropLevels>& levels);
    void applyResult(const CaptureResult& result);
    void applyLock();
    void escapePressed();

    OverlayPlatform& platform_;
    HotKeyFactory& hotKeys_;
    bool isVisible_ = false;
    double blurScale_ = 1.0;
    double dimming_ = 0;
    int showCount_ = 0;
    bool locked_ = false;
    bool showing_ = false;  // inside show(): its own capture covers the panels it creates
    std::map<std::uint32_t, std::shared_ptr<OverlayPanel>> panels_;
    std::map<std::uint32_t, Rect> frames_;  // each panel's display, as last laid out
    int layout_ = 0;                        // counts layout changes while shown
    std::unique_ptr<HotKey> escapeHotKey_;
    // Callbacks that outlive a call (captures, fades, observers) hold this weakly.
    std::shared_ptr<OverlayController*> self_;
};

}  // namespace corvane
