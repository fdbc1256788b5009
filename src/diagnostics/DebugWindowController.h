#pragma once

#include <QPointer>
#include <QWidget>

#include "app/ports/Scheduler.h"
#include "app/ports/Windows.h"
#include "diagnostics/DebugView.h"

namespace corvane {

class ProximityMonitor;

// Owns the camera debug window. Unlike the other windows it gives the window up when it closes:
// the next show builds a new one with fresh content (the label empty, the preview made anew).
// It never opens while the screens are rest-locked, and closes when the lock begins, for it shows
// the camera picture and can forget the owner's face.
class DebugWindowController final : public DebugWindow {
  public:
    static constexpr const char* title = "Corvane Debug";

    DebugWindowController(ProximityMonitor& proximity, Scheduler& scheduler, RevealFile reveal);
    ~DebugWindowController() override;

    void show(AppModel& model) override;

    QWidget* window() const { return window_; }
    DebugView* view() const { return view_; }

  private:
    ProximityMonitor& proximity_;
    Scheduler& scheduler_;
    RevealFile reveal_;
    QPointer<QWidget> window_;
    QPointer<DebugView> view_;
};

}  // namespace corvane
