/*
 * Defines the logging category that lcApp names in qCCritical and similar macros.
 */
#include "support/Logging.h"

namespace corvane {

Q_LOGGING_CATEGORY(lcApp, "com.tamsivorell.Corvane.App")

}  // namespace corvane
