#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace corvane {

// The shield panels over every screen, as the application model drives them. Main thread only.
class Overlay {
  public:
    virtual ~Overlay() = default;

    // Both ignore a call that changes nothing.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void setBlurScale(double scale) = 0;
    virtual void setDimming(double dimming) = 0;
    // While rest-locked the panels take pointer and keyboard input themselves.
    virtual void setLocked(bool locked) = 0;
    // Called on the main thread when the user presses Esc while the shield shows.
    virtual void setOnEscape(std::function<void()> onEscape) = 0;
};

// Puts the real OverlayController (or anything with its calls) behind the port.
template <class Controller>
class OverlayAdapter final : public Overlay {
  public:
    explicit OverlayAdapter(Controller& controller) : controller_(controller) {}

    void show() override { controller_.show(); }
    void hide() override { controller_.hide(); }
    void setBlurScale(double scale) override { controller_.setBlurScale(scale); }
    void setDimming(double dimming) override { controller_.setDimming(dimming); }
    void setLocked(bool locked) override { controller_.setLocked(locked); }
    void setOnEscape(std::function<void()> onEscape) override { controller_.onEscape = std::move(onEscape); }

  private:
    Controller& controller_;
};

}  // namespace corvane
