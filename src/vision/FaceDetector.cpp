/*
 * Turns a camera frame into a snapshot of its faces, with head poses corrected by a second look at
 * the mirror image and, once someone is enrolled, scores against the enrolled prints. A frame
 * first goes through the repeat test, which reuses the last snapshot while nothing relevant has
 * changed; otherwise faces are detected, the enrolment ring is fed, and scores are taken from a
 * short-lived cache or measured afresh. Settings, prints and enrolment state sit behind one lock,
 * held for copying and not while the models run. Stored prints are written and deleted on a queue,
 * and two counters let slow work notice that the user acted meanwhile.
 */
#include "vision/FaceDetector.h"

#include <algorithm>
#include <cmath>

#include "support/SerialQueue.h"
#include "vision/DlibFaceAnalysis.h"
#include "vision/FaceStore.h"
#include "vision/VisionLogging.h"

namespace corvane {

namespace {

// Below this capture quality an enrolment frame is dropped and a cached score kept only briefly.
constexpr double kMinimumQuality = 0.3;

// Match, quality and match turn keep their defaults here; detect fills them in later from the
// observation at the same index.
DetectedFace toFace(const FaceObservation& o) {
    DetectedFace face;
    face.box = o.box;
    face.yaw = o.yaw;
    face.pitch = o.pitch;
    face.roll = o.roll;
    face.confidence = o.confidence;
    return face;
}

// Whether a cached score may still be used at `now`: for a second, a quarter at poor quality.
bool fresh(const FaceDetector::RecentFace& recent, double now) {
    // A score without a quality counts as good and lasts the full second. With quality 0.2, a
    // score measured at 10.0 serves until just before 10.25.
    const bool poor = recent.scores.quality && *recent.scores.quality < kMinimumQuality;
    const double window = poor ? 0.25 : 1.0;
    // A score dated after `now` is refused too, so a clock that steps back cannot keep it alive.
    return recent.printedAt <= now && now - recent.printedAt < window;
}

// Sizes that follow the neutral pose drift with it frame by frame; this little is no change.
bool nearlySame(double a, double b) { return std::abs(a - b) <= 0.015 * std::abs(b); }

// The neutral pose moved by less than a tenth of what brings on the mirrored pass.
bool nearlySame(const std::optional<Calibration>& a, const std::optional<Calibration>& b) {
    // Two missing poses are the same; gaining or losing one is a change.
    if (!a || !b) return !a && !b;
    return std::abs(a->yaw - b->yaw) <= 1 && std::abs(a->pitch - b->pitch) <= 1 &&
           std::hypot(a->centre.x - b->centre.x, a->centre.y - b->centre.y) <= 0.004 &&
           nearlySame(a->height, b->height);
}

}  // namespace

// Shared area divided by the area of the union. Two 0.2 × 0.2 boxes shifted sideways by 0.1 share
// 0.02 of a union of 0.06, which gives 1/3; boxes that merely touch give 0.
double overlapRatio(const Rect& a, const Rect& b) {
    const double left = std::max(a.minX(), b.minX()), right = std::min(a.maxX(), b.maxX());
    const double bottom = std::max(a.minY(), b.minY()), top = std::min(a.maxY(), b.maxY());
    if (right < left || top < bottom) return 0;
    const double intersection = (right - left) * (top - bottom);
    const double areas = std::abs(a.width * a.height) + std::abs(b.width * b.height);
    const double union_ = areas - intersection;
    return union_ > 0 ? intersection / union_ : 0;
}

// 0 for the same direction, 1 for perpendicular vectors and 2 for opposite ones, whatever their
// lengths: (3, 4) and (4, 3) give 1 − 24/25 = 0.04. Empty vectors or differing sizes have no
// distance.
std::optional<double> cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return std::nullopt;
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    // Written as a negation so that NaN sums are turned away along with zero vectors.
    if (!(aa > 0 && bb > 0)) return std::nullopt;
    return 1 - dot / std::sqrt(aa * bb);
}

// Writes and deletes of the stored prints, on the store queue, and what became of them.
struct FaceDetector::StoreSide {
    // May be null: replace and forget then do nothing and report nothing.
    std::shared_ptr<SecureStore> store;
    std::mutex mutex;  // guards `report`, set from the main thread
    std::function<void(StoreReport)> report;
    // Store queue only: prints are stored that memory no longer holds, and must go.
    bool mustForget = false;

