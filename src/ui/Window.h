#pragma once

class QWidget;

namespace corvane::ui {

// Shows `window` with every layout inside it settled first, so its first frame is drawn once at
// the final geometry. Left to the event loop, those layouts move widgets after that frame and the
// whole window is drawn a second time in the same turn.
void showLaidOut(QWidget* window);

}  // namespace corvane::ui
