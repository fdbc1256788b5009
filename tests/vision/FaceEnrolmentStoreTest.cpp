/*
 * Simulates a head turn frame by frame and checks what the detector remembers, what reaches the
 * key store and what is reported when the store refuses. A test queues a face in the fake
 * analysis, the detector embeds it through a counting embedder, and a finished ring replaces the
 * enrolled embeddings and queues a store task. Store changes from completing or forgetting stay
 * invisible until the test runs the queued tasks. An enrolment needs startEnrolment, four accepted
 * straight-ahead frames and then the circle, in that order. The remaining tests work on FaceStore
 * directly, without a detector.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fakes/FakeFaceAnalysis.h"
#include "fakes/FakeSecureStore.h"
#include "vision/FaceDetector.h"
#include "vision/FaceStore.h"

namespace corvane {
namespace {

// Lets the base embedder be built without real weights. Its one-element result {1} cannot be
// mistaken for the two-element vectors of CountingEmbedder.
class StubModel final : public FaceRecognitionModel {
public:
    StubModel() : FaceRecognitionModel(FaceModelProfile::standard()) {}
    std::vector<float> embed(const cv::Mat&) override { return {1}; }
};

// Numbers its embeddings {1, n} so captures can be told apart; qualities can be scripted per call.
class CountingEmbedder final : public FaceEmbedder {
public:
    explicit CountingEmbedder(std::shared_ptr<FaceAnalysis> analysis)
        : FaceEmbedder(std::move(analysis), [] { return std::make_unique<StubModel>(); }) {}
    Result embed(const FaceObservation&, const Frame&) override {
        // Counted before the callback, so a capture that is cancelled from inside onEmbed still
        // counts as a run.
        ++runs;
        // Runs in the middle of a capture, after the detector asked for the embedding and before
        // it has the result, which lets a test change the detector at that very moment.
        if (onEmbed) onEmbed();
        double quality = 0.9;
        // One scripted quality is used up per call, from the front; once the list is empty, calls
        // go back to 0.9.
        if (!qualities.empty()) {
            quality = qualities.front();
            qualities.erase(qualities.begin());
        }
        return {std::vector<float>{1, static_cast<float>(runs)}, quality};
    }
    int runs = 0;
    std::vector<double> qualities;
    std::function<void()> onEmbed;
};

// Box and confidence are the same for every face made here, so two of them in one frame cannot be
// told apart by size or confidence.
FaceObservation facing(double yaw, double pitch) {
    FaceObservation o;
    o.box = {0.3, 0.3, 0.4, 0.4};
    o.yaw = yaw;
    o.pitch = pitch;
    o.confidence = 1;
    return o;
}

// The 48 zero bytes are 4 rows of 12, or 3 bytes for each of 4 pixels. The content is irrelevant:
// faces come from the queue and CountingEmbedder ignores the picture.
Frame blankFrame() {
    return Frame{4, 4, 12, std::make_shared<std::vector<std::uint8_t>>(48, 0), 0};
}

// The detector is given a callback that captures this, so a Fixture has to stay where it was
// built. Tasks passed to that callback are collected instead of run, which lets a test look at the
// state between a decision and its write.
struct Fixture {
    Fixture()
        : analysis(std::make_shared<FakeFaceAnalysis>()), embedder(std::make_shared<CountingEmbedder>(analysis)),
          store(std::make_shared<FakeSecureStore>()),
          detector(analysis, embedder, store, [this](std::function<void()> task) { storeTasks.push_back(std::move(task)); }) {}

    FaceSnapshot frame(double yaw, double pitch) {
        analysis->queue({facing(yaw, pitch)});
        // A step of 0.125 is exact in binary, so times add up without rounding: 32 frames add
        // exactly 4.
        time += 0.125;
        return detector.detect(blankFrame(), time).value();
    }
    // Turns the head once around the neutral pose (0, 0), 20 degrees out, one frame per sector.
    FaceSnapshot circle() {
        FaceSnapshot last;
        for (int k = 0; k < 32; ++k) {
            // The half step aims at the middle of a sector, which is 360 / 32 = 11.25 degrees
            // wide, so rounding cannot tip a frame into its neighbour. For k = 0 the angle is
            // 5.625 degrees, giving yaw -19.90 and pitch -1.96.
            const double angle = (k + 0.5) * 2 * M_PI / 32;
            last = frame(-20 * std::cos(angle), -20 * std::sin(angle));
        }
        return last;
    }
    void runStoreTasks() {
        // The list is moved out before anything runs, so a task that queues another one does not
        // disturb the loop; the new task waits for the next call. A moved-from vector has no
        // guaranteed content, hence the clear.
        auto tasks = std::move(storeTasks);
        storeTasks.clear();
        for (auto& task : tasks) task();
    }
    std::optional<FaceEnrolment> progress() {
        // The copy is made while the lock is held, so a test can read it afterwards without
        // locking. It is empty after a cancel or a forget, but still there after a completed ring.
        std::lock_guard guard(detector.lock);
        return detector.enrolment;
    }

    std::shared_ptr<FakeFaceAnalysis> analysis;
    std::shared_ptr<CountingEmbedder> embedder;
    std::shared_ptr<FakeSecureStore> store;
    // Has to stay above detector: members are built in this order and destroyed in reverse, so the
    // list exists for as long as the detector can push to it.
    std::vector<std::function<void()>> storeTasks;
    FaceDetector detector;
    double time = 0;
};

TEST(FaceEnrolmentInDetector, TimelineFromNeutralSamplesToACompletedRing) {
    Fixture f;
    // Seeds the account that a saved enrolment has to clear. This is also the single write counted
    // further down, before the store queue runs.
    f.store->write({1, 2, 3}, FaceStore::kPrintsAccount);
    f.detector.startEnrolment();
    // The second straight-ahead frame is too poor and is asked for again.
    f.embedder->qualities = {0.9, 0.25, 0.3};
    // The captures score 0.9, 0.25, 0.3 and then the default 0.9. Only 0.25 is refused, so four
    // frames give three accepted captures, and a fifth frame brings the fourth, which fixes the
    // neutral pose.
    for (int i = 0; i < 4; ++i) f.frame(0, 0);
    EXPECT_FALSE(f.progress()->neutral);
    EXPECT_EQ(f.progress()->straightAhead.size(), 3u);
    f.frame(0, 0);
    EXPECT_TRUE(f.progress()->neutral);
    EXPECT_EQ(f.detector.enrolmentEmbeddings.size(), 4u);

    // A small turn captures nothing.
    f.frame(3, 3);
    // Still the five runs of the straight-ahead frames, so the small turn did not even reach the
    // embedder.
    EXPECT_EQ(f.embedder->runs, 5);

    const auto completing = f.circle();
    EXPECT_EQ(f.progress()->completedSectors.size(), 32u);
    // 4 straight-ahead captures and 32 sectors make 36.
    ASSERT_EQ(f.detector.enrolledEmbeddings.size(), 36u);
    // The completing frame is already scored against the new enrolment.
    EXPECT_EQ(completing.isOwnerEnrolled, true);
    EXPECT_TRUE(completing.faces.at(0).quality);

    // Written off the video thread: nothing is stored until the store queue runs.
    EXPECT_EQ(f.store->writeCount(), 1);
    ASSERT_EQ(f.storeTasks.size(), 1u);
    f.runStoreTasks();
    EXPECT_EQ(FaceStore::loadEmbeddings(*f.store).embeddings, f.detector.enrolledEmbeddings);
    EXPECT_EQ(f.store->read(FaceStore::kPrintsAccount), SecureStore::Read::absent());

    // A completed ring captures nothing more.
    const int runs = f.embedder->runs;
    f.frame(0, 0);
    f.frame(30, 0);
    EXPECT_EQ(f.detector.enrolledEmbeddings.size(), 36u);
    EXPECT_TRUE(f.storeTasks.empty());
    EXPECT_LE(f.embedder->runs, runs + 1);  // at most the recognition score
}

TEST(FaceEnrolmentInDetector, NoDominantFaceNoProgress) {
    Fixture f;
    f.detector.startEnrolment();
    // Two equal faces need a direct detect call, since frame() queues just one. With neither
    // dominant, the embedder must not be asked at all.
    f.analysis->queue({facing(0, 0), facing(0, 0)});
    f.detector.detect(blankFrame(), 1);
    EXPECT_TRUE(f.progress()->straightAhead.empty());
    EXPECT_EQ(f.embedder->runs, 0);
}

TEST(FaceEnrolmentInDetector, CancelOrRestartWhileEmbeddingStoresNothing) {
    for (bool restart : {false, true}) {
        Fixture f;
        f.detector.startEnrolment();
        // Fires inside the first capture, so the embedding comes back to an enrolment that is gone
        // or has been replaced. It must be dropped in both cases: a restarted enrolment may not
        // inherit a capture from the one before.
        f.embedder->onEmbed = [&] { restart ? f.detector.startEnrolment() : f.detector.cancelEnrolment(); };
        f.frame(0, 0);
        if (restart) {
            ASSERT_TRUE(f.progress());
            EXPECT_TRUE(f.progress()->straightAhead.empty());
        } else {
            EXPECT_FALSE(f.progress());
        }
        EXPECT_TRUE(f.detector.enrolmentEmbeddings.empty());
    }
}

TEST(FaceEnrolmentInDetector, CancelKeepsTheEnrolledOwner) {
    Fixture f;
    {
        // Installs an owner directly, without going through the store, under the lock that
        // progress() takes too.
        std::lock_guard guard(f.detector.lock);
        f.detector.enrolledEmbeddings = {{1, 0}};
    }
    f.detector.startEnrolment();
    // Four good frames fix the neutral pose, so the cancel hits a partly finished enrolment. The
    // owner changes only when a ring is completed, and no store task may be queued before that.
    for (int i = 0; i < 4; ++i) f.frame(0, 0);
    f.detector.cancelEnrolment();
    EXPECT_FALSE(f.progress());
    EXPECT_EQ(f.detector.enrolledEmbeddings, (std::vector<std::vector<float>>{{1, 0}}));
    EXPECT_TRUE(f.storeTasks.empty());
}

TEST(FaceStoreOrder, ForgetRightAfterACompletionLeavesNothingBehind) {
    Fixture f;
    f.detector.startEnrolment();
    for (int i = 0; i < 4; ++i) f.frame(0, 0);
    f.circle();
    f.detector.forgetEnrolment();
    EXPECT_TRUE(f.detector.enrolledEmbeddings.empty());
    EXPECT_FALSE(f.progress());
    EXPECT_EQ(f.frame(0, 0).isOwnerEnrolled, false);
    // The save is queued first and the delete second. Run in that order they leave an empty store;
    // the other way round, the forgotten owner would be written back.
    ASSERT_EQ(f.storeTasks.size(), 2u);
    f.runStoreTasks();
    EXPECT_TRUE(f.store->items().empty());
    // A second forget is harmless.
    f.detector.forgetEnrolment();
    f.runStoreTasks();
    EXPECT_TRUE(f.store->items().empty());
}

TEST(FaceStoreOrder, StartUpLoadingInstallsOnlyWhenNothingHappenedSince) {
    const std::vector<std::vector<float>> stored{{0.5f, 0.25f}, {0.125f, 1}};
    {
        Fixture f;
        f.store->write(*FaceStore::encode(stored), FaceStore::kEmbeddingsAccount);
        // Loading does not go through the task queue, so its result can be checked without
        // runStoreTasks.
        f.detector.loadStoredPrints();
        EXPECT_EQ(f.detector.enrolledEmbeddings, stored);
        EXPECT_EQ(f.frame(0, 0).isOwnerEnrolled, true);
    }
    {
        // Forgotten while start-up was still loading: the delete has not run yet.
        Fixture f;
        f.store->write(*FaceStore::encode(stored), FaceStore::kEmbeddingsAccount);
        f.detector.forgetEnrolment();
        // The prints can still be read here, as the delete is only queued. Installing them would
        // undo the forget, so the detector has to know that one came first.
        f.detector.loadStoredPrints();
        EXPECT_TRUE(f.detector.enrolledEmbeddings.empty());
        f.runStoreTasks();
        EXPECT_TRUE(f.store->items().empty());
    }
    {
        Fixture f;
        f.detector.loadStoredPrints();
        EXPECT_TRUE(f.detector.enrolledEmbeddings.empty());
        // Data that cannot be decoded gives the same result as the empty store before it: nobody
        // enrolled.
        f.store->write({'b', 'a', 'd'}, FaceStore::kEmbeddingsAccount);
        f.detector.loadStoredPrints();
        EXPECT_TRUE(f.detector.enrolledEmbeddings.empty());
    }
}

// Stored prints a locked keyring will not give are reported with the reason, never taken for
// nobody enrolled, and load when read again, unless the user forgot or enrolled meanwhile.
TEST(FaceEnrolmentInDetector, PrintsTheKeyringWillNotGiveAreReportedAndLoadWhenReadAgain) {
    using Kind = FaceDetector::StoreReport::Kind;
    const std::vector<std::vector<float>> stored{{0.5f, 0.25f}, {0.125f, 1}};
    // What the user does between the refused load and the second one; the trace shows it as 0, 1
    // or 2.
    enum class Meanwhile { nothing, forgotten, enrolled };
    for (const auto meanwhile : {Meanwhile::nothing, Meanwhile::forgotten, Meanwhile::enrolled}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        Fixture f;
        std::vector<FaceDetector::StoreReport> reports;
        f.detector.setStoreReports([&](FaceDetector::StoreReport r) { reports.push_back(r); });
        f.store->write(*FaceStore::encode(stored), FaceStore::kEmbeddingsAccount);
        f.store->setLocked(true);

        f.detector.loadStoredPrints();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, Kind::notLoaded);
        EXPECT_EQ(reports[0].reason, FakeSecureStore::kLockedReason);
        EXPECT_FALSE(reports[0].earlierPrintsLeft);
        EXPECT_TRUE(f.detector.enrolledEmbeddings.empty());
        // A refused read must not lead to a delete, or the owner would be lost although the prints
        // are intact.
        EXPECT_EQ(f.store->removeCount(), 0);

        if (meanwhile == Meanwhile::forgotten) f.detector.forgetEnrolment();
        if (meanwhile == Meanwhile::enrolled) {
            f.detector.startEnrolment();
            for (int i = 0; i < 4; ++i) f.frame(0, 0);
            f.circle();
        }
        f.runStoreTasks();  // refused: the keyring is still locked
        reports.clear();
        f.store->setLocked(false);
        f.detector.loadStoredPrints();
        // The read succeeds in all three cases, because the refused tasks left the two old prints
        // in the store. The kind is therefore loaded even where a forget or a new enrolment keeps
        // the detector from installing them: it then holds nothing, or the 36 new captures.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, Kind::loaded);
        switch (meanwhile) {
            case Meanwhile::nothing:
                EXPECT_EQ(f.detector.enrolledEmbeddings, stored);
                EXPECT_EQ(f.frame(0, 0).isOwnerEnrolled, true);
                break;
            case Meanwhile::forgotten: EXPECT_TRUE(f.detector.enrolledEmbeddings.empty()); break;
            case Meanwhile::enrolled: EXPECT_EQ(f.detector.enrolledEmbeddings.size(), 36u); break;
        }
    }
}

TEST(FaceStore, EncodingRoundTripsAndBadDataLoadsAsNone) {
    // The comparison below is exact, so values such as 0.1f and 3e-7f must survive without any
    // rounding.
    const std::vector<std::vector<float>> embeddings{{0.1f, -2.5f, 3e-7f}, {0, 1, 2}};
    const auto data = FaceStore::encode(embeddings);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->begin() + 8), "bplist00");
    EXPECT_EQ(FaceStore::decode(*data), embeddings);
    // One value that is not finite makes encode return nothing for the whole list.
    EXPECT_FALSE(FaceStore::encode({{1, NAN}}));
    EXPECT_FALSE(FaceStore::encode({{INFINITY}}));

    // The header is right and the body broken, so checking the first eight bytes would not be
    // enough.
    const SecureStore::Bytes junk{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3};
    EXPECT_TRUE(FaceStore::decode(junk).empty());
    EXPECT_TRUE(FaceStore::decode({}).empty());
    // These can be encoded but load as none: vectors of unequal length, a vector without elements,
    // and an empty list.
    EXPECT_TRUE(FaceStore::decode(*FaceStore::encode({{1, 2}, {1}})).empty());
    EXPECT_TRUE(FaceStore::decode(*FaceStore::encode({{}})).empty());
    EXPECT_TRUE(FaceStore::decode(*FaceStore::encode({})).empty());
}

// A locked keyring, or none at all: every write and delete is reported, and a delete that did not
// happen is carried out by the next retry, unless an enrolment was stored since.
TEST(FaceEnrolmentInDetector, AKeyringThatTakesNothingIsReportedAndAForgetIsCarriedOutLater) {
    using Kind = FaceDetector::StoreReport::Kind;
    Fixture f;
    std::vector<FaceDetector::StoreReport> reports;
    f.detector.setStoreReports([&](FaceDetector::StoreReport r) { reports.push_back(r); });
    // Hands over the reports since the last call and clears them, so each comparison covers one
    // step only.
    const auto said = [&] {
        std::vector<std::pair<Kind, bool>> out;
        for (const auto& r : reports) out.emplace_back(r.kind, r.earlierPrintsLeft);
        reports.clear();
        return out;
    };
    using Said = std::vector<std::pair<Kind, bool>>;
    const auto enrol = [&] {
        f.detector.startEnrolment();
        for (int i = 0; i < 4; ++i) f.frame(0, 0);
        f.circle();
        f.runStoreTasks();
    };

    enrol();
    EXPECT_EQ(said(), (Said{{Kind::saved, false}}));
    const auto earlier = FaceStore::loadEmbeddings(*f.store).embeddings;
    ASSERT_FALSE(earlier.empty());

    // A new owner while locked: not saved, and the earlier owner is still stored.
    f.store->setLocked(true);
    enrol();
    EXPECT_EQ(said(), (Said{{Kind::notSaved, true}}));
    EXPECT_EQ(f.detector.enrolledEmbeddings.size(), 36u) << "recognised until the program quits";

    f.detector.forgetEnrolment();
    f.runStoreTasks();
    EXPECT_EQ(said(), (Said{{Kind::notForgotten, true}}));
    // A refused retry keeps the forget pending, so a later one can still carry it out.
    f.detector.retryForget();
    f.runStoreTasks();
    EXPECT_EQ(said(), (Said{{Kind::notForgotten, true}}));

    f.store->setLocked(false);
    f.detector.retryForget();
    f.runStoreTasks();
    EXPECT_EQ(said(), (Said{{Kind::forgotten, false}}));
    EXPECT_TRUE(f.store->items().empty());
    f.detector.retryForget();  // nothing left to do
    f.runStoreTasks();
    EXPECT_EQ(said(), Said{});

    // A retry queued behind a successful enrolment deletes nothing of it.
    f.store->setLocked(true);
    // The store is empty at this point, yet the refused forget is expected to report true below:
    // the flag says that prints may be left, not that they are.
    f.detector.forgetEnrolment();
    f.runStoreTasks();
    f.store->setLocked(false);
    enrol();
    f.detector.retryForget();
    f.runStoreTasks();
    EXPECT_EQ(said(), (Said{{Kind::notForgotten, true}, {Kind::saved, false}}));
    EXPECT_EQ(FaceStore::loadEmbeddings(*f.store).embeddings.size(), 36u);
}

TEST(FaceStore, ReplacingMirrorsTheList) {
    FakeSecureStore store;
    store.write({1}, FaceStore::kPrintsAccount);
    EXPECT_EQ(FaceStore::replaceEmbeddings(store, {{1, 2}}), FaceStore::Outcome::done);
    EXPECT_EQ(store.read(FaceStore::kPrintsAccount), SecureStore::Read::absent());
    EXPECT_EQ(FaceStore::loadEmbeddings(store).embeddings, (std::vector<std::vector<float>>{{1, 2}}));
    // A failed write does not leave the older owner behind.
    store.setFailWrites(true);
    EXPECT_EQ(FaceStore::replaceEmbeddings(store, {{3, 4}}), FaceStore::Outcome::failed);
    EXPECT_TRUE(store.items().empty());
    store.setFailWrites(false);
    FaceStore::replaceEmbeddings(store, {{1, 2}});
    // An empty list removes the entry instead of storing a list with nothing in it.
    EXPECT_EQ(FaceStore::replaceEmbeddings(store, {}), FaceStore::Outcome::done);
    EXPECT_TRUE(store.items().empty());
}

// A keyring that takes nothing (locked, or gone): every outcome says whether an earlier owner may
// still be stored.
TEST(FaceStore, AStoreThatCannotBeChangedSaysWhatIsLeft) {
    FakeSecureStore store;
    ASSERT_EQ(FaceStore::replaceEmbeddings(store, {{1, 2}}), FaceStore::Outcome::done);
    // Locking refuses deletes as well as writes, so {1, 2} survives each of the calls below and is
    // read back after unlocking.
    store.setLocked(true);
    EXPECT_EQ(FaceStore::replaceEmbeddings(store, {{3, 4}}), FaceStore::Outcome::failedLeavingOld);
    EXPECT_EQ(FaceStore::forget(store), FaceStore::Outcome::failedLeavingOld);
    EXPECT_EQ(FaceStore::replaceEmbeddings(store, {}), FaceStore::Outcome::failedLeavingOld);
    const auto unread = FaceStore::loadEmbeddings(store);
    EXPECT_EQ(unread.failure, FakeSecureStore::kLockedReason) << "a locked store is not an empty one";
    EXPECT_TRUE(unread.embeddings.empty());
    store.setLocked(false);
    EXPECT_EQ(FaceStore::loadEmbeddings(store).embeddings, (std::vector<std::vector<float>>{{1, 2}}));
    EXPECT_EQ(FaceStore::forget(store), FaceStore::Outcome::done);
    EXPECT_TRUE(store.items().empty());
    EXPECT_EQ(FaceStore::forget(store), FaceStore::Outcome::done) << "nothing to delete is no failure";
}

}  // namespace
}  // namespace corvane
