#pragma once

#include <QLoggingCategory>

namespace corvane {

// Log categories share the application's reverse-DNS prefix so journal filters can pick them out.
Q_DECLARE_LOGGING_CATEGORY(lcApp)

}  // namespace corvane
