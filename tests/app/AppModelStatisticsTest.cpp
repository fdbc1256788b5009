/*
 * Checks the frame rate and CPU load that the model measures, and the snapshot recordings it
 * writes as JSON. A recording starts only while the camera is watching, collects for 30 seconds of
 * scheduler time and is saved at the end, even if the camera has stopped by then. One that cannot
 * be saved is tried again with the next recording or through saveUnsavedRecordings. The tests make
 * a save fail by putting a plain file where the folder belongs.
 */
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "AppModelHarness.h"
#include "app/RecordingFile.h"

namespace corvane {
namespace {


class Statistics : public ModelHarness {};

TEST_F(Statistics, FrameRateAndCpuLoadOverEachSecond) {
    watching();
    ownerFrame(0);
    detector->failing = true;
    camera().deliver(0.1);  // no snapshot: counts all the same
    detector->failing = false;
    for (double t : {0.25, 0.375, 0.5, 0.625, 0.75, 0.875}) ownerFrame(t);
    cpu.seconds += 0.05;
    // Eight frames fall into this second: the one at 0, the one without a snapshot at 0.1 and six
    // more. CPU time of 0.05 seconds within one second gives 5 percent.
    scheduler.advance(1.0);
    EXPECT_DOUBLE_EQ(model->measuredFPS(), 8);
    EXPECT_DOUBLE_EQ(model->cpuPercent(), 5);

    // The next second starts from zero.
    ownerFrame(1.25);
    ownerFrame(1.5);
    cpu.seconds += 0.25;
    // Counters that were not cleared would read 10 frames and 30 percent here instead of 2 and 25.
    scheduler.advance(1.0);
    EXPECT_DOUBLE_EQ(model->measuredFPS(), 2);
    EXPECT_DOUBLE_EQ(model->cpuPercent(), 25);

    // Stopped: both read zero and stay there until the next start.
    model->setEnabled(false);
    EXPECT_EQ(model->measuredFPS(), 0);
    EXPECT_EQ(model->cpuPercent(), 0);
    // CPU time used while stopped must not show up as load.
    cpu.seconds += 1;
    scheduler.advance(3);
    EXPECT_EQ(model->measuredFPS(), 0);
    EXPECT_EQ(model->cpuPercent(), 0);
}

// Recordings land in a scratch data folder.
class SnapshotRecordings : public ModelHarness {
  public:
    // The variable has to be redirected before the folder is asked for, since the folder's place
    // follows from it. The last check ends the test before anything could be written to the user's
    // own data folder.
    void SetUp() override {
        ASSERT_TRUE(scratch.isValid());
        const char* previous = std::getenv("XDG_DATA_HOME");
        // Copied, because the pointer from getenv need not survive the setenv below. An empty
        // optional means the variable was not set, so that TearDown removes it again instead of
        // leaving it empty.
        saved = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv("XDG_DATA_HOME", scratch.path().toLocal8Bit().constData(), 1);
        folder = RecordingFile::recordingsFolder();
        ASSERT_TRUE(folder.startsWith(scratch.path()));
    }
    void TearDown() override { saved ? setenv("XDG_DATA_HOME", saved->c_str(), 1) : unsetenv("XDG_DATA_HOME"); }

    // Gives an empty list when the folder does not exist or a file has taken its place, so it can
    // be asked before the first save.
    QStringList files() const { return QDir(folder).entryList(QDir::Files); }
    // A file that cannot be opened fails the check, and parsing the empty text then throws, which
    // ends the test.
    nlohmann::json read(const std::string& path) const {
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return nlohmann::json::parse(file.readAll().toStdString());
    }