    void replace(const std::vector<std::vector<float>>& embeddings) {
        if (!store) return;
        const auto outcome = FaceStore::replaceEmbeddings(*store, embeddings);
        tell(outcome == FaceStore::Outcome::done ? StoreReport::Kind::saved : StoreReport::Kind::notSaved, outcome);
    }
    void forget() {
        if (!store) return;
        const auto outcome = FaceStore::forget(*store);
        tell(outcome == FaceStore::Outcome::done ? StoreReport::Kind::forgotten : StoreReport::Kind::notForgotten,
             outcome);
    }
    // Each outcome overwrites the flag, so a later successful save also cancels a pending delete:
    // the old prints have been replaced by then.
    void tell(StoreReport::Kind kind, FaceStore::Outcome outcome) {
        mustForget = outcome == FaceStore::Outcome::failedLeavingOld;
        say({kind, mustForget});
    }
    void say(const StoreReport& said) {
        std::function<void(StoreReport)> copy;
        {
            // The callback is copied under the mutex and called after its release, so it may
            // itself install another one without deadlock.
            std::lock_guard guard(mutex);
            copy = report;
        }
        if (copy) copy(said);
    }
};

// Tasks capture `storeSide_` rather than the detector, so they stay valid on a caller's queue that
// outlives it. Such a queue must run tasks one at a time and in order: `mustForget` has no lock,
// and the last save or forget has to win.
FaceDetector::FaceDetector(std::shared_ptr<FaceAnalysis> analysis, std::shared_ptr<FaceEmbedder> embedder,
                           std::shared_ptr<SecureStore> store, Executor storeQueue)
    : analysis_(std::move(analysis)), embedder_(std::move(embedder)), store_(std::move(store)),
      storeQueue_(std::move(storeQueue)), storeSide_(std::make_shared<StoreSide>()) {
    storeSide_->store = store_;
    if (!storeQueue_) {
        ownQueue_ = std::make_unique<SerialQueue>("Corvane.faceStore");
        storeQueue_ = ownQueue_->executor();
    }
}

// Detector and embedder share one analysis object, so its landmark model is loaded once for both.
std::unique_ptr<FaceDetector> FaceDetector::create(std::shared_ptr<SecureStore> store, const FaceModelProfile& profile) {
    auto analysis = std::make_shared<DlibFaceAnalysis>();
    auto embedder = std::make_shared<FaceEmbedder>(analysis, profile);
    return std::make_unique<FaceDetector>(std::move(analysis), std::move(embedder), std::move(store));
}

// The own store queue finishes its writes and deletes before it goes.
FaceDetector::~FaceDetector() = default;

void FaceDetector::prepare() {
    // The exception is caught inside the once-block because one that escaped would leave the flag
    // unset, and the load would be tried again on the next call.
    std::call_once(prepared_, [this] {
        try {
            analysis_->prepare();
        } catch (const std::exception& e) {
            // Every frame will say so when detection fails.
            qCCritical(lcFaceDetector, "%s", e.what());
        }
    });
}

// The recognition model is large: it loads only once someone is to be recognised or enrolled.
bool FaceDetector::recognitionReady() {
    // Detection passes through here before it asks for any score, so `distanceScale_` is set
    // before a distance is multiplied by it.
    std::call_once(recognitionPrepared_, [this] {
        if (auto profile = embedder_->profile()) distanceScale_ = profile->distanceScale;
    });
    return !embedder_->modelError();
}

std::optional<std::string> FaceDetector::recognitionUnavailableReason() {
    recognitionReady();
    return embedder_->modelError();
}

