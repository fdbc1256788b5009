#pragma once

#include <functional>

namespace corvane {

enum class CameraAuthorization { authorized, notDetermined, denied, restricted };

// Whether this session may use the camera, and asking for it.
class CameraAccess {
  public:
    virtual ~CameraAccess() = default;
    virtual CameraAuthorization status() const = 0;
    // Asks once; `completion` gets whether access was granted, on any thread.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace corvane
