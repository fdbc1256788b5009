/*
 * Runs the load and save functions for preferences and calibration against two stores: an
 * in-memory fake, for the form of the bytes, and QSettingsStore over a file in a temporary
 * directory, for what survives closing and reopening. The later tests write a damaged or oversized
 * settings file by hand, then read it through the store while a Qt message handler collects the
 * warnings. That handler reports through one shared pointer, so a test points it at its own list,
 * installs the handler, closes the store, and only then restores the previous handler and clears
 * the pointer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

#include <nlohmann/json.hpp>

#include "app/QSettingsStore.h"
#include "app/StoredValues.h"
#include "fakes/FakeKeyValueStore.h"

using namespace corvane;

TEST(PreferencesStore, MissingOrNonDataValueGivesDefaults) {
    FakeKeyValueStore store;
    EXPECT_EQ(loadPreferences(store), Preferences{});
    // The JSON is well formed, but it is stored as text while the loader reads data, so the type
    // alone makes it count as missing.
    store.setString("preferences", R"({"dimming":0.5})");
    EXPECT_EQ(loadPreferences(store), Preferences{});
}

TEST(PreferencesStore, SurviveARestartAndAFailedSaveKeepsTheOldValue) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Corvane.conf");
    Preferences p;
    p.dimming = 0.4;
    // An emptied optional has to come back empty, so the comparison below also covers a field that
    // is absent.
    p.toggleShortcut.reset();
    p.proximityDistance = 6;
    {
        // The first store is synced and destroyed before the second opens the same path, so the
        // values compared can only have come from the file.
        QSettingsStore store(path);
        savePreferences(store, p);
        store.sync();
    }
    QSettingsStore store(path);
    EXPECT_EQ(loadPreferences(store), p);

    Preferences broken = p;
    // JSON has no number for infinity, so this save must leave the stored bytes alone; the load
    // below still gives p and not a half-written or default value.
    broken.lockAfterAbsent = std::numeric_limits<double>::infinity();
    savePreferences(store, broken);
    EXPECT_EQ(loadPreferences(store), p);
}

TEST(PreferencesStore, OlderFormIsMigratedOnEveryLoadUntilSaved) {
    FakeKeyValueStore store;
    // The old form names a reach in words and a device without the newer fields; the loader turns
    // "fewSteps" into distance 2 and the device into a paired one.
    store.setData("preferences",
                  R"({"proximityDevice":{"id":"classic:AA:BB","name":"Watch"},"proximityReach":"fewSteps"})");
    auto first = loadPreferences(store);
    ASSERT_TRUE(first.pairedDevice);
    EXPECT_EQ(first.proximityDistance, 2);
    // The old form holds no id that can be kept, so each load makes a new one and two loads in a
    // row differ. Only saving the migrated value fixes the id, as the last check of this test
    // shows.
    EXPECT_NE(loadPreferences(store).pairedDevice->id, first.pairedDevice->id);

    savePreferences(store, first);
    // The raw bytes are parsed here because loading alone would not show whether the old keys had
    // been left beside the new ones.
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
    // The comparison is on exact text: the keys are in alphabetical order, there are no spaces,
    // and the whole number -4 is written as -4.0 because the field is a double.
    EXPECT_EQ(store.data("calibration"), R"({"centre":[0.5,0.45],"height":0.3,"pitch":-4.0,"yaw":2.5})");
    EXPECT_EQ(loadCalibration(store), c);

    // Encoding fails: the stored calibration stays.
    saveCalibration(store, Calibration{std::nan(""), 0, {0.5, 0.5}, 0.3});
    EXPECT_EQ(loadCalibration(store), c);
}

TEST(CalibrationStore, UnreadableValuesAreNoCalibration) {
    // In turn: no bytes, a list instead of an object, a syntax error, a missing height, a number
    // given as text, and 1e999, which is beyond the range of a double. One bad field discards the
    // whole calibration, not just that field.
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
    // This replaces the switch stored above. An unknown key is ignored and whole numbers are
    // accepted for the angles, so only the four known fields decide.
    store.setData("calibration", R"({"yaw":1,"pitch":2,"centre":[0.5,0.5],"height":0.3,"extra":true})");
    EXPECT_EQ(loadCalibration(store), (Calibration{1, 2, {0.5, 0.5}, 0.3}));
}

namespace {

// Qt takes a plain function as message handler, which cannot capture a test's list, so the list is
// reached through this pointer. It is null whenever no test is collecting.
QStringList* warnings = nullptr;
// Only warnings are kept; messages of other kinds are dropped and not passed on to the previous
// handler while this one is installed.
void keepWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg && warnings) warnings->append(message);
}

// A settings file as a hand, a crash or another program may leave it.
QString settingsFileWith(const QTemporaryDir& dir, const QByteArray& lines) {
    const QString path = dir.filePath("Corvane.conf");
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write("[General]\n" + lines);
    return path;
}

}  // namespace

// Values QSettings still reads but that are not what Corvane stores are not used, and each is said
// once, as damaged, with what it is; a read of a value that is simply missing says nothing.
TEST(StoredValuesDamaged, AreSaidOnceAsDamagedAndNotUsed) {
    struct Case {
        const char* line;
        // True when the reader behaves as if the value were not there: no calibration, default
        // preferences, or an empty optional.
        std::function<bool(const QSettingsStore&)> unused;
        const char* said;
    };
    // The type comes from how QSettings parses the line. An unquoted comma makes a list, so
    // @ByteArray([1,2,3]) is split into a list before it can become data; in quotes the same text
    // stays whole and gives the 7 bytes [1,2,3]. Those bytes pass the store's type check and are
    // refused by the loader, which is why the two cases expect different messages.
    const std::vector<Case> cases = {
        {"calibration=42", [](auto& s) { return !loadCalibration(s); },
         "The stored value calibration is damaged (text where data belongs); it is not used."},
        {"calibration=@ByteArray(not a pose)", [](auto& s) { return !loadCalibration(s); },
         "The stored calibration is damaged (10 bytes that are not a pose Corvane writes); it is not used."},
        {"calibration=\"1, 2\"", [](auto& s) { return !loadCalibration(s); },
         "The stored value calibration is damaged (text where data belongs); it is not used."},
        {"calibration=1, 2", [](auto& s) { return !loadCalibration(s); },
         "The stored value calibration is damaged (a list where data belongs); it is not used."},
        {"preferences=\"@ByteArray([1,2,3])\"", [](auto& s) { return loadPreferences(s) == Preferences{}; },
         "The stored preferences are damaged (7 bytes that are not the settings Corvane writes); the defaults are "
         "used."},
        {"preferences=@ByteArray([1,2,3])", [](auto& s) { return loadPreferences(s) == Preferences{}; },
         "The stored value preferences is damaged (a list where data belongs); it is not used."},
        {"preferences=true", [](auto& s) { return loadPreferences(s) == Preferences{}; },
         "The stored value preferences is damaged (text where data belongs); it is not used."},
        {"isEnabled=maybe", [](auto& s) { return !s.boolean("isEnabled"); },
         "The stored value isEnabled is damaged (neither true nor false); it is not used."},
        {"isEnabled=@ByteArray(true)", [](auto& s) { return !s.boolean("isEnabled"); },
         "The stored value isEnabled is damaged (data where a switch belongs); it is not used."},
        {"CorvaneFeedURL=@ByteArray(https://example.org/feed)", [](auto& s) { return !s.string("CorvaneFeedURL"); },
         "The stored value CorvaneFeedURL is damaged (data where text belongs); it is not used."},
        {"", [](auto& s) { return !loadCalibration(s) && !s.boolean("isEnabled") && !s.string("CorvaneFeedURL"); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        QTemporaryDir dir;
        QStringList said;
        warnings = &said;
        // Only EXPECT checks run while the handler is installed, because a failing ASSERT would
        // return from the test and leave the handler in place with a pointer to a list that is
        // gone.
        const auto previous = qInstallMessageHandler(keepWarning);
        {
            QSettingsStore store(settingsFileWith(dir, QByteArray(c.line) + "\n"));
            EXPECT_TRUE(c.unused(store));
            // The second read is what tells a warning given once per store from one given at each
            // load.
            EXPECT_TRUE(c.unused(store)) << "read again";
        }
        qInstallMessageHandler(previous);
        // The list lives for one turn of the loop, so the pointer must not outlast it.
        warnings = nullptr;
        if (!c.said) {
            EXPECT_TRUE(said.isEmpty()) << said.join('\n').toStdString();
            continue;
        }
        // The store says a damaged value once; the loaders say what they could not read each time
        // they are asked, which is once a run.
        ASSERT_FALSE(said.isEmpty());
        EXPECT_EQ(said.first().toStdString(), c.said);
        // The wording shows who spoke. "The stored value calibration is damaged" comes from the
        // store and is expected once after two reads; "The stored calibration is damaged" comes
        // from the loader and is expected twice.
        EXPECT_EQ(said.count(said.first()), said.first().contains("stored value") ? 1 : 2);
    }
}

// A value far larger than any Corvane stores is left out, said by its size and never printed; the
// file as it was is kept beside, and later writes no longer carry it.
TEST(StoredValuesOversized, AreSaidByTheirSizeAndLeftOutOfTheFile) {
    QTemporaryDir dir;
    const QByteArray huge(200 * 1024, 'x');
    const QString path = settingsFileWith(dir, "isEnabled=true\npreferences=@ByteArray(" + huge + ")\nCorvaneFeedURL=https://" +
                                                    huge + "\nhasSeenWelcome=true\n");
    // Measured before the store opens the file, because the store replaces it and the copy kept
    // beside it must match this size.
    const qint64 before = QFileInfo(path).size();
    QStringList said;
    warnings = &said;
    const auto previous = qInstallMessageHandler(keepWarning);
    {
        QSettingsStore store(path);
        // One small value stands before the huge ones and one after them, so both reads show that
        // leaving out a value does not lose its neighbours.
        EXPECT_EQ(store.boolean("isEnabled"), true);
        EXPECT_EQ(store.boolean("hasSeenWelcome"), true);
        EXPECT_EQ(loadPreferences(store), Preferences{});
        EXPECT_EQ(store.string("CorvaneFeedURL"), std::nullopt);
        store.setBool("isEnabled", false);
    }
    qInstallMessageHandler(previous);
    warnings = nullptr;

    // Checked only once the store is closed, when QSettings has written its pending changes.
    EXPECT_LT(QFileInfo(path).size(), 1024) << "written again with the huge values";
    EXPECT_EQ(QFileInfo(path + ".damaged").size(), before);
    QSettingsStore reopened(path);
    EXPECT_EQ(reopened.boolean("isEnabled"), false);
    EXPECT_EQ(reopened.boolean("hasSeenWelcome"), true);

    EXPECT_TRUE(said.contains("The stored value preferences holds 204800 bytes, far more than Corvane ever stores; it "
                              "is not used."))
        << said.join('\n').toStdString();
    EXPECT_TRUE(said.contains("The stored value CorvaneFeedURL holds 204808 bytes, far more than Corvane ever stores; "
                              "it is not used."))
        << said.join('\n').toStdString();
    EXPECT_TRUE(said.contains("The settings file as it was is kept as " + path + ".damaged."));
    // The limit leaves room for the file path in a message but not for a value of some 200000
    // characters.
    for (const QString& line : said) EXPECT_LT(line.size(), 500) << "a value went into the log";
}
