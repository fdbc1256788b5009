/*
 * Checks the two kinds of signal file that the monitor writes: a recording started by hand for one
 * catalogued device, and a rolling log of the followed device. Both are fed by ticks and saved as
 * JSON in one folder, which the fixture redirects to a temporary directory before a test begins
 * and restores afterwards. The tests read the files back, and they also cover what is refused,
 * what is kept when saving fails, and how old samples leave the log.
 */
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "MonitorHarness.h"
#include "app/RecordingFile.h"

namespace corvane {
namespace {

// Recordings land in a scratch data folder.
class Recordings : public MonitorHarness {
public:
    void SetUp() override {
        ASSERT_TRUE(scratch.isValid());
        const char* previous = std::getenv("XDG_DATA_HOME");
        // Keeps unset apart from set but empty, so that TearDown() can restore either.
        saved = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv("XDG_DATA_HOME", scratch.path().toLocal8Bit().constData(), 1);
        // Asked for after the variable is set, as the path is derived from it. The check below
        // ends the setup if the folder is still outside the scratch directory, before a test can
        // write into the user's own data.
        folder = RecordingFile::recordingsFolder();
        ASSERT_TRUE(folder.startsWith(scratch.path()));
    }
    void TearDown() override { saved ? setenv("XDG_DATA_HOME", saved->c_str(), 1) : unsetenv("XDG_DATA_HOME"); }

