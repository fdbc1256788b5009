#include "camera/CameraSource.h"

#include <stdexcept>
#include <string>

#include "camera/ReplayBackend.h"
#include "camera/V4l2Backend.h"

namespace corvane {

CameraSource makeCameraSource(std::string_view option) {
    if (option.empty() || option == "v4l2") {
        return {std::make_unique<V4l2Backend>(), std::make_unique<DeviceNodeAuthorization>()};
    }
    for (auto [prefix, loop] : {std::pair{std::string_view("replay:"), false}, std::pair{std::string_view("replay-loop:"), true}}) {
        if (option.substr(0, prefix.size()) != prefix) continue;
        std::string path(option.substr(prefix.size()));
        if (path.empty()) throw std::invalid_argument("--camera " + std::string(prefix) + " needs the path of a video or image folder");
        return {std::make_unique<ReplayBackend>(ReplayBackend::Options{path, loop, ReplayBackend::Pace::realTime}),
                std::make_unique<GrantedCameraAuthorization>()};
    }
    throw std::invalid_argument("unknown camera '" + std::string(option) +
                                "' (use v4l2, replay:<path> or replay-loop:<path>)");
}

}  // namespace corvane
