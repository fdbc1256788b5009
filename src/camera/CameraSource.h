#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/ports/Camera.h"
#include "app/ports/CameraAccess.h"
#include "camera/CameraBackend.h"

namespace corvane {

// The camera the program runs with, and the permission check that goes with it.
struct CameraSource {
    std::function<std::unique_ptr<CameraBackend>()> makeBackend;
    std::unique_ptr<CameraAccess> access;

    // Builds the application model's camera: a capture service over a new backend.
    CameraFactory cameraFactory() const;
};

// The replay camera's module, where the program's modules are found.
inline constexpr const char* kReplayModule = "corvane-replay.so";
std::optional<std::filesystem::path> replayModule();

// From the value of the program's --camera option: empty or "v4l2" for the system's camera,
// "replay:<path>" to play a video file or image sequence once, "replay-loop:<path>" to repeat it.
// Throws std::invalid_argument, with a message for the user, for anything else. A replay runs in
// a module, found when the option is read and loaded with the first camera.
CameraSource makeCameraSource(std::string_view option,
                              const std::function<std::optional<std::filesystem::path>()>& findReplayModule = replayModule);

}  // namespace corvane
