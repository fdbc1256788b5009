/*
 * Lets sources that include it log to the one category BluezLowEnergyScanner.cpp defines.
 */
#pragma once

#include <QLoggingCategory>

namespace corvane {

Q_DECLARE_LOGGING_CATEGORY(lcBluetooth)

}  // namespace corvane
