/*
 * Stores the last value given to each overlay setting and counts show and hide calls, repeated
 * ones included.
 */
#pragma once

#include <functional>
#include <utility>

#include "app/ports/Overlay.h"

namespace corvane {

class FakeOverlay final : public Overlay {
  public:
    void show() override {
        ++showCalls;
        visible = true;
    }
    void hide() override {
        ++hideCalls;
        visible = false;
    }
    void setBlurScale(double scale) override { blurScale = scale; }
    void setDimming(double value) override { dimming = value; }
    void setLocked(bool value) override { locked = value; }
    void setOnEscape(std::function<void()> callback) override { onEscape = std::move(callback); }

    // Esc while the shield shows.
    void pressEscape() {
        // Esc does nothing while hidden, even with a callback set.
        if (visible && onEscape) onEscape();
    }

    bool visible = false;
    bool locked = false;
    double blurScale = 0;
    // Stays at -1 until setDimming() is called, which keeps unset apart from 0.
    double dimming = -1;
    int showCalls = 0;
    int hideCalls = 0;
    std::function<void()> onEscape;
};

}  // namespace corvane
