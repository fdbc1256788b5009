/*
 * Keeps the preferences and the calibration as JSON bytes in a key-value store, each under its own
 * key. Loading answers bad bytes with a warning in the log and a fallback, the defaults or no
 * calibration, and writes nothing back. Saving encodes first and touches the store only once the
 * bytes are complete.
 */
#include "app/StoredValues.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "support/Logging.h"

namespace corvane {

Preferences loadPreferences(const KeyValueStore& store) {
    auto bytes = store.data(storedKey::preferences);
    if (!bytes) return Preferences{};
    if (!Preferences::isStoredForm(*bytes))
        qCWarning(lcApp, "The stored preferences are damaged (%zu bytes that are not the settings Corvane writes); "
                         "the defaults are used.",
                  bytes->size());
    // Damaged bytes come this way too: the check above only decides whether to warn, and
    // fromStored settles what is used.
    return Preferences::fromStored(*bytes);
}

Preferences loadUsablePreferences(const KeyValueStore& store) {
    Preferences preferences = loadPreferences(store);
    for (const auto& limited : preferences.limitToSettingRanges()) {
        // The field's length goes in through %.*s, so its text needs no terminating zero.
        qCWarning(lcApp, "The stored setting %.*s is %g, outside what the settings offer; %g is used instead.",
                  int(limited.field.size()), limited.field.data(), limited.stored, limited.used);
    }
    return preferences;
}

void savePreferences(KeyValueStore& store, const Preferences& preferences) {
    if (auto bytes = preferences.toStored()) store.setData(storedKey::preferences, *bytes);
}

std::optional<Calibration> loadCalibration(const KeyValueStore& store) {
    auto bytes = store.data(storedKey::calibration);
    if (!bytes) return std::nullopt;
    const auto damaged = [&] {
        qCWarning(lcApp, "The stored calibration is damaged (%zu bytes that are not a pose Corvane writes); it is "
                         "not used.",
                  bytes->size());
        return std::nullopt;
    };
    // Text that is not JSON gives a discarded value instead of an exception; whatever the
    // conversion then throws, over that or a missing field, ends in damaged().
    const auto object = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    try {
        auto calibration = object.get<Calibration>();
        // A number too large for a double parses as infinity; such a pose is no pose.
        for (double v : {calibration.yaw, calibration.pitch, calibration.centre.x, calibration.centre.y,
                         calibration.height})
            if (!std::isfinite(v)) return damaged();
        return calibration;
    } catch (const std::exception&) {
        return damaged();
    }
}

void saveCalibration(KeyValueStore& store, const Calibration& calibration) {
    std::string bytes;
    try {
        bytes = nlohmann::json(calibration).dump();
    } catch (const std::exception&) {
        // Returning before setData keeps the earlier calibration.
        return;
    }
    store.setData(storedKey::calibration, bytes);
}

}  // namespace corvane
