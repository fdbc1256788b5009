#include "AppModelHarness.h"

#include "camera/CameraService.h"
#include "fakes/FakeCameraBackend.h"

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;

// The model over the real capture service, whose backend the test drives and whose analysis the
// test can hold back, as a machine too busy to keep up would.
class CameraWatch : public ModelHarness {
  public:
    FakeCameraBackend* backend = nullptr;
    CameraService* service = nullptr;
    const std::string silent = "The camera has stopped sending pictures.";

    void TearDown() override { detector->release(); }

    void watchingThroughTheService() {
        storeCalibration();
        CameraFactory real = [this](double frameRate, Camera::FrameHandler handler) -> std::unique_ptr<Camera> {
            auto made = std::make_unique<FakeCameraBackend>();
            backend = made.get();
            auto built = std::make_unique<CameraService>(std::move(made), frameRate, std::move(handler));
            service = built.get();
            return std::make_unique<CameraAdapter<CameraService>>(std::move(built));
        };
        model = std::make_unique<AppModel>(AppServices{
            scheduler, store, idle, systemEvents, owner, hotKeys, cameraAccess, reactions, process, cpu, proximity,
            overlay, detector, real, notches.factory(), windows.factories(), updates.factory(),
            [this](std::function<void()> task) { background.push_back(std::move(task)); }});
        scheduler.runPending();
        model->setEnabled(true);
        settle();
        ASSERT_EQ(status(), Status::watching());
    }

    // Lets the camera's queues finish what they were given and the main thread take their results.
    void settle() {
        scheduler.runPending();
        service->drain();
        scheduler.runPending();
    }

    // `seconds` of virtual time, the camera handing over a picture every eighth of a second when
    // `sending`; the analysis sees them only as far as it keeps up. While it is not held, each picture
    // is analysed before time goes on.
    void run(double seconds, bool sending, double& t) {
        bool held;
        {
            std::lock_guard guard(detector->lock);
            held = detector->held;
        }
        for (double end = t + seconds; t < end - 1e-9;) {
            t += 0.125;
            scheduler.advance(0.125);
            if (!sending) continue;
            backend->offer(t);
            if (!held) service->drain();
        }
    }
};

TEST_F(CameraWatch, ACameraWhoseAnalysisCannotKeepUpIsStillWatchingOnlySilenceIsAFailure) {
    struct Case {
        const char* name;
        bool sending;
        Status expected;
    };
    for (const Case& c : {Case{"sends while the analysis is held back", true, Status::watching()},
                          Case{"sends nothing", false, Status::unavailable(silent)}}) {
        SCOPED_TRACE(c.name);
        detector->snapshot.faces = {ownerFace()};  // the owner at the screen: nothing covers it
        watchingThroughTheService();
        double t = 0;
        run(2, true, t);
        settle();
        EXPECT_GT(model->measuredFPS(), 0) << "pictures analysed while the machine keeps up";

        detector->hold();
        ASSERT_NE(backend->offer(t += 0.125), nullptr);
        ASSERT_TRUE(detector->waitUntilBusy());
        const int analysed = detector->detections;
        run(30, c.sending, t);
        EXPECT_EQ(status(), c.expected);
        EXPECT_EQ(detector->detections, analysed) << "nothing more was analysed while held";
        if (c.sending) {
            EXPECT_DOUBLE_EQ(model->measuredFPS(), 0) << "the frame rate is the analysed rate";
        }

        // The analysis catches up with the newest picture only, and watching goes on.
        detector->release();
        settle();
        if (c.sending) {
            EXPECT_LE(detector->detections, analysed + 1) << "pictures it could not analyse were dropped";
            run(2, true, t);
            settle();
            EXPECT_EQ(status(), Status::watching());
            EXPECT_GT(model->measuredFPS(), 0);
        }
        model.reset();
    }
}

}  // namespace
}  // namespace corvane
