#pragma once

#include <QObject>

#include "engine/Geometry.h"
#include "notch/NotchGeometry.h"
#include "notch/NotchMode.h"

namespace corvane {

// What the controller and the view share: the geometry, the hover flag and the measured content.
// Main thread only; each property notifies only when its value changes.
class NotchUIState : public QObject {
    Q_OBJECT
    Q_PROPERTY(NotchGeometry geometry READ geometry WRITE setGeometry NOTIFY geometryChanged)
    Q_PROPERTY(bool isHovering READ isHovering WRITE setHovering NOTIFY isHoveringChanged)
    Q_PROPERTY(Size contentSize READ contentSize WRITE setContentSize NOTIFY contentSizeChanged)
    Q_PROPERTY(bool isPointerOverShape READ isPointerOverShape WRITE setPointerOverShape NOTIFY
                   isPointerOverShapeChanged)

public:
    explicit NotchUIState(const NotchGeometry& geometry, QObject* parent = nullptr);

    const NotchGeometry& geometry() const { return geometry_; }
    void setGeometry(const NotchGeometry& geometry);
    bool isHovering() const { return isHovering_; }
    void setHovering(bool hovering);
    // The expanded content's size, without the room left for the notch above it.
    Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    // The pointer is over the expanded shape, where the panel takes clicks (and its views' keys).
    bool isPointerOverShape() const { return isPointerOverShape_; }
    void setPointerOverShape(bool over);

    NotchMode mode(const AppModel& model) const;
    NotchMode mode(const NotchModeInputs& inputs) const;
    // The black shape's size in `mode`, in points.
    Size shapeSize(NotchMode mode) const;
    // Where that shape lies on the screen, in global coordinates (y upwards).
    Rect shapeRect(NotchMode mode) const;

signals:
    void geometryChanged();
    void isHoveringChanged();
    void contentSizeChanged();
    void isPointerOverShapeChanged();

private:
    NotchGeometry geometry_;
    bool isHovering_ = false;
    Size contentSize_;
    bool isPointerOverShape_ = false;
};

}  // namespace corvane
