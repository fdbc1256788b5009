#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "camera/CameraBackend.h"

namespace corvane {

// The camera chosen on the command line: its backend, handed over once, and its permission check.
// (The camera's permission class and the model's authorisation enumeration share a name, so only
// ProgramCamera.cpp sees the camera's side and this header neither.)
class ProgramCamera {
public:
    enum class Access { granted, refused, notAsked };

    // Throws std::invalid_argument with a message for the user on a bad --camera value.
    explicit ProgramCamera(std::string_view option);
    ~ProgramCamera();

    std::unique_ptr<CameraBackend> takeBackend();
    Access access() const;
    void requestAccess(std::function<void(bool granted)> completion);

private:
    struct Source;
    std::unique_ptr<Source> source_;
};

}  // namespace corvane
