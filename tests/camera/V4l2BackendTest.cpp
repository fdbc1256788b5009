/*
 * Checks camera discovery and start-up on scratch folders that take the place of the device
 * folder. Plain functions for node order, frame rates, timestamps and access status are called
 * with fixed numbers, while the service tests wait on promises that the camera's callbacks fulfil.
 * The last tests go from the camera option's text to a source, from the source to its backend, and
 * finally to a first frame read back from an image on disk.
 */
#include "camera/V4l2Backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <opencv2/imgcodecs.hpp>

#include "camera/CameraService.h"
#include "camera/CameraSource.h"
#include "camera/DeviceNodeCameraAccess.h"
#include "camera/V4l2Devices.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Gives each test a folder of its own and deletes it with everything in it when the test's scope
// ends, also after a failed ASSERT.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs this writable string and not
        // a literal.
        std::string pattern = (fs::temp_directory_path() / "corvane-v4l2-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    void touch(const std::string& name) const { std::ofstream(path / name) << "not a camera"; }
};

// Turns the asynchronous start into a text that can be compared. It blocks until the start
// callback has run, which also keeps the captured promise alive long enough; a null error means
// success and reads "started".
std::string startError(CameraService& camera) {
    std::promise<std::exception_ptr> result;
    camera.start([&](std::exception_ptr error) { result.set_value(error); });
    auto error = result.get_future().get();
    if (!error) return "started";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(V4l2BackendTest, MachineWithoutACameraHasNoneToStart) {
    TempDir dir;
    // The empty folder comes first and the one with files second. Both must give the same message,
    // so files with camera names that are no capture devices count as no camera at all.
    for (bool withNonCameraNodes : {false, true}) {
        if (withNonCameraNodes) {
            dir.touch("video0");  // a node that is no capture device
            dir.touch("video1");
        }
        CameraService camera(std::make_unique<V4l2Backend>(V4l2Backend::Options{dir.path.string(), true}), 8,
                             [](const Frame&) {});
        EXPECT_EQ(startError(camera), "No camera found.");
        camera.drain();
        // A failed start must leave no buffered failures behind once the service is drained.
        EXPECT_EQ(camera.failures().buffered(), 0u);
    }
}

TEST(V4l2BackendTest, VideoNodesAreTakenInNumberOrder) {
    TempDir dir;
    // By number, 2 comes before 10; sorted as text, video10 would come before video2. Names
    // without a number after "video", and other prefixes, are left out.
    for (const char* name : {"video10", "video2", "video0", "videox", "vbi0", "video"}) dir.touch(name);
    auto nodes = v4l2::videoNodes(dir.path.string());
    EXPECT_THAT(nodes, ElementsAre((dir.path / "video0").string(), (dir.path / "video2").string(),
                                   (dir.path / "video10").string()));
    // A folder that does not exist gives an empty list and no exception.
    EXPECT_TRUE(v4l2::videoNodes((dir.path / "absent").string()).empty());
}

TEST(V4l2BackendTest, FrameIntervalsBecomeRateRanges) {
    // V4L2 states the time per frame as a fraction of a second, so the rate is the fraction turned
    // over: 1/30 s gives 30, and 2/15 s gives 15 / 2 = 7.5. A single interval has equal lower and
    // upper rates.
    EXPECT_EQ(v4l2::discreteRange(1, 30), (FrameRateRange{30, 30}));
    EXPECT_EQ(v4l2::discreteRange(2, 15), (FrameRateRange{7.5, 7.5}));
    // Stepwise intervals from 1/30 s to 1 s: rates 1 to 30.
    EXPECT_EQ(v4l2::steppedRange(1, 30, 1, 1), (FrameRateRange{1, 30}));
    // A zero numerator would mean dividing by zero; it gives the empty range 0 to 0.
    EXPECT_EQ(v4l2::discreteRange(0, 30), (FrameRateRange{0, 0}));
}

TEST(V4l2BackendTest, TimestampsAreMonotonicAndNeverGoBack) {
    // The arguments are whether the stamp is monotonic, the stamp, the time now and the last
    // frame's time. A monotonic stamp later than the last frame is kept as it is.
    EXPECT_DOUBLE_EQ(v4l2::frameTimestamp(true, 100.5, 101.0, 99.0), 100.5);
    EXPECT_DOUBLE_EQ(v4l2::frameTimestamp(false, 5.0, 101.0, 99.0), 101.0);  // not the monotonic clock
    EXPECT_GT(v4l2::frameTimestamp(true, 98.0, 101.0, 99.0), 99.0);          // behind the last frame
}

TEST(CameraAccessTest, OpeningTheNodeDecides) {
    struct Case {
        // The errno of each attempt to open a node, with 0 for success.
        std::vector<int> results;
        CameraAuthorization status;
    };
    // One node that opens is enough for authorized, even beside a refusal. Without one, EACCES or
    // EPERM means denied, also next to another error such as ENXIO. No nodes, or only ENODEV, is
    // not a matter of permission and stays authorized.
    for (const Case& c : std::vector<Case>{{{}, CameraAuthorization::authorized},
                                           {{0}, CameraAuthorization::authorized},
                                           {{EACCES}, CameraAuthorization::denied},
                                           {{EPERM, ENXIO}, CameraAuthorization::denied},
                                           {{EACCES, 0}, CameraAuthorization::authorized},
                                           {{ENODEV}, CameraAuthorization::authorized}}) {
        EXPECT_EQ(DeviceNodeCameraAccess::statusFor(c.results), c.status) << ::testing::PrintToString(c.results);
    }

    TempDir dir;
    dir.touch("video0");
    DeviceNodeCameraAccess access(dir.path.string());
    EXPECT_EQ(access.status(), CameraAuthorization::authorized);
    // The answer is read right after the request, so the callback has to run before requestAccess
    // returns.
    bool granted = false;
    access.requestAccess([&](bool answer) { granted = answer; });
    EXPECT_TRUE(granted);
}

// The replay camera's module as the build made it.
std::optional<std::filesystem::path> builtModule() { return CORVANE_TEST_REPLAY_MODULE; }

TEST(CameraSourceTest, OptionSelectsTheCamera) {
    EXPECT_NE(dynamic_cast<V4l2Backend*>(makeCameraSource("").makeBackend().get()), nullptr);
    EXPECT_NE(dynamic_cast<DeviceNodeCameraAccess*>(makeCameraSource("v4l2").access.get()), nullptr);
    TempDir dir;
    // An empty file will do, because the test asks only for the camera's name and decodes nothing.
    std::ofstream(dir.path / "clip.avi") << "";
    const std::string clip = (dir.path / "clip.avi").string();
    auto replay = makeCameraSource("replay:" + clip, builtModule);
    EXPECT_EQ(replay.makeBackend()->findCamera(), "replay:" + clip);  // the module's replay backend
    EXPECT_EQ(replay.access->status(), CameraAuthorization::authorized);
    // A path that is not there is refused at once, by name.
    try {
        makeCameraSource("replay-loop:/tmp/absent-frames");
        // Without this line the test would pass silently if nothing were thrown.
        ADD_FAILURE() << "a missing replay path was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("there is no file or folder /tmp/absent-frames"));
    }
    // A numbered frame pattern is checked too: its folder has to exist. An option without a path
    // and an unknown word are refused in the same way.
    EXPECT_THROW(makeCameraSource("replay:/tmp/absent-folder/%03d.png"), std::invalid_argument);
    EXPECT_THROW(makeCameraSource("replay:"), std::invalid_argument);
    EXPECT_THROW(makeCameraSource("webcam"), std::invalid_argument);
}

TEST(CameraSourceTest, AReplayModuleThatIsMissingOrBrokenIsReportedByName) {
    TempDir dir;
    try {
        // The replay path itself exists here, so the lookup of the module is the only thing that
        // can fail.
        makeCameraSource("replay:" + dir.path.string(), [] { return std::nullopt; });
        ADD_FAILURE() << "a missing module was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "--camera replay: the replay camera's module corvane-replay.so is not installed");
    }
    // One that is there but does not load says why when the camera starts, and finds no camera.
    const auto broken = dir.path / "corvane-replay.so";
    std::ofstream(broken) << "not a library";
    auto source = makeCameraSource("replay-loop:" + dir.path.string(), [&] { return broken; });
    ::testing::internal::CaptureStderr();
    // The module is loaded here and not in makeCameraSource, so stderr is captured around this
    // call. The caller still gets a backend, one that finds no camera.
    auto backend = source.makeBackend();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, ::testing::StartsWith("corvane: --camera replay-loop: " + broken.string()));
    EXPECT_EQ(backend->findCamera(), std::nullopt);
}

TEST(CameraSourceTest, FactoryBuildsTheModelsCameraOverAReplay) {
    TempDir dir;
    // cv::Mat takes rows before columns: 48 rows and 64 columns make the width of 64 expected
    // below.
    cv::imwrite((dir.path / "0.png").string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(9)));
    auto source = makeCameraSource("replay:" + dir.path.string(), builtModule);
    // Declared before the camera, so that the promise and the flag outlive it: its frame callback
    // refers to both.
    std::promise<Frame> first;
    bool firstSeen = false;
    auto camera = source.cameraFactory()(8, [&](const Frame& frame) {
        // Further frames may follow the first, and a second set_value on the same promise would
        // throw.
        if (!std::exchange(firstSeen, true)) first.set_value(frame);
    });
    std::promise<std::exception_ptr> started;
    camera->start([&](std::exception_ptr error) { started.set_value(error); });
    EXPECT_EQ(started.get_future().get(), nullptr);
    auto frame = first.get_future();
    // The time limit makes a missing frame a failure instead of a hang, and ASSERT keeps get()
    // below from blocking.
    ASSERT_EQ(frame.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(frame.get().width, 64);
    camera->stop();
}

}  // namespace
}  // namespace corvane
