#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/QSettingsStore.h"

using namespace corvane;

TEST(QSettingsStore, ValuesSurviveAReopenWithTheirKinds) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Corvane.conf");
    const std::string bytes("{\"a\":1}\0\xff\x80 end", 14);
    {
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
    EXPECT_EQ(store.data("calibration"), std::nullopt);

    store.remove("preferences");
    EXPECT_EQ(store.data("preferences"), std::nullopt);
}

TEST(QSettingsStore, HandEditedFileReadsTolerantly) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Corvane.conf");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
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
        QSettingsStore store(path);
        store.setData("calibration", "{\"yaw\":1}");
        store.setBool("isEnabled", true);
        store.sync();
        EXPECT_EQ(store.data("calibration"), "{\"yaw\":1}");
        EXPECT_EQ(store.boolean("isEnabled"), true);
    }
    qInstallMessageHandler(previous);
    capturedWarnings = nullptr;

    ASSERT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Could not save the settings to ") + path)) << warnings[0].toStdString();
}
