/*
 * Declares the camera's logging category for the sources that log to it.
 */
#pragma once

#include <QLoggingCategory>

namespace corvane {

Q_DECLARE_LOGGING_CATEGORY(lcCamera)

}  // namespace corvane
