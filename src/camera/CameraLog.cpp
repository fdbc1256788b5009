/*
 * Defines the camera's logging category, whose name logging rules match.
 */
#include "camera/CameraLog.h"

namespace corvane {

Q_LOGGING_CATEGORY(lcCamera, "com.tamsivorell.Corvane.Camera")

}  // namespace corvane
