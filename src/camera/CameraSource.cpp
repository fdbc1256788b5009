#include "camera/CameraSource.h"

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
        ReplayBackend::Options options{path, loop, ReplayBackend::Pace::realTime};
        return {[options] { return std::make_unique<ReplayBackend>(options); }, std::make_unique<GrantedCameraAccess>()};
    }
    throw std::invalid_argument("unknown camera '" + std::string(option) +
                                "' (use v4l2, replay:<path> or replay-loop:<path>)");
}

}  // namespace corvane
