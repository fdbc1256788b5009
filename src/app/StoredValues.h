#pragma once

#include <optional>

#include "app/ports/KeyValueStore.h"
#include "engine/Calibration.h"
#include "engine/Preferences.h"

namespace corvane {

// The preferences under "preferences": the defaults when nothing usable is stored.
Preferences loadPreferences(const KeyValueStore& store);
// The stored preferences as the engine and the model may use them: every number within the range
// the settings window offers, each limited one said once in the log. The stored value is left as
// it is until the user changes something.
Preferences loadUsablePreferences(const KeyValueStore& store);
// Writes the compact JSON; when it cannot be encoded the stored value stays as it was.
void savePreferences(KeyValueStore& store, const Preferences& preferences);

// The neutral pose under "calibration": none when missing or unreadable.
std::optional<Calibration> loadCalibration(const KeyValueStore& store);
// Writes the compact JSON; when it cannot be encoded the stored value stays as it was.
void saveCalibration(KeyValueStore& store, const Calibration& calibration);

}  // namespace corvane
