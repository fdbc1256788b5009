#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/SecureStore.h"
#include "engine/Calibration.h"
#include "engine/FaceEnrolment.h"
#include "engine/FaceSnapshot.h"
#include "support/Executor.h"
#include "support/Frame.h"
#include "vision/FaceAnalysis.h"
#include "vision/FaceEmbedder.h"

namespace corvane {

class SerialQueue;

// Overlap of two rectangles: intersection over union, 0 when they do not meet.
double overlapRatio(const Rect& a, const Rect& b);

// Cosine distance (0 same direction, 2 opposite) of two embeddings; none when their lengths
// differ or either is empty or all zeros.
std::optional<double> cosineDistance(const std::vector<float>& a, const std::vector<float>& b);

// Turns camera frames into face snapshots: faces with head pose (a mirrored second pass when a
// face is away from the neutral pose), the dominant face fed to a running enrolment, and every
// face scored against the enrolled owner with a one-second cache.
//
// A person at the screen mostly sits still, so a frame whose picture has not changed beyond the
// camera's noise since the last analysed frame gets that frame's snapshot again, at its own time.
// A frame is analysed all the same when kStillBackstop has passed, when a cached score is due to
// be measured again, while an enrolment runs, and when the enrolled owner, the neutral pose or the
// smallest face of interest changed.
//
// detect() runs on the camera's video queue only. The fields below `lock` are shared with the main
// thread and the start-up task: hold `lock` only to copy or assign them, never across a call.
class FaceDetector {
public:
    struct Scores {
        std::optional<double> sfaceMatch;
        std::optional<double> quality;
        std::optional<double> turn;
    };
    struct RecentFace {
        Rect box;
        Scores scores;
        double printedAt = 0;
    };

    // Store writes and deletes run in order on `storeQueue` (the detector's own queue when empty),
    // never on the caller's thread.
    FaceDetector(std::shared_ptr<FaceAnalysis> analysis, std::shared_ptr<FaceEmbedder> embedder,
                 std::shared_ptr<SecureStore> store, Executor storeQueue = {});
    // dlib's detector and landmarks with the profile's recognition model.
    static std::unique_ptr<FaceDetector> create(std::shared_ptr<SecureStore> store,
                                                const FaceModelProfile& profile = FaceModelProfile::standard());
    ~FaceDetector();
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    // Loads the detection and landmark models; the first detect() does it otherwise. Call it off
    // the main thread. The recognition model loads when it is first needed: stored prints to
    // install, an enrolment, or the question why recognition is unavailable.
    void prepare();

    // A still picture is analysed again after this many seconds.
    static constexpr double kStillBackstop = 1.0;

    // One frame at presentation time `time` (seconds); none when face detection failed.
    std::optional<FaceSnapshot> detect(const Frame& frame, double time);

    // Analyse every frame, still or not: the reference the repeated snapshots are compared with.
    std::atomic<bool> analyseEveryFrame = false;

    void startEnrolment();
    void cancelEnrolment();
    // Empties the enrolled and the running enrolment at once and deletes the stored items after
    // any store writes already queued.
    void forgetEnrolment();
    // Installs the stored embeddings unless an enrolment completed or was forgotten since start-up.
    // Reports `notLoaded` when the store cannot be read, and may then be called again; `loaded` once
    // nothing stored is left to read.
    void loadStoredPrints();

    // What became of a write of a completed enrolment, of a forget, or of loading the stored prints.
    struct StoreReport {
        enum class Kind { saved, notSaved, forgotten, notForgotten, loaded, notLoaded };
        Kind kind;
        // An earlier owner's prints may still be stored: they must be deleted before anything loads them.
        bool earlierPrintsLeft = false;
        // Why the stored prints could not be read (notLoaded).
        std::string reason;
    };
    // Called on the store queue after every write and delete of the stored prints, and on the
    // loading thread after every load.
    void setStoreReports(std::function<void(StoreReport)> report);
    // Deletes the stored prints again when the last write or delete left some behind and nothing
    // was stored since; reports like a forget, or nothing when there was nothing to do.
    void retryForget();

    // Why face recognition cannot be set up (the recognition model did not load); none when it can.
    std::optional<std::string> recognitionUnavailableReason();

    std::mutex lock;
    std::vector<std::vector<float>> enrolledEmbeddings;
    std::optional<FaceEnrolment> enrolment;
    std::vector<std::vector<float>> enrolmentEmbeddings;
    std::optional<Calibration> neutral;
    // Faces that newly appear shorter than this (a fraction of the frame height) are of no interest;
    // 0 asks for every face.
    double smallestFace = 0;

private:
    std::vector<DetectedFace> poses(const std::vector<FaceObservation>& observations, const Frame& frame,
                                    const std::optional<Calibration>& neutral, double smallest);
    void continueEnrolment(const FaceObservation& observation, const DetectedFace& pose, const Frame& frame);
    Scores scores(const FaceObservation& observation, std::optional<double> turn, double now,
                  const std::vector<std::vector<float>>& embeddings, const Frame& frame,
                  std::vector<RecentFace>& current);
    bool recognitionReady();
    // What the last analysed frame gave, and what it was analysed with.
    struct Analysed {
        FaceSnapshot snapshot;
        std::optional<Calibration> neutral;
        double smallest = 0;
        std::vector<std::vector<float>> embeddings;
    };
    bool canRepeat(const Frame& frame, double time, const std::optional<Calibration>& neutralPose, double smallest,
                   const std::vector<std::vector<float>>& embeddings, bool enrolling);

    std::shared_ptr<FaceAnalysis> analysis_;
    std::shared_ptr<FaceEmbedder> embedder_;
    std::shared_ptr<SecureStore> store_;
    std::unique_ptr<SerialQueue> ownQueue_;
    Executor storeQueue_;
    double distanceScale_ = 1;
    std::once_flag prepared_;
    std::once_flag recognitionPrepared_;
    // Video queue only.
    std::vector<RecentFace> recentFaces_;
    std::optional<Analysed> analysed_;
    // Guarded by `lock`: bumped by every start of an enrolment, and by every completion or forget.
    std::uint64_t enrolmentGeneration_ = 0;
    std::uint64_t storeChanges_ = 0;
    // What the store queue's tasks share; they may run after the detector is gone.
    struct StoreSide;
    std::shared_ptr<StoreSide> storeSide_;
};

}  // namespace corvane