// Returns nothing when detection fails, as distinct from a snapshot with no faces. `observations`
// and `faces` keep the same order throughout, so one index serves both.
std::optional<FaceSnapshot> FaceDetector::detect(const Frame& frame, double time) {
    prepare();
    std::optional<Calibration> neutralPose;
    double smallest = 0;
    std::vector<std::vector<float>> enrolled;
    bool enrolling = false;
    {
        std::lock_guard guard(lock);
        neutralPose = neutral;
        smallest = smallestFace;
        // The repeat test is what needs this copy, and it refuses without an earlier analysis, so
        // the copying is spared then.
        if (analysed_) enrolled = enrolledEmbeddings;
        enrolling = enrolment && !enrolment->isComplete();
    }
    if (canRepeat(frame, time, neutralPose, smallest, enrolled, enrolling)) {
        const auto& last = analysed_->snapshot;
        // The repeated snapshot gets the new time but `analysed_` keeps its old one, so the
        // backstop counts from the last real analysis.
        return FaceSnapshot{time, last.faces, last.isOwnerEnrolled};
    }

    std::vector<FaceObservation> observations;
    try {
        observations = analysis_->detectFaces(frame, false, smallest);
    } catch (const std::exception& e) {
        qCCritical(lcFaceDetector, "Face detection failed: %s", e.what());
        // Otherwise the next still frame could repeat a snapshot from before the failure.
        analysed_.reset();
        return std::nullopt;
    }
    auto faces = poses(observations, frame, neutralPose, smallest);

    std::vector<double> heights;
    heights.reserve(observations.size());
    for (const auto& o : observations) heights.push_back(std::abs(o.box.height));
    if (auto index = FaceSnapshot::dominantIndex(heights)) continueEnrolment(observations[*index], faces[*index], frame);

    std::vector<std::vector<float>> embeddings;
    {
        // Read again after the enrolment step: a ring completed on this very frame is already
        // scored against here.
        std::lock_guard guard(lock);
        embeddings = enrolledEmbeddings;
    }
    // Kept before the list may be cleared below. The repeat test compares it with the enrolled
    // prints, and an emptied list would differ on every frame while the model is missing.
    enrolled = embeddings;
    // Without a recognition model nothing can be recognised, so nobody counts as enrolled.
    if (!embeddings.empty() && !recognitionReady()) embeddings.clear();

    std::vector<RecentFace> current;
    if (!embeddings.empty()) {
        for (std::size_t i = 0; i < faces.size(); ++i) {
            auto& face = faces[i];
            // The larger of the two angles away from the neutral pose: 15° of yaw and 5° of pitch
            // give 15.
            std::optional<double> turn;
            if (neutralPose)
                turn = std::max(std::abs(face.yaw - neutralPose->yaw), std::abs(face.pitch - neutralPose->pitch));
            const auto s = scores(observations[i], turn, time, embeddings, frame, current);
            face.sfaceMatch = s.sfaceMatch;
            face.quality = s.quality;
            face.matchTurn = s.turn;
        }
    }
    // Replacing the whole cache drops faces that have left the picture, and empties it when there
    // is nobody to recognise.
    recentFaces_ = std::move(current);
    FaceSnapshot snapshot{time, std::move(faces), !embeddings.empty()};
    analysed_ = Analysed{snapshot, neutralPose, smallest, std::move(enrolled)};
    return snapshot;
}

// Cheap tests come first and the picture comparison last. Settings are compared with those of the
// last real analysis, not of the last repeat, so slow drift adds up until it forces a new one.
bool FaceDetector::canRepeat(const Frame& frame, double time, const std::optional<Calibration>& neutralPose,
                             double smallest, const std::vector<std::vector<float>>& embeddings, bool enrolling) {
    if (!analysed_ || enrolling || analyseEveryFrame.load(std::memory_order_relaxed)) return false;
    const double since = time - analysed_->snapshot.timestamp;
    // Refuses a time that stands still or runs backwards, and NaN.
    if (!(since > 0 && since < kStillBackstop)) return false;
    if (!nearlySame(smallest, analysed_->smallest) || embeddings != analysed_->embeddings ||
        !nearlySame(neutralPose, analysed_->neutral))
        return false;
    // Scores keep their own cadence: a face whose cached score has run out is measured again.
    for (const auto& recent : recentFaces_) {
        if (!fresh(recent, time)) return false;
    }
    try {
        return analysis_->unchangedSinceAnalysed(frame);
    } catch (const std::exception&) {
        return false;  // the analysis will say what is wrong
    }
}

