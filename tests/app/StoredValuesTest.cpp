#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "app/QSettingsStore.h"
#include "app/StoredValues.h"
#include "fakes/FakeKeyValueStore.h"

using namespace corvane;

TEST(PreferencesStore, MissingOrNonDataValueGivesDefaults) {
    FakeKeyValueStore store;
    EXPECT_EQ(loadPreferences(store), Preferences{});
    store.setString("preferences", R"({"dimming":0.5})");
    EXPECT_EQ(loadPreferences(store), Preferences{});
}

TEST(PreferencesStore, SurviveARestartAndAFailedSaveKeepsTheOldValue) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Corvane.conf");
    Preferences p;
    p.dimming = 0.4;
    p.toggleShortcut.reset();
    p.proximityDistance = 6;
    {
        QSettingsStore store(path);
        savePreferences(store, p);
        store.sync();
    }
    QSettingsStore store(path);
    EXPECT_EQ(loadPreferences(store), p);

    Preferences broken = p;
    broken.lockAfterAbsent = std::numeric_limits<double>::infinity();
    savePreferences(store, broken);
    EXPECT_EQ(loadPreferences(store), p);
}

TEST(PreferencesStore, OlderFormIsMigratedOnEveryLoadUntilSaved) {
    FakeKeyValueStore store;
    store.setData("preferences",
                  R"({"proximityDevice":{"id":"classic:AA:BB","name":"Watch"},"proximityReach":"fewSteps"})");
    auto first = loadPreferences(store);
    ASSERT_TRUE(first.pairedDevice);
    EXPECT_EQ(first.proximityDistance, 2);
    EXPECT_NE(loadPreferences(store).pairedDevice->id, first.pairedDevice->id);

    savePreferences(store, first);
    auto written = nlohmann::json::parse(*store.data("preferences"));
    EXPECT_FALSE(written.contains("proximityDevice"));
    EXPECT_FALSE(written.contains("proximityReach"));
    EXPECT_EQ(loadPreferences(store), first);
}

TEST(CalibrationStore, RoundTripAndCompactForm) {
    FakeKeyValueStore store;
    EXPECT_EQ(loadCalibration(store), std::nullopt);
    Calibration c{2.5, -4, {0.5, 0.45}, 0.3};
    saveCalibration(store, c);
    EXPECT_EQ(store.data("calibration"), R"({"centre":[0.5,0.45],"height":0.3,"pitch":-4.0,"yaw":2.5})");
    EXPECT_EQ(loadCalibration(store), c);

    // Encoding fails: the stored calibration stays.
    saveCalibration(store, Calibration{std::nan(""), 0, {0.5, 0.5}, 0.3});
    EXPECT_EQ(loadCalibration(store), c);
}

TEST(CalibrationStore, UnreadableValuesAreNoCalibration) {
    for (const char* bytes : {"", "[]", "not json", R"({"yaw":1,"pitch":2,"centre":[0.5,0.5]})",
                              R"({"yaw":"1","pitch":2,"centre":[0.5,0.5],"height":0.3})",
                              R"({"yaw":1e999,"pitch":2,"centre":[0.5,0.5],"height":0.3})"}) {
        FakeKeyValueStore store;
        store.setData("calibration", bytes);
        EXPECT_EQ(loadCalibration(store), std::nullopt) << bytes;
    }
    FakeKeyValueStore store;
    store.setBool("calibration", true);
    EXPECT_EQ(loadCalibration(store), std::nullopt);
    store.setData("calibration", R"({"yaw":1,"pitch":2,"centre":[0.5,0.5],"height":0.3,"extra":true})");
    EXPECT_EQ(loadCalibration(store), (Calibration{1, 2, {0.5, 0.5}, 0.3}));
}
