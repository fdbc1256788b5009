#include "camera/CameraSource.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "camera/CameraService.h"
#include "camera/DeviceNodeCameraAccess.h"
#include "camera/ReplayBackend.h"
#include "camera/V4l2Backend.h"

namespace corvane {

CameraFactory CameraSource::cameraFactory() const {
    return [makeBackend = makeBackend](double frameRate, Camera::FrameHandler frameHandler) -> std::unique_ptr<Camera> {
        return std::make_unique<CameraAdapter<CameraService>>(
            std::make_unique<CameraService>(makeBackend(), frameRate, std::move(frameHandler)));
    };
}

CameraSource makeCameraSource(std::string_view option) {
    if (option.empty() || option == "v4l2") {
        return {[] { return std::make_unique<V4l2Backend>(); }, std::make_unique<DeviceNodeCameraAccess>()};
    }
    for (auto [prefix, loop] : {std::pair{std::string_view("replay:"), false}, std::pair{std::string_view("replay-loop:"), true}}) {
        if (option.substr(0, prefix.size()) != prefix) continue;
        std::string path(option.substr(prefix.size()));
        if (path.empty()) throw std::invalid_argument("--camera " + std::string(prefix) + " needs the path of a video or image folder");
        // A pattern ("frames/%03d.png") names its folder; anything else must be there now.
        const bool pattern = path.find('%') != std::string::npos;
        const std::filesystem::path mustExist = pattern ? std::filesystem::path(path).parent_path() : std::filesystem::path(path);
        std::error_code error;
        if (!mustExist.empty() && !std::filesystem::exists(mustExist, error)) {
            throw std::invalid_argument("--camera " + std::string(prefix) + ": there is no file or folder " + mustExist.string());
        }
        ReplayBackend::Options options{path, loop, ReplayBackend::Pace::realTime};
        return {[options] { return std::make_unique<ReplayBackend>(options); }, std::make_unique<GrantedCameraAccess>()};
    }
    throw std::invalid_argument("unknown camera '" + std::string(option) +
                                "' (use v4l2, replay:<path> or replay-loop:<path>)");
}

}  // namespace corvane
