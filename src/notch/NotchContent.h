#pragma once

#include <functional>

class QWidget;

namespace corvane {

class AppModel;

// Makes the view the panel shows while a calibration or an enrolment runs. The panel lays it out at
// its size hint and reports that size (and every later change of it) as the content size.
using NotchContentFactory = std::function<QWidget*(AppModel& model, QWidget* parent)>;

}  // namespace corvane
