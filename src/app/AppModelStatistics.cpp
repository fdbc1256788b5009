/*
 * Measures frame rate and processor load while the camera runs, and records snapshots for a fixed
 * time before saving them to a file. The measurement is a chain of one-second tasks, each handing
 * its clock and CPU readings to the next. A recording lives in recording_ until finishRecording
 * moves it to saveRecordings; whatever fails to save waits in unsavedRecordings_ for the next
 * attempt, the last of them made by saveUnsavedRecordings.
 */
#include <chrono>
#include <exception>
#include <utility>

#include <QPointer>

#include "app/AppModel.h"
#include "app/RecordingFile.h"
#include "support/Logging.h"

namespace corvane {

namespace {

constexpr double statsInterval = 1.0;

Date dateFromEpochSeconds(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

// Cuts spaces and tabs at both ends, not line breaks: for "  ab " first is 2 and the last kept
// index 3, so the length is 3 - 2 + 1 = 2. A blank label becomes empty.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void AppModel::startStats() {
    // Ends a chain still running from an earlier start; two chains would both reset
    // framesSinceLastStat_ and spoil each other's rates.
    stopStats();
    framesSinceLastStat_ = 0;
    measureStats(scheduler_.uptime(), services_.cpu.processCPUTime());
}

void AppModel::measureStats(double lastTime, double lastCPU) {
    QPointer<AppModel> self(this);
    statsTask_ = scheduler_.after(statsInterval, [self, lastTime, lastCPU] {
        if (!self) return;
        const double now = self->scheduler_.uptime();
        const double cpu = self->services_.cpu.processCPUTime();
        // Divides by the time that really passed, since the task may run late: 33 frames in 1.1 s
        // are 30 per second, and 0.55 s of processor time in it are 50 percent.
        const double elapsed = now - lastTime;
        self->setMeasuredFPS(self->framesSinceLastStat_ / elapsed);
        self->setCpuPercent((cpu - lastCPU) / elapsed * 100);
        self->framesSinceLastStat_ = 0;
        self->measureStats(now, cpu);
    });
}

void AppModel::startRecording(const std::string& label) {
    if (recording_ || cameraStatus_.kind != CameraStatus::Kind::watching) return;
    // Cleared before the retry on the next line, which sets it again if an older recording still
    // cannot be saved.
    setRecordingError(std::nullopt);
    saveRecordings(std::nullopt);
    // Wall-clock seconds, unlike the uptime used for the statistics: the value becomes a date and
    // the announced end time.
    const double now = scheduler_.now();
    recording_ = SnapshotRecording{
        .label = trimmed(label),
        .recordedAt = dateFromEpochSeconds(now),
        .frameWidth = static_cast<int>(frameSize_.width),
        .frameHeight = static_cast<int>(frameSize_.height),
        .snapshots = {},
    };
    setRecordingEndsAt(now + recordingDuration);
    // Runs whatever happens to the camera meanwhile: the recording is always saved.
    QPointer<AppModel> self(this);
    scheduler_.after(recordingDuration, [self] {
        if (self) self->finishRecording();
    });
}

void AppModel::finishRecording() {
    if (!recording_) return;
    const SnapshotRecording finished = std::move(*recording_);
    // Emptied before the end time changes and its signal goes out, so a listener does not find a
    // finished recording still in progress.
    recording_.reset();
    setRecordingEndsAt(std::nullopt);
    saveRecordings(finished);
}

// Recordings whose save failed stay in memory and are tried again, oldest first, with the next
// one: a full or unwritable disk loses nothing the user recorded.
void AppModel::saveRecordings(std::optional<SnapshotRecording> next) {
    // The list is emptied first, so failures in the loop refill it in the same order: with A and B
    // waiting, if only A fails, A alone is left.
    std::vector<SnapshotRecording> waiting = std::exchange(unsavedRecordings_, {});
    if (next) waiting.push_back(std::move(*next));
    for (SnapshotRecording& recording : waiting) {
        try {
            const QString path = RecordingFile::save(recording, "snapshots", recording.label, recording.recordedAt);
            setLastRecordingURL(path.toStdString());
        } catch (const std::exception& error) {
            setRecordingError(error.what());
            unsavedRecordings_.push_back(std::move(recording));
        }
    }
}

void AppModel::saveUnsavedRecordings() {
    if (unsavedRecordings_.empty()) return;
    saveRecordings(std::nullopt);
    // Only what failed once more in the call above is still in the list.
    for (const SnapshotRecording& lost : unsavedRecordings_)
        qCWarning(lcApp, "The snapshot recording \"%s\" could not be saved before Corvane quit: %s",
                  lost.label.c_str(), recordingError_.value_or("").c_str());
}

void AppModel::setRecordingEndsAt(std::optional<double> value) {
    if (value == recordingEndsAt_) return;
    recordingEndsAt_ = value;
    emit recordingEndsAtChanged();
}

void AppModel::setLastRecordingURL(std::optional<std::string> value) {
    if (value == lastRecordingURL_) return;
    lastRecordingURL_ = std::move(value);
    emit lastRecordingURLChanged();
}

void AppModel::setRecordingError(std::optional<std::string> value) {
    if (value == recordingError_) return;
    recordingError_ = std::move(value);
    emit recordingErrorChanged();
}

}  // namespace corvane