// Measures poses a second time in the mirror image when some face is turned, off centre or further
// away than the neutral pose, and keeps the stronger turn. The result has one face per
// observation, in the same order.
std::vector<DetectedFace> FaceDetector::poses(const std::vector<FaceObservation>& observations, const Frame& frame,
                                              const std::optional<Calibration>& neutralPose, double smallest) {
    std::vector<DetectedFace> faces;
    faces.reserve(observations.size());
    for (const auto& o : observations) faces.push_back(toFace(o));
    if (!neutralPose || faces.empty()) return faces;

    const auto& n = *neutralPose;
    // One such face is enough to bring on the pass for all. With a neutral yaw of 3 and height of
    // 0.4, a yaw of 14 or a height of 0.33 does it.
    const bool away = std::any_of(faces.begin(), faces.end(), [&](const DetectedFace& f) {
        return std::abs(f.yaw - n.yaw) > 10 ||
               std::hypot(f.box.midX() - n.centre.x, f.box.midY() - n.centre.y) > 0.04 ||
               f.box.height < 0.85 * n.height;
    });
    if (!away) return faces;

    std::vector<FaceObservation> mirroredObservations;
    try {
        mirroredObservations = analysis_->detectFaces(frame, true, smallest);
    } catch (const std::exception& e) {
        qCCritical(lcFaceDetector, "Mirrored face detection failed: %s", e.what());
        // The poses of the normal pass still stand, so the frame is not lost.
        return faces;
    }
    std::vector<DetectedFace> mirrored;
    for (const auto& o : mirroredObservations) {
        auto face = toFace(o);
        // Back to the unmirrored frame: a box at x 0.1 with width 0.2 lands at 0.7. Yaw and roll
        // change sign; pitch does not, as a horizontal flip leaves up and down alone.
        face.box.x = 1 - (o.box.x + o.box.width);
        face.yaw = -o.yaw;
        face.roll = -o.roll;
        mirrored.push_back(face);
    }
    if (mirrored.empty()) return faces;

    for (auto& face : faces) {
        const DetectedFace* best = nullptr;
        double bestRatio = 0;
        for (const auto& m : mirrored) {
            const double ratio = overlapRatio(face.box, m.box);
            // The first candidate is taken even at ratio 0, so `best` is set after the loop; the
            // 0.3 test below rejects poor matches.
            if (!best || ratio > bestRatio) {
                best = &m;
                bestRatio = ratio;
            }
        }
        const double mirroredTurn = std::abs(best->yaw - n.yaw);
        // With a neutral yaw of 0, a face read as 12 here and 25 in the mirror takes the 25. All
        // three angles move together so that they come from one measurement.
        if (bestRatio > 0.3 && mirroredTurn > 10 && mirroredTurn > std::abs(face.yaw - n.yaw)) {
            face.yaw = best->yaw;
            face.pitch = best->pitch;
            face.roll = best->roll;
        }
    }
    return faces;
}

// Reuses the cached score of the face that overlapped this box, or measures a new one; if that
// yields nothing, the outdated score stands in.
FaceDetector::Scores FaceDetector::scores(const FaceObservation& observation, std::optional<double> turn, double now,
                                          const std::vector<std::vector<float>>& embeddings, const Frame& frame,
                                          std::vector<RecentFace>& current) {
    const Rect& box = observation.box;
    const RecentFace* best = nullptr;
    double bestRatio = 0.2;
    for (const auto& recent : recentFaces_) {
        const double ratio = overlapRatio(recent.box, box);
        if (ratio > bestRatio) {
            best = &recent;
            bestRatio = ratio;
        }
    }
    if (best && fresh(*best, now)) {
        // The box follows the moving face but the score keeps its age, so reuse cannot prolong it.
        current.push_back({box, best->scores, best->printedAt});
        return best->scores;
    }

    const auto result = embedder_->embed(observation, frame);
    if (result.embedding) {
        std::optional<double> nearest;
        for (const auto& e : embeddings) {
            // The closest enrolled print decides; one of a different length has no distance and is
            // passed over.
            if (auto d = cosineDistance(e, *result.embedding); d && (!nearest || *d < *nearest)) nearest = d;
        }
        Scores s{nearest ? std::optional(*nearest * distanceScale_) : std::nullopt, result.quality, turn};
        current.push_back({box, s, now});
        return s;
    }
    if (result.quality) {
        // A quality without an embedding is cached as well, and the earlier match is dropped.
        Scores s{std::nullopt, result.quality, turn};
        current.push_back({box, s, now});
        return s;
    }
    if (best) {
        // Keeps the old time, so the score remains outdated and the next analysed frame measures
        // again.
        current.push_back({box, best->scores, best->printedAt});
        return best->scores;
    }
    return {};
}

