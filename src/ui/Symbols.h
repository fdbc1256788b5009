#pragma once

#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>

// Symbols by the names the views use ("gearshape", "eye.slash.fill", ...), drawn from our own SVGs
// in resources/icons. The artwork is monochrome; views tint it to the colour they paint in.
namespace corvane::ui {

bool hasSymbol(std::string_view name);
// The artwork as it is drawn (black on transparent), for the tray, where the desktop may recolour it.
// An unknown name gives a null icon.
QIcon symbolIcon(std::string_view name);
// The symbol fitted into `size` (aspect kept, centred) in `tint`, at the device pixel ratio.
// An unknown name gives a transparent pixmap of that size, so a missing drawing never breaks layout.
QPixmap symbolPixmap(std::string_view name, QSize size, const QColor& tint, qreal devicePixelRatio = 1.0);

}  // namespace corvane::ui
