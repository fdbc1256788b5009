/*
 * Keeps the panel at the top centre of the screen and decides from the pointer whether it is open
 * and whether it takes clicks. Platform observers call place when the screens change and
 * mouseMoved when the pointer moves. Both write to the NotchUIState that the view is also given.
 * Leaving the panel schedules a delayed collapse, and coming back cancels it.
 */
#include "notch/NotchController.h"

#include "app/AppModel.h"
#include "notch/NotchView.h"

namespace corvane {

namespace {

constexpr double kPanelWidth = 480;
constexpr double kPanelHeight = 720;

}  // namespace

NotchController::NotchController(AppModel& model, bool usesNotch, NotchServices services)
    : model_(model), services_(std::move(services)), usesNotch_(usesNotch),
      self_(std::make_shared<NotchController*>(this)) {
    NotchPlatform& platform = services_.platform;
    auto geometry = NotchGeometry::current(!usesNotch_, platform.screens(), platform.mainScreen());
    // The view needs a geometry even when none can be determined. place returns early in that
    // case, so this stand-by remains until a later screen change yields a real one.
    if (!geometry) geometry = NotchGeometry{Rect{}, Size{0, 6}, false, false};
    ui_ = std::make_unique<NotchUIState>(*geometry);
    view_ = new NotchView(model_, *ui_, services_.scheduler, services_.hotKeys, services_.isAltHeld);
    panel_ = platform.makePanel(view_);
    place();
    panel_->orderFront();

    // The observers hold only a weak reference. self_ goes with this object, so a callback that
    // comes later finds nothing to lock and does nothing.
    std::weak_ptr<NotchController*> weak = self_;
    platform.observeScreens([weak] {
        if (auto self = weak.lock()) (*self)->place();
    });
    platform.observePointer([weak] {
        if (auto self = weak.lock()) (*self)->mouseMoved();
    });
    // Shield panels come up above every window when they show; the panel belongs above them.
    connect(
        &model_, &AppModel::shieldStateChanged, this,
        [this] {
            // Queued, so this runs after the direct handlers of the same signal, and it reads the
            // state as it is by then.
            if (model_.shieldState().isShielded) panel_->orderFront();
        },
        Qt::QueuedConnection);
}

NotchController::~NotchController() { collapseTask_.cancel(); }

void NotchController::setCalibrationViewFactory(NotchContentFactory factory) {
    view_->setCalibrationViewFactory(std::move(factory));
}

void NotchController::setEnrolmentViewFactory(NotchContentFactory factory) {
    view_->setEnrolmentViewFactory(std::move(factory));
}

void NotchController::place() {
    NotchPlatform& platform = services_.platform;
    const auto geometry = NotchGeometry::current(!usesNotch_, platform.screens(), platform.mainScreen());
    if (!geometry) return;
    ui_->setGeometry(*geometry);
    // A collapse still pending finds the flag already down.
    ui_->setHovering(false);
    const double top = geometry->topEdge();
    // The origin is the lower edge, with y growing upwards. For a screen with midX 960 and its top
    // at 1080, the panel gets x 720 and y 360.
    panelFrame_ = Rect{geometry->screenFrame.midX() - kPanelWidth / 2, top - kPanelHeight, kPanelWidth, kPanelHeight};
    panel_->setFrame(panelFrame_);
    panel_->orderFront();
}

void NotchController::setIgnoresMouseEvents(bool ignores) {
    if (panel_->ignoresMouseEvents() != ignores) panel_->setIgnoresMouseEvents(ignores);
    ui_->setPointerOverShape(!ignores);
}

void NotchController::mouseMoved() {
    const Point pointer = services_.platform.pointerLocation();
    // Away from the panel with nothing expanded: nothing to decide.
    if (!ui_->isHovering() && !contains(grownBy(panelFrame_, 4, 4), pointer)) {
        setIgnoresMouseEvents(true);
        return;
    }
    const NotchMode mode = ui_->mode(model_);
    const bool overShape = isExpanded(mode) && contains(grownBy(ui_->shapeRect(mode), 0, 2), pointer);
    const NotchGeometry& geometry = ui_->geometry();
    // The hover zone opens the panel but does not take clicks: only the expanded shape does. A
    // floating panel has no such zone.
    const bool inHoverZone = !geometry.isFloating && contains(grownBy(geometry.hoverRect(), 0, 2), pointer);
    setIgnoresMouseEvents(!overShape);
    if (overShape || inHoverZone) {
        collapseTask_.cancel();
        collapseTask_ = {};
        ui_->setHovering(true);
    } else if (ui_->isHovering() && !collapseTask_.isPending()) {
        // Scheduled once, on the first move outside. Further moves leave the pending task alone,
        // so the delay counts from leaving and not from the last move.
        std::weak_ptr<NotchController*> weak = self_;
        collapseTask_ = services_.scheduler.after(collapseDelay, [weak] {
            if (auto self = weak.lock()) (*self)->collapse();
        });
    }
}

void NotchController::collapse() {
    ui_->setHovering(false);
    collapseTask_ = {};
    setIgnoresMouseEvents(true);
}

}  // namespace corvane
