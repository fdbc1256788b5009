#include "notch/NotchUIState.h"

#include <algorithm>

namespace corvane {

NotchUIState::NotchUIState(const NotchGeometry& geometry, QObject* parent) : QObject(parent), geometry_(geometry) {}

void NotchUIState::setGeometry(const NotchGeometry& geometry) {
    if (geometry == geometry_) return;
    geometry_ = geometry;
    emit geometryChanged();
}

void NotchUIState::setHovering(bool hovering) {
    if (hovering == isHovering_) return;
    isHovering_ = hovering;
    emit isHoveringChanged();
}

void NotchUIState::setContentSize(Size size) {
    if (size == contentSize_) return;
    contentSize_ = size;
    emit contentSizeChanged();
}

void NotchUIState::setPointerOverShape(bool over) {
    if (over == isPointerOverShape_) return;
    isPointerOverShape_ = over;
    emit isPointerOverShapeChanged();
}

NotchMode NotchUIState::mode(const AppModel& model) const { return mode(NotchModeInputs::of(model)); }

NotchMode NotchUIState::mode(const NotchModeInputs& inputs) const {
    return notchMode(inputs, geometry_.isFloating, isHovering_);
}

Size NotchUIState::shapeSize(NotchMode mode) const {
    const double w = geometry_.notchSize.width;
    const double h = geometry_.notchSize.height;
    const Size content = contentSize_;
    // The additions are twice the shape's flare in that mode, so the body between the flares is the
    // notch itself, the notch and room for the icon, or at least the notch and 80 pt.
    if (geometry_.hasNotch) {
        switch (mode) {
            case NotchMode::closed: return {w + 12, h};
            case NotchMode::warning: return {w + 72, h};
            default: return {std::max(content.width, w + 80) + 28, h + content.height};
        }
    }
    switch (mode) {
        case NotchMode::closed: return {0, 0};
        case NotchMode::warning: return {44, 26};
        default: return content;
    }
}

Rect NotchUIState::shapeRect(NotchMode mode) const {
    const Size s = shapeSize(mode);
    Rect rect{geometry_.screenFrame.midX() - 0.5 * s.width, geometry_.topEdge() - s.height, s.width, s.height};
    // The view leaves 4 pt above a pill that hangs from a screen without a notch.
    if (!geometry_.hasNotch && !geometry_.isFloating) rect.y -= 4;
    return rect;
}

}  // namespace corvane