// Works on a copy of the enrolment because embedding is too slow to do under the lock, and writes
// it back if the generation is still the same.
void FaceDetector::continueEnrolment(const FaceObservation& observation, const DetectedFace& pose, const Frame& frame) {
    std::optional<FaceEnrolment> copy;
    std::uint64_t generation;
    {
        std::lock_guard guard(lock);
        copy = enrolment;
        generation = enrolmentGeneration_;
    }
    if (!copy || copy->isComplete()) return;
    // Without a model no embedding can be captured; a ring completed anyway would replace the
    // stored owner with nothing.
    if (!recognitionReady()) return;

    std::optional<std::vector<float>> embedding;
    if (copy->registerPose(pose.yaw, pose.pitch)) {
        auto result = embedder_->embed(observation, frame);
        // Returning here discards the copy along with the pose just registered, so a better frame
        // can still fill that place.
        if (result.quality && *result.quality < kMinimumQuality) return;
        embedding = std::move(result.embedding);
    }

    std::optional<std::vector<std::vector<float>>> completed;
    {
        std::lock_guard guard(lock);
        // Cancelled, forgotten or restarted meanwhile: this frame belongs to nothing.
        if (!enrolment || enrolmentGeneration_ != generation) return;
        if (embedding) enrolmentEmbeddings.push_back(std::move(*embedding));
        enrolment = *copy;
        if (copy->isComplete()) {
            enrolledEmbeddings = enrolmentEmbeddings;
            completed = enrolmentEmbeddings;
            // Tells a load of stored prints still under way that its result is outdated.
            ++storeChanges_;
        }
    }
    if (completed) {
        // Queued after the lock is released, so an executor that runs the task at once does not
        // hold up other users of the lock.
        storeQueue_([side = storeSide_, embeddings = std::move(*completed)] { side->replace(embeddings); });
    }
}

void FaceDetector::setStoreReports(std::function<void(StoreReport)> report) {
    std::lock_guard guard(storeSide_->mutex);
    storeSide_->report = std::move(report);
}

void FaceDetector::retryForget() {
    storeQueue_([side = storeSide_] {
        // Tested on the queue, after earlier saves and deletes have settled the flag.
        if (side->mustForget) side->forget();
    });
}

// The prints enrolled so far stay in use until the new ring is complete.
void FaceDetector::startEnrolment() {
    std::lock_guard guard(lock);
    enrolment = FaceEnrolment{};
    enrolmentEmbeddings.clear();
    ++enrolmentGeneration_;
}

void FaceDetector::cancelEnrolment() {
    std::lock_guard guard(lock);
    enrolment.reset();
    enrolmentEmbeddings.clear();
    ++enrolmentGeneration_;
}

// Recognition stops with the memory copy, before the stored prints are gone. The delete is queued
// even if memory was empty, since stored prints may not have been read yet.
void FaceDetector::forgetEnrolment() {
    {
        std::lock_guard guard(lock);
        enrolledEmbeddings.clear();
        enrolmentEmbeddings.clear();
        enrolment.reset();
        ++enrolmentGeneration_;
        ++storeChanges_;
    }
    storeQueue_([side = storeSide_] { side->forget(); });
}

void FaceDetector::loadStoredPrints() {
    // Off the main thread at start-up: the detection models are ready before the first frame.
    prepare();
    if (!store_) return;
    const auto changedSinceStart = [this] {
        std::lock_guard guard(lock);
        return storeChanges_ != 0;
    };
    // Anything the user did since start-up is newer than what was stored: nothing is left to read.
    if (changedSinceStart()) {
        storeSide_->say({StoreReport::Kind::loaded});
        return;
    }
    // Read without the lock, so the user can enrol or forget meanwhile; that is why the change
    // count is checked again afterwards.
    auto loaded = FaceStore::loadEmbeddings(*store_);
    // Unread prints are not "nobody enrolled": the caller says so and reads again later.
    if (loaded.failure && !changedSinceStart()) {
        storeSide_->say({StoreReport::Kind::notLoaded, false, *loaded.failure});
        return;
    }
    // The model check comes before the lock because its first call may load the model, and frames
    // would wait for it.
    if (!loaded.failure && !loaded.embeddings.empty() && recognitionReady()) {
        std::lock_guard guard(lock);
        // Tested under the same lock as the assignment, so a forget cannot slip in between and
        // have its prints brought back.
        if (storeChanges_ == 0 && enrolledEmbeddings.empty()) enrolledEmbeddings = std::move(loaded.embeddings);
    }
    storeSide_->say({StoreReport::Kind::loaded});
}

}  // namespace corvane
