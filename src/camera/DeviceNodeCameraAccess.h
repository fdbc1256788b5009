#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/ports/CameraAccess.h"

namespace corvane {

// Video devices are files: access is granted when a camera's device node opens, and denied when
// the system refuses with EACCES or EPERM (the user is not in the "video" group, say). There is no
// prompt, so asking answers with the current status.
class DeviceNodeCameraAccess final : public CameraAccess {
public:
    explicit DeviceNodeCameraAccess(std::string deviceDirectory = "/dev");

    CameraAuthorization status() const override;
    void requestAccess(std::function<void(bool granted)> completion) override;

    // The status from the results of opening each video node: 0 for opened, else the errno.
    // Without any node nothing is refused; starting the camera then reports that none was found.
    static CameraAuthorization statusFor(const std::vector<int>& openResults);

private:
    std::string deviceDirectory_;
};

// A replayed file needs no permission.
class GrantedCameraAccess final : public CameraAccess {
public:
    CameraAuthorization status() const override { return CameraAuthorization::authorized; }
    void requestAccess(std::function<void(bool granted)> completion) override { completion(true); }
};

}  // namespace corvane
