#pragma once

#include <QObject>
#include <QRect>

class QScreen;

#include "notch/NotchPlatform.h"
#include "notch/PointerSource.h"

namespace corvane {

// Global coordinates (origin at the bottom-left of the primary screen, y upwards) against the
// screen's own (origin at the top-left of the root window, y downwards).
struct ScreenSpace {
    QRect primary;
    Rect toGlobal(const QRect& rect) const;
    Point toGlobal(Point rootPoint) const;
    QRect toScreen(const Rect& rect) const;
};

// The notch on an X11 desktop: screens from the Qt screens (RandR), the pointer from `pointer`, and
// the panel as an override-redirect window shaped with the X Shape extension. Needs the xcb
// platform of Qt.
class X11NotchPlatform : public QObject, public NotchPlatform {
    Q_OBJECT
public:
    explicit X11NotchPlatform(PointerSource& pointer, QObject* parent = nullptr);

    std::vector<NotchScreen> screens() override;
    std::optional<std::size_t> mainScreen() override;
    Point pointerLocation() override;
    void observeScreens(std::function<void()> changed) override;
    void observePointer(std::function<void()> moved) override;
    std::unique_ptr<NotchPanelWindow> makePanel(QWidget* view) override;

    ScreenSpace space() const;

private:
    void watch(QScreen* screen);
    void screensChanged();

    PointerSource& pointer_;
    std::function<void()> screensChanged_;
    bool changePending_ = false;
};

}  // namespace corvane
