/*
 * Checks that the settings store keeps bytes, booleans and strings apart by kind, brings them back
 * after a reopen, and gives a reason when its file can't be written or read. The tests work on
 * files in temporary folders or on a scratch disk, and a second store opened on the same path
 * shows what reached the disk rather than what is in memory. Tests that count warnings swap Qt's
 * process-wide message handler and fill a local list through a global pointer, so both are put
 * back before the list goes away.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "app/QSettingsStore.h"
#include "fakes/ScratchDisk.h"

using namespace corvane;

TEST(QSettingsStore, ValuesSurviveAReopenWithTheirKinds) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Corvane.conf");
    // The length is given because the text holds a zero byte, where a plain C string would end
    // after 7 bytes. The sum is 7 for the JSON, 1 for the zero, 2 for the high bytes and 4 for "
    // end". The space also ends the \x80 escape, since "e" is a hex digit.
    const std::string bytes("{\"a\":1}\0\xff\x80 end", 14);
    {
        // The block destroys this store before the next one opens the file, so the values below
        // come from the disk.
        QSettingsStore store(path);
        store.setData("preferences", bytes);
        store.setBool("isEnabled", true);
        store.setBool("hasSeenWelcome", false);
        store.setString("CorvaneFeedURL", "https://example.org/feed ✓");
        store.sync();
    }
    QSettingsStore store(path);
    EXPECT_EQ(store.data("preferences"), bytes);
    EXPECT_EQ(store.boolean("isEnabled"), true);
    EXPECT_EQ(store.boolean("hasSeenWelcome"), false);
    EXPECT_EQ(store.string("CorvaneFeedURL"), "https://example.org/feed ✓");

    // A value of another kind is no value of the asked kind.
    EXPECT_EQ(store.data("CorvaneFeedURL"), std::nullopt);
    EXPECT_EQ(store.string("preferences"), std::nullopt);
    EXPECT_EQ(store.boolean("CorvaneFeedURL"), std::nullopt);
    // A key never written gives the same answer as a value of the wrong kind, so a caller can't
    // tell the two apart.
    EXPECT_EQ(store.data("calibration"), std::nullopt);

    store.remove("preferences");
    EXPECT_EQ(store.data("preferences"), std::nullopt);
}

TEST(QSettingsStore, HandEditedFileReadsTolerantly) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Corvane.conf");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Two values don't fit their kinds and read as none, while the plain word "true" is taken. One
    // bad line must not spoil the others.
    file.write("[General]\npreferences=not data\nisEnabled=maybe\nhasSeenWelcome=true\n");
    file.close();

    QSettingsStore store(path);
    EXPECT_EQ(store.data("preferences"), std::nullopt);
    EXPECT_EQ(store.boolean("isEnabled"), std::nullopt);
    EXPECT_EQ(store.boolean("hasSeenWelcome"), true);
}

namespace {
QStringList* capturedWarnings = nullptr;
void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Keeps warnings alone, so that debug output or other messages don't change the counts checked
    // below.
    if (type == QtWarningMsg && capturedWarnings) capturedWarnings->append(message);
}
}  // namespace

TEST(QSettingsStore, AFileThatCannotBeWrittenIsSaidOnceAndTheValuesStayInMemory) {
    QTemporaryDir dir;
    // Its folder is a plain file: nothing can be written there, whoever runs the test.
    QFile blocker(dir.filePath("home"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath("home/Corvane.conf");

    QStringList warnings;
    capturedWarnings = &warnings;
    const auto previous = qInstallMessageHandler(captureWarning);
    {
        // The store also ends while the handler is installed, so a warning given on its
        // destruction would be counted too.
        QSettingsStore store(path);
        store.setData("calibration", "{\"yaw\":1}");
        store.setBool("isEnabled", true);
        // Two changes and this sync all meet the same obstacle, and still one warning is expected
        // in total.
        store.sync();
        EXPECT_EQ(store.data("calibration"), "{\"yaw\":1}");
        EXPECT_EQ(store.boolean("isEnabled"), true);
    }
    qInstallMessageHandler(previous);
    capturedWarnings = nullptr;

    // An ASSERT, because the next line reads the first entry and would run past the end of an
    // empty list.
    ASSERT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Could not save the settings to ") + path)) << warnings[0].toStdString();
}

TEST(QSettingsStore, AReadOnlyOrFullDiskIsSaidWithItsReasonAndChangesReachItOnceItTakesThemAgain) {
    struct Case {
        const char* name;
        // These return void because ASSERT_TRUE needs that. A failure inside one ends that
        // function, not the whole test.
        std::function<void(ScratchDisk&)> fail, mend;
        const char* reason;
    };
    const Case cases[] = {
        {"read-only", [](ScratchDisk& d) { ASSERT_TRUE(d.setReadOnly(true)); },
         [](ScratchDisk& d) { ASSERT_TRUE(d.setReadOnly(false)); }, "the disk is read-only"},
        {"full", [](ScratchDisk& d) { d.fill(); }, [](ScratchDisk& d) { d.empty(); }, "the disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDisk disk;
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a scratch disk: " << disk.why();
        const QString path = QString::fromStdString((disk.path() / "Corvane.conf").string());
        QSettingsStore store(path);
        // One good save comes first, so the file exists with isEnabled as true. Reading false at
        // the end can then come only from the change made during the failure.
        store.setBool("isEnabled", true);
        EXPECT_EQ(store.saveProblem(), std::nullopt);

        c.fail(disk);
        store.setBool("isEnabled", false);
        EXPECT_EQ(store.saveProblem(), c.reason);
        store.setData("calibration", "{\"yaw\":2}");
        EXPECT_EQ(store.saveProblem(), c.reason);

        c.mend(disk);
        // This change is the first save after the disk is mended, and it carries the two earlier
        // changes along.
        store.setString("CorvaneFeedURL", "https://example.org/feed");
        EXPECT_EQ(store.saveProblem(), std::nullopt);
        // The first store would answer from memory, so a new one is opened to read the file
        // itself.
        QSettingsStore reopened(path);
        EXPECT_EQ(reopened.boolean("isEnabled"), false) << "the change made while failing reached the disk";
        EXPECT_EQ(reopened.data("calibration"), "{\"yaw\":2}");
        EXPECT_EQ(reopened.string("CorvaneFeedURL"), "https://example.org/feed");
    }
}

TEST(QSettingsStore, AFileThatCannotBeReadIsKeptAsDamagedAndNotWrittenOver) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Corvane.conf");
    QByteArray garbage(3000, '\0');
    // Fills the file with a fixed pattern that starts 13, 151, 38, so it is no settings file and
    // can be compared byte for byte afterwards.
    for (int i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 7919 + 13) % 251);
    // Both rounds damage the same path. In the second, ".damaged" is already taken by the first
    // round's copy, so the new one has to go to ".damaged-2".
    for (const QString& kept : {path + ".damaged", path + ".damaged-2"}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
        file.close();

        QStringList warnings;
        capturedWarnings = &warnings;
        const auto previous = qInstallMessageHandler(captureWarning);
        {
            QSettingsStore store(path);
            EXPECT_EQ(store.boolean("isEnabled"), std::nullopt);
            // Once the damaged file is set aside, the path is free and new settings are saved as
            // usual.
            store.setBool("isEnabled", true);
            EXPECT_EQ(store.saveProblem(), std::nullopt);
        }
        qInstallMessageHandler(previous);
        capturedWarnings = nullptr;

        QFile damaged(kept);
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly)) << kept.toStdString();
        EXPECT_EQ(damaged.readAll(), garbage);
        ASSERT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(warnings[0].contains(QStringLiteral("It is kept as ") + kept)) << warnings[0].toStdString();
        EXPECT_EQ(QSettingsStore(path).boolean("isEnabled"), true);
    }
}