    // Sorted by name, which puts "following-" before "signal-"; the tests that index the list rely
    // on it. A missing folder gives an empty list.
    QStringList files() const { return QDir(folder).entryList(QDir::Files, QDir::Name); }
    nlohmann::json read(const std::optional<std::string>& path) const {
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a failure here the text is empty and parse() throws, which also fails the test.
        EXPECT_TRUE(path);
        QFile file(QString::fromStdString(path.value_or("")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return nlohmann::json::parse(file.readAll().toStdString());
    }
    // A file where the folder should be: every save fails until it goes.
    void blockFolder() {
        // Only the parent is created, since the folder's own path must be free for the file. Call
        // it before the first save: an existing folder cannot be opened as a file.
        QDir().mkpath(QFileInfo(folder).path());
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    void unblockFolder() { ASSERT_TRUE(QFile::remove(folder)); }

    QTemporaryDir scratch;
    std::optional<std::string> saved;
    QString folder;
};

TEST_F(Recordings, ASignalRecordingSamplesTheDeviceOnEveryTick) {
    monitor->startScanning(Scan::debug);
    tick(10, {lowEnergy(phoneID, "Phone", -50)});
    // The label is trimmed at both ends and keeps its inner double space, while the file name
    // turns that gap into a single hyphen.
    monitor->startRecording(phoneID, " \tdesk  test\t ");
    ASSERT_EQ(monitor->recordingDeviceID(), phoneID);
    EXPECT_EQ(monitor->recordingStartedAt(), Date(std::chrono::seconds(1'800'000'000)));
    // Heard without a name; the recording still ends up with "Phone", the name known when it
    // started.
    tick(11, {lowEnergy(phoneID, std::nullopt, -55)});
    // The recorded device is absent here, which gives a sample with a time and no rssi. The other
    // device's −40 must not slip in.
    tick(12, {lowEnergy(otherPhoneID, "Other", -40)});
    monitor->stopRecording();

    EXPECT_FALSE(monitor->recordingDeviceID());
    EXPECT_FALSE(monitor->recordingStartedAt());
    ASSERT_EQ(files().size(), 1);
    EXPECT_TRUE(files()[0].startsWith("signal-"));
    EXPECT_TRUE(files()[0].endsWith("-desk-test.json"));
    const auto written = read(monitor->lastRecordingURL());
    EXPECT_EQ(written["label"], "desk  test");
    EXPECT_EQ(written["deviceName"], "Phone");
    EXPECT_EQ(written["deviceKind"], "Bluetooth LE");
    // The tick at 10 came before the start and is not among the samples.
    EXPECT_EQ(written["samples"], nlohmann::json::parse(R"([{"timestamp": 11.0, "rssi": -55.0}, {"timestamp": 12.0}])"));
    // The desk and the away distance belong to the follow log, so a plain recording leaves the
    // keys out instead of writing empty values.
    EXPECT_FALSE(written.contains("desk"));
    EXPECT_FALSE(written.contains("awayDistance"));
}

TEST_F(Recordings, StartingNeedsScanningACataloguedDeviceAndNoRunningRecording) {
    monitor->startRecording(phoneID, "no scanning");
    EXPECT_FALSE(monitor->recordingDeviceID());
    monitor->startScanning(Scan::debug);
    tick(1, {lowEnergy(phoneID, "Phone", -50)});
    monitor->startRecording(otherPhoneID, "not catalogued");
    EXPECT_FALSE(monitor->recordingDeviceID());
    monitor->startRecording(phoneID, "first");
    monitor->startRecording(phoneID, "second");
    // A second start is ignored and does not replace the running recording, whose samples would
    // otherwise be lost.
    EXPECT_EQ(probe().recording()->label, "first");
}

TEST_F(Recordings, StoppedBeforeAnyTickWithABlankLabel) {
    monitor->startScanning(Scan::debug);
    tick(1, {classic(classicPhoneID, "Headset", -50)});
    monitor->startRecording(classicPhoneID, "  ");
    monitor->stopRecording();
    const auto written = read(monitor->lastRecordingURL());
    EXPECT_EQ(written["label"], "");
    EXPECT_EQ(written["deviceKind"], "Bluetooth Classic");
    // A recording without samples is still written, with an empty array and not null.
    EXPECT_EQ(written["samples"], nlohmann::json::array());
}

TEST_F(Recordings, RemovingTheDebugReasonSavesTheRecordingFirst) {
    monitor->startScanning(Scan::debug);
    // The second reason keeps the scan going, so it is the loss of the debug reason that ends the
    // recording, not the end of scanning.
    monitor->startScanning(Scan::following);
    tick(1, {lowEnergy(phoneID, "Phone", -50)});
    monitor->startRecording(phoneID, "walk");
    monitor->stopScanning(Scan::settings);  // not a reason that ends it
    EXPECT_TRUE(monitor->recordingDeviceID());
    monitor->stopScanning(Scan::debug);
    EXPECT_FALSE(monitor->recordingDeviceID());
    ASSERT_EQ(files().size(), 1);
    EXPECT_TRUE(files()[0].startsWith("signal-"));
    EXPECT_TRUE(monitor->lastRecordingURL());
}

TEST_F(Recordings, AFailedSaveIsKeptAndTriedAgain) {
    monitor->startScanning(Scan::debug);
    // Followed as well as recorded, so that there is also a follow log to save further down.
    monitor->follow(pairedPhone(), deskSettings());
    tick(1, {lowEnergy(phoneID, "Ada’s Phone", -50)});
    monitor->startRecording(phoneID, "kept");
    tick(2, {lowEnergy(phoneID, "Ada’s Phone", -51)});
    blockFolder();
    monitor->stopRecording();
    // The recording has ended although its file could not be written; the samples wait in the
    // monitor for the next attempt.
    EXPECT_FALSE(monitor->recordingDeviceID());
    EXPECT_TRUE(monitor->recordingError());
    EXPECT_FALSE(monitor->lastRecordingURL());

    // Still failing: the error stays, so does the recording.
    monitor->stopRecording();
    EXPECT_TRUE(monitor->recordingError());

    // Saving the follow log clears the error first and saves the kept recording with it.
    unblockFolder();
    monitor->saveFollowLog("after");
    EXPECT_FALSE(monitor->recordingError());
    // One call has written two files, the log it was asked for and the recording left over from
    // before.
    ASSERT_EQ(files().size(), 2);
    EXPECT_TRUE(files()[0].startsWith("following-"));
    EXPECT_TRUE(files()[1].startsWith("signal-"));
    const auto signal = read(folder.toStdString() + "/" + files()[1].toStdString());
    EXPECT_EQ(signal["label"], "kept");
    // The tick at 2 is the only one between start and stop, and its sample has outlived two failed
    // saves.
    EXPECT_EQ(signal["samples"].size(), 1u);

    // Nothing kept any more: stopping does nothing.
    monitor->stopRecording();
    EXPECT_EQ(files().size(), 2);
}

TEST_F(Recordings, TheFollowLogHoldsTheLastFifteenMinutes) {
    monitor->startScanning(Scan::following);
    // Neither this call nor the one after follow() has samples to write, so both leave the folder
    // without a file.
    monitor->saveFollowLog("nothing followed");
    PairedDevice phone = pairedPhone();
    monitor->follow(phone, deskSettings());
    monitor->saveFollowLog("nothing logged yet");
    EXPECT_TRUE(files().isEmpty());

    ownerPresent = true;
    for (double t = 0; t <= 900; ++t) tick(t, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    // From 0 to 900 inclusive there are 901 ticks. The oldest sample is exactly 900 s old and
    // still belongs to the log; the next tick makes it 901 s old and pushes it out.
    EXPECT_EQ(probe().followLog().size(), 901u);
    tick(901, {lowEnergy(phoneID, "Ada’s Phone", -60)});
    EXPECT_EQ(probe().followLog().size(), 901u);
    EXPECT_EQ(probe().followLog().front().timestamp, 1);

    // After ten minutes without ticks, the old samples leave one per tick.
    tick(1501);
    // With the limit now at 601, hundreds of samples are too old, yet a tick adds one and removes
    // one. The front moves from 1 to 2 here and to 3 on the next tick, and the size stays at 901.
    EXPECT_EQ(probe().followLog().size(), 901u);
    tick(1502);
    EXPECT_EQ(probe().followLog().size(), 901u);
    EXPECT_EQ(probe().followLog().front().timestamp, 3);
    // A tick without the phone is logged too, with no reading but with the owner's presence.
    EXPECT_EQ(probe().followLog().back(), (SignalSample{1502, std::nullopt, true}));

    monitor->saveFollowLog("\tkitchen ");
    ASSERT_EQ(files().size(), 1);
    const auto written = read(monitor->lastRecordingURL());
    EXPECT_TRUE(files()[0].endsWith("-kitchen.json"));
    EXPECT_EQ(written["label"], "kitchen");
    EXPECT_EQ(written["deviceName"], "Ada’s Phone");
    EXPECT_EQ(written["deviceKind"], "Bluetooth LE");
    EXPECT_EQ(written["samples"].size(), 901u);
    EXPECT_EQ(written["samples"][0], nlohmann::json::parse(R"({"timestamp": 3.0, "rssi": -60.0, "ownerPresent": true})"));
    EXPECT_EQ(written["desk"], nlohmann::json::parse(R"({"rssi": -60.0, "quality": "regular"})"));
    // deskSettings() does not set this distance, so 4 m is the default of the settings.
    EXPECT_EQ(written["awayDistance"], 4.0);
    EXPECT_EQ(probe().followLog().size(), 901u) << "saving keeps the log";
}

TEST_F(Recordings, TheFollowLogOfAClassicDeviceThatFoundItsTwinIsSavedAsLowEnergy) {
    monitor->follow(pairedPhone(classicPhoneID, "Watch"), deskSettings());
    scanner->connected = {{Uuid::parse(phoneID.substr(3)).value(), "Watch"}};
    // Sends the search for the twin, which stays unanswered for now, and logs one sample so that
    // there is something to save.
    tick(1);
    monitor->saveFollowLog("");
    EXPECT_EQ(read(monitor->lastRecordingURL())["deviceKind"], "Bluetooth Classic");
    scanner->answerConnected();
    scheduler.runPending();
    monitor->saveFollowLog("");
    // The kind follows the radio ID at the time of saving, although the log's one sample was taken
    // while the device was Classic. The switch to the twin has kept that sample, or there would be
    // nothing to write.
    EXPECT_EQ(read(monitor->lastRecordingURL())["deviceKind"], "Bluetooth LE");
}

}  // namespace
}  // namespace corvane