    QTemporaryDir scratch;
    std::optional<std::string> saved;
    QString folder;
};

TEST_F(SnapshotRecordings, ThirtySecondsOfSnapshotsWrittenOnceWithTheTrimmedLabel) {
    watching();
    camera().deliver(0, 1280, 720);  // the frame size before the recording
    scheduler.runPending();
    model->startRecording("  desk\t");
    ASSERT_TRUE(model->recordingEndsAt());
    EXPECT_DOUBLE_EQ(*model->recordingEndsAt(), scheduler.now() + 30);

    ownerFrame(1);
    detector->failing = true;
    camera().deliver(1.5);  // no snapshot: not recorded
    scheduler.runPending();
    detector->failing = false;
    model->startRecording("other");  // one at a time
    ownerFrame(2);

    // Nothing is on disk at 29.9 seconds; the file appears only with the last tenth.
    scheduler.advance(29.9);
    EXPECT_TRUE(files().isEmpty());
    scheduler.advance(0.1);
    ASSERT_EQ(files().size(), 1);
    EXPECT_TRUE(files().front().startsWith("snapshots-"));
    EXPECT_TRUE(files().front().endsWith("-desk.json"));
    EXPECT_FALSE(model->recordingEndsAt());
    ASSERT_TRUE(model->lastRecordingURL());
    EXPECT_EQ(QFileInfo(QString::fromStdString(*model->lastRecordingURL())).fileName(), files().front());

    const auto written = read(*model->lastRecordingURL());
    EXPECT_EQ(written["label"], "desk");
    EXPECT_EQ(written["frameWidth"], 1280);
    EXPECT_EQ(written["frameHeight"], 720);
    // The frame at 0 came before the recording and the one at 1.5 had no snapshot, which leaves
    // those at 1 and 2.
    ASSERT_EQ(written["snapshots"].size(), 2u);
    EXPECT_EQ(written["snapshots"][0]["timestamp"], 1.0);
    EXPECT_EQ(written["snapshots"][1]["timestamp"], 2.0);

    // Twice the length of a recording passes without a second file, so the refused start left
    // nothing behind.
    scheduler.advance(60);
    EXPECT_EQ(files().size(), 1);
}

// Without a watching camera the start has no effect. Once begun, a recording is not cut short by
// switching off: it runs out its 30 seconds and keeps the one snapshot it had.
TEST_F(SnapshotRecordings, OnlyWhileWatchingAndSavedEvenAfterTheCameraStops) {
    storeCalibration();
    make();
    model->startRecording("off");
    EXPECT_FALSE(model->recordingEndsAt());

    model.reset();
    watching();
    model->startRecording("");
    ownerFrame(1);
    model->setEnabled(false);
    scheduler.advance(30);
    ASSERT_EQ(files().size(), 1);
    EXPECT_EQ(read(*model->lastRecordingURL())["snapshots"].size(), 1u);
}

TEST_F(SnapshotRecordings, AFailedSaveShowsItsErrorAndKeepsTheLastFile) {
    watching();
    model->startRecording("first");
    advanceWithPictures(30);
    ASSERT_TRUE(model->lastRecordingURL());
    const std::string first = *model->lastRecordingURL();

    // The recordings folder cannot be made: a file sits where it belongs.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile blocker(folder);
    // Opening for writing creates the file, and while it exists no folder of that name can be
    // made.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    model->startRecording("second");
    // No error yet: nothing is waiting to be saved, and the blocked folder is met only at the end
    // of the recording.
    EXPECT_FALSE(model->recordingError());
    advanceWithPictures(30);
    ASSERT_TRUE(model->recordingError());
    EXPECT_FALSE(model->recordingError()->empty());
    EXPECT_EQ(model->lastRecordingURL(), first);
    EXPECT_FALSE(model->recordingEndsAt());

    // The next start clears the error.
    ASSERT_TRUE(QFile::remove(folder));
    model->startRecording("third");
    EXPECT_FALSE(model->recordingError());
}

// Like the Bluetooth recordings, a recording that could not be saved waits in memory and goes to
// disk with the next one.
TEST_F(SnapshotRecordings, ARecordingWhoseSaveFailedIsKeptAndSavedWithTheNext) {
    watching();
    // Makes the parent alone. The blocking file could not be created without it, and the folder's
    // own name has to stay free for that file.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
    QFile blocker(folder);  // a file where the folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    model->startRecording("first");
    ownerFrame(1);
    advanceWithPictures(30);
    ASSERT_TRUE(model->recordingError());
    EXPECT_FALSE(model->lastRecordingURL());

    model->startRecording("second");  // tried again at once, and still failing
    EXPECT_TRUE(model->recordingError());
    ASSERT_TRUE(QFile::remove(folder));
    advanceWithPictures(30);
    QStringList saved = files();
    saved.sort();
    ASSERT_EQ(saved.size(), 2) << saved.join(' ').toStdString();
    // Which of the two sorts first depends on the part of the name before the label, so either
    // place will do.
    EXPECT_TRUE(saved[0].endsWith("-first.json") || saved[1].endsWith("-first.json")) << saved.join(' ').toStdString();
    // The older recording is written as well, but the last file has to be that of the newer one.
    EXPECT_TRUE(model->lastRecordingURL()->ends_with("-second.json"));
    const auto first = read(QDir(folder).filePath(saved[0].endsWith("-first.json") ? saved[0] : saved[1]).toStdString());
    EXPECT_EQ(first["label"], "first");
    EXPECT_EQ(first["snapshots"].size(), 1u);
}

// One that is still unsaved when Corvane quits is tried once more then; a disk that still refuses
// it is said in the log.
TEST_F(SnapshotRecordings, ARecordingStillUnsavedAtQuitIsSavedThen) {
    watching();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    model->startRecording("kept");
    ownerFrame(1);
    advanceWithPictures(30);
    ASSERT_TRUE(model->recordingError());

    model->saveUnsavedRecordings();  // the disk still refuses it
    EXPECT_TRUE(files().isEmpty());
    ASSERT_TRUE(QFile::remove(folder));
    // The refused attempt above must have kept the recording, or there would be nothing left to
    // write now. After this success it is let go, so the next call adds no second copy.
    model->saveUnsavedRecordings();
    ASSERT_EQ(files().size(), 1);
    EXPECT_TRUE(files().front().endsWith("-kept.json")) << files().front().toStdString();
    EXPECT_TRUE(model->lastRecordingURL()->ends_with("-kept.json"));
    model->saveUnsavedRecordings();
    EXPECT_EQ(files().size(), 1) << "saved once";
}

}  // namespace
}  // namespace corvane
