#pragma once

#include <functional>

#include <QWidget>

#include "notch/NotchPlatform.h"

namespace corvane {

class NotchView;

// The one window of the notch: frameless, above the shield panels, never focused, never in a
// taskbar. Its input region is empty while it ignores the pointer, and the drawn shape otherwise,
// so clicks anywhere else reach the windows below. Without a compositor to blend its transparent
// parts, its outline is the window's bounding shape.
class NotchPanel : public QWidget, public NotchPanelWindow {
    Q_OBJECT
public:
    // `toScreen` maps a global frame to the screen's coordinates.
    NotchPanel(QWidget* view, std::function<QRect(const Rect&)> toScreen);

    void setFrame(const Rect& frame) override;
    void orderFront() override;
    bool ignoresMouseEvents() const override { return ignoresMouseEvents_; }
    void setIgnoresMouseEvents(bool ignores) override;

    bool isComposited() const { return composited_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyShapes();

    NotchView* view_;
    std::function<QRect(const Rect&)> toScreen_;
    bool ignoresMouseEvents_ = true;
    bool composited_ = false;
};

}  // namespace corvane
