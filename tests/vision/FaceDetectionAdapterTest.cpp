#include "app/ports/FaceDetection.h"
#include "vision/FaceDetector.h"

// The application model reaches the real detector through its port: every member must compile
// against the detector's own calls and lock-guarded fields.
template class corvane::FaceDetectionAdapter<corvane::FaceDetector>;
