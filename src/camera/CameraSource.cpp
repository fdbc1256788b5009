/*
 * Turns the text of a camera option into a backend maker and the permission check that suits it.
 * The option is checked at once and a bad one thrown back as std::invalid_argument, while the
 * backend is made later, when the camera factory is called. For a replay that call also loads the
 * module, whose entry function hands over a new backend; if loading fails, the program is told to
 * quit and a backend without a camera fills the gap.
 */
#include "camera/CameraSource.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "camera/CameraService.h"
#include "camera/DeviceNodeCameraAccess.h"
#include "camera/ImageHeader.h"
#include "camera/ReplayModule.h"
#include "camera/V4l2Backend.h"
#include "support/DataFiles.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

using MakeReplayBackend = decltype(&corvane_make_replay_backend);

// decltype takes only the type of the entry function, so the program can name it without linking
// to it. A null result makes the caller print `problem` and quit.
MakeReplayBackend loadReplayModule(const fs::path& module, std::string& problem) {
    return reinterpret_cast<MakeReplayBackend>(moduleEntry(module, "corvane_make_replay_backend", problem));
}

// Stands in, while the program quits, for a replay camera whose module could not be loaded.
class NoCamera : public CameraBackend {
public:
    void observe(Events) override {}
    // With no id to offer here and a throw in `openInput`, setting up a session on this backend
    // fails instead of appearing to work.
    std::optional<std::string> findCamera() override { return std::nullopt; }
    bool isConnected(const std::string&) override { return false; }
    void openInput(const std::string&) override { throw std::runtime_error("no camera"); }
    bool addInput() override { return false; }
    void preferHighDefinition() override {}
    bool addOutput(FrameSink&) override { return false; }
    void removeInputsAndOutputs() override {}
    bool isRunning() override { return false; }
    void startRunning() override {}
    void stopRunning() override {}
    CameraFormat activeFormat() override { return {}; }
    void setOutputSize(int, int) override {}
    bool isInUseByAnotherApplication() override { return false; }
    FrameDurations activeFrameDurations() override { return {}; }
    bool setFrameDuration(double) override { return false; }
};

}  // namespace

std::optional<fs::path> replayModule() { return findModule(kReplayModule); }

CameraFactory CameraSource::cameraFactory() const {
    // The maker is copied into the lambda, so the factory stays usable after this CameraSource is
    // gone. Each call makes a new backend, owned by its service, which the adapter owns in turn.
    return [makeBackend = makeBackend](double frameRate, Camera::FrameHandler frameHandler) -> std::unique_ptr<Camera> {
        return std::make_unique<CameraAdapter<CameraService>>(
            std::make_unique<CameraService>(makeBackend(), frameRate, std::move(frameHandler)));
    };
}

CameraSource makeCameraSource(std::string_view option, const std::function<std::optional<fs::path>()>& findReplayModule) {
    if (option.empty() || option == "v4l2") {
        return {[] { return std::make_unique<V4l2Backend>(); }, std::make_unique<DeviceNodeCameraAccess>()};
    }
    // The colon keeps the prefixes apart: "replay-loop:a.mp4" starts with "replay-", not
    // "replay:", so the first pass skips it and the second leaves "a.mp4" with `loop` true.
    for (auto [prefix, loop] : {std::pair{std::string_view("replay:"), false}, std::pair{std::string_view("replay-loop:"), true}}) {
        if (option.substr(0, prefix.size()) != prefix) continue;
        std::string path(option.substr(prefix.size()));
        if (path.empty()) throw std::invalid_argument("--camera " + std::string(prefix) + " needs the path of a video or image folder");
        // A pattern ("frames/%03d.png") names its folder; anything else must be there now.
        const bool pattern = path.find('%') != std::string::npos;
        // "frames/%03d.png" gives "frames"; a bare "%03d.png" gives an empty path, which the check
        // below passes over because it means the current folder.
        const std::filesystem::path mustExist = pattern ? std::filesystem::path(path).parent_path() : std::filesystem::path(path);
        std::error_code error;
        if (!mustExist.empty() && !std::filesystem::exists(mustExist, error)) {
            throw std::invalid_argument("--camera " + std::string(prefix) + ": there is no file or folder " + mustExist.string());
        }
        // Every picture's header is checked before OpenCV decodes it; OpenCV's own limit, taken
        // from the environment when the module loads it, is the same, should a header lie.
        const std::string largest = std::to_string(kLargestFileFrame);
        ::setenv("OPENCV_IO_MAX_IMAGE_WIDTH", largest.c_str(), 1);
        ::setenv("OPENCV_IO_MAX_IMAGE_HEIGHT", largest.c_str(), 1);
        ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(kLargestFileFrame * kLargestFileFrame).c_str(), 1);
        const std::optional<fs::path> module = findReplayModule();
        if (!module) {
            throw std::invalid_argument("--camera " + std::string(prefix) + " the replay camera's module " + kReplayModule +
                                        " is not installed");
        }
        // Loaded with the first camera, once the tray icon shows: its libraries take long to load.
        auto makeBackend = [module = *module, path, loop, prefix = std::string(prefix)]() -> std::unique_ptr<CameraBackend> {
            std::string problem;
            if (const MakeReplayBackend make = loadReplayModule(module, problem)) {
                return std::unique_ptr<CameraBackend>(make(path.c_str(), loop));
            }
            std::fprintf(stderr, "corvane: --camera %s %s\n", prefix.c_str(), problem.c_str());
            // `exit` only asks the event loop to end and then returns, so the caller still needs a
            // backend it can call.
            QCoreApplication::exit(1);
            return std::make_unique<NoCamera>();
        };
        return {std::move(makeBackend), std::make_unique<GrantedCameraAccess>()};
    }
    throw std::invalid_argument("unknown camera '" + std::string(option) +
                                "' (use v4l2, replay:<path> or replay-loop:<path>)");
}

}  // namespace corvane
