/*
 * Defines the logging categories the face code logs under, with the names that filter rules match.
 */
#include "vision/VisionLogging.h"

namespace corvane {

Q_LOGGING_CATEGORY(lcFaceDetector, "com.tamsivorell.Corvane.FaceDetector")
Q_LOGGING_CATEGORY(lcFaceEmbedder, "com.tamsivorell.Corvane.FaceEmbedder")

}  // namespace corvane
