#pragma once

#include <memory>
#include <string_view>

#include "camera/CameraAuthorization.h"
#include "camera/CameraBackend.h"

namespace corvane {

// The camera the program runs with, and the permission check that goes with it.
struct CameraSource {
    std::unique_ptr<CameraBackend> backend;
    std::unique_ptr<CameraAuthorization> authorization;
};

// From the value of the program's --camera option: empty or "v4l2" for the system's camera,
// "replay:<path>" to play a video file or image sequence once, "replay-loop:<path>" to repeat it.
// Throws std::invalid_argument, with a message for the user, for anything else.
CameraSource makeCameraSource(std::string_view option);

}  // namespace corvane
