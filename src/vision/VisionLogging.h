/*
 * Declares the face code's logging categories, so that any source including it can log to them.
 */
#pragma once

#include <QLoggingCategory>

namespace corvane {

Q_DECLARE_LOGGING_CATEGORY(lcFaceDetector)
Q_DECLARE_LOGGING_CATEGORY(lcFaceEmbedder)

}  // namespace corvane
