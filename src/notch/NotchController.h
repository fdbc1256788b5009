#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "app/ports/HotKey.h"
#include "app/ports/Notch.h"
#include "app/ports/Scheduler.h"
#include "notch/NotchContent.h"
#include "notch/NotchPlatform.h"
#include "notch/NotchUIState.h"
#include "notch/NotchView.h"

namespace corvane {

class AppModel;

// What the panel reaches outside the application model.
struct NotchServices {
    NotchPlatform& platform;
    Scheduler& scheduler;
    HotKeyFactory& hotKeys;
    // Whether Alt is held right now.
    std::function<bool()> isAltHeld;
};

// Owns the panel at the top of the screen: places it, and turns pointer movement anywhere into the
// shared hover state and into letting clicks through wherever no expanded shape lies under the
// pointer. One per run, made by the application model's start-up; main thread only.
class NotchController : public QObject, public Notch {
    Q_OBJECT
public:
    static constexpr double collapseDelay = 0.25;

    NotchController(AppModel& model, bool usesNotch, NotchServices services);
    ~NotchController() override;

    bool usesNotch() const override { return usesNotch_; }
    void setUsesNotch(bool usesNotch) override { usesNotch_ = usesNotch; }
    void place() override;

    // The views shown while a calibration or an enrolment runs. Until the enrolment view is given,
    // an enrolment shows an empty panel.
    void setCalibrationViewFactory(NotchContentFactory factory);
    void setEnrolmentViewFactory(NotchContentFactory factory);

    // For every pointer movement anywhere on the desktop.
    void mouseMoved();

    NotchUIState& ui() { return *ui_; }
    NotchView& view() { return *view_; }
    NotchPanelWindow& panel() { return *panel_; }
    bool isCollapsePending() const { return collapseTask_.isPending(); }

private:
    void setIgnoresMouseEvents(bool ignores);
    void collapse();

    AppModel& model_;
    NotchServices services_;
    std::unique_ptr<NotchUIState> ui_;
    QPointer<NotchView> view_;
    std::unique_ptr<NotchPanelWindow> panel_;
    Rect panelFrame_;
    Scheduler::Handle collapseTask_;
    bool usesNotch_;
    // Callbacks that outlive a call hold this weakly.
    std::shared_ptr<NotchController*> self_;
};

}  // namespace corvane
